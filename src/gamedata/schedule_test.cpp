/*
 * Drives the update check with chosen times, stamp files and download functions, so that no
 * network or real clock is involved. Each fixture test runs in a temporary directory holding
 * cache/data, since the stamp paths are relative. The tests read the outcome from the download
 * count, the console lines and the stamps left on disk. The last tests cover how version text is
 * cleaned and accepted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/console.h"
#include "core/failures.h"
#include "core/value_text.h"
#include "gamedata/data_files.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

const std::string kTag = "brimvane/3.0-prerelease-8-beta";  // brimvane::versionTag

// Throws on a mistyped time, so a bad table entry cannot pass for a missing stamp.
brimvane::UtcTime at(const std::string& text) {
    auto t = brimvane::read_as<brimvane::UtcTime>(text);
    if (!t) throw std::runtime_error("bad time in test: " + text);
    return *t;
}

std::string stamp(const std::string& tag, const std::string& time) { return "(\"" + tag + "\"," + time + ")"; }

class ScheduleTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::optional<testsupport::ScopedCwd> cwd;
    // Raised by countingDownload; its lambda captures this, so it must not outlive the fixture.
    int downloads = 0;

    void SetUp() override {
        std::filesystem::create_directories(dir.file("cache/data"));
        cwd.emplace(dir.path());
    }
    void TearDown() override { cwd.reset(); }

    // Nothing means leave the file absent, which differs from an empty string: that creates an
    // empty file.
    void put(const std::string& path, const std::optional<std::string>& content) {
        if (content) writeFile(path, *content);
    }
    std::function<void()> countingDownload() {
        return [this] { ++downloads; };
    }
};

struct ScheduleCase {
    const char* name;
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    const char* now;
    std::optional<std::string> consoleLine;  // nothing: the check does nothing
};

TEST_F(ScheduleTest, DecidesFromBothStampsAndTheInjectedTime) {
    const std::string other = "brimvane/2.9";
    // The cases probe both limits from each side. A stamp 86399.9 s old is fresh and one of 86400
    // s is stale; an attempt 7199.5 s old holds the download back and one of 7200 s does not. A
    // version mismatch makes a stamp stale at any age, though its age is still printed. An update
    // stamp that cannot be read gives the Downloading line instead, as there is no age to show.
    const std::vector<ScheduleCase> cases = {
        {"no stamps at all", std::nullopt, std::nullopt, "2024-03-02 12:00:00 UTC", "Downloading data files..."},
        {"fresh just below a day", stamp(kTag, "2024-03-01 12:00:00.1 UTC"), std::nullopt, "2024-03-02 12:00:00 UTC",
         std::nullopt},
        {"exactly one day is stale", stamp(kTag, "2024-03-01 12:00:00 UTC"), std::nullopt, "2024-03-02 12:00:00 UTC",
         "Updating data files... [86400s old]"},
        {"age printed exactly", stamp(kTag, "2024-03-01 10:58:58.5 UTC"), std::nullopt, "2024-03-02 12:00:00 UTC",
         "Updating data files... [90061.5s old]"},
        {"other version a minute old", stamp(other, "2024-03-02 11:58:59.75 UTC"), std::nullopt,
         "2024-03-02 12:00:00 UTC", "Updating data files... [60.25s old]"},
        {"future stamp is fresh", stamp(kTag, "2024-03-02 12:00:01.5 UTC"), std::nullopt, "2024-03-02 12:00:00 UTC",
         std::nullopt},
        {"future stamp of another version", stamp(other, "2024-03-02 12:00:01.5 UTC"), std::nullopt,
         "2024-03-02 12:00:00 UTC", "Updating data files... [-1.5s old]"},
        {"stamp with a line end is unreadable", stamp(kTag, "2024-03-02 11:00:00 UTC") + "\n", std::nullopt,
         "2024-03-02 12:00:00 UTC", "Downloading data files..."},
        {"empty stamp file is unreadable", "", std::nullopt, "2024-03-02 12:00:00 UTC", "Downloading data files..."},
        {"failed, attempt ten minutes ago", "failed", stamp(kTag, "2024-03-02 11:50:00 UTC"), "2024-03-02 12:00:00 UTC",
         std::nullopt},
        {"failed, attempt just under two hours ago", "failed", stamp(kTag, "2024-03-02 10:00:00.5 UTC"),
         "2024-03-02 12:00:00 UTC", std::nullopt},
        {"failed, attempt exactly two hours ago", "failed", stamp(kTag, "2024-03-02 10:00:00 UTC"),
         "2024-03-02 12:00:00 UTC", "Downloading data files..."},
        {"attempt of another version", "failed", stamp(other, "2024-03-02 11:59:00 UTC"), "2024-03-02 12:00:00 UTC",
         "Downloading data files..."},
        {"attempt in the future is recent", "failed", stamp(kTag, "2024-03-02 13:00:00 UTC"),
         "2024-03-02 12:00:00 UTC", std::nullopt},
        {"stale data, recent attempt", stamp(kTag, "2024-02-01 00:00:00 UTC"), stamp(kTag, "2024-03-02 11:00:00 UTC"),
         "2024-03-02 12:00:00 UTC", std::nullopt},
        {"unreadable attempt is due", stamp(kTag, "2024-02-01 00:00:00 UTC"), "garbage", "2024-03-02 12:00:00 UTC",
         "Updating data files... [2635200s old]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no stamps, because the case before may have written both.
        std::filesystem::remove(kLastUpdateFile);
        std::filesystem::remove(kLastAttemptFile);
        put(kLastUpdateFile, c.lastUpdate);
        put(kLastAttemptFile, c.lastAttempt);
        downloads = 0;
        ConsoleCapture console;
        updateDataFilesWith(at(c.now), countingDownload());
        if (!c.consoleLine) {
            EXPECT_EQ(downloads, 0);
            EXPECT_TRUE(console.lines().empty());
            // A skipped check must leave the attempt stamp as it was; rewriting it would push the
            // next retry further away.
            if (c.lastAttempt) {
                EXPECT_EQ(readFile(kLastAttemptFile), *c.lastAttempt);
            }
            continue;
        }
        EXPECT_EQ(downloads, 1);
        EXPECT_EQ(console.lines(), (std::vector<std::string>{*c.consoleLine, "Data files updated."}));
        EXPECT_EQ(readFile(kLastUpdateFile), stamp(kTag, c.now));
        EXPECT_EQ(readFile(kLastAttemptFile), stamp(kTag, c.now));
    }
}

TEST_F(ScheduleTest, StampsHoldTheCheckStartTimeWithItsFraction) {
    // Both stamps carry the time passed in, not the time at which the download ended.
    updateDataFilesWith(at("2024-03-02 12:00:00.25 UTC"), [] {});
    const std::string expected = "(\"brimvane/3.0-prerelease-8-beta\",2024-03-02 12:00:00.25 UTC)";
    EXPECT_EQ(readFile(kLastUpdateFile), expected);
    EXPECT_EQ(readFile(kLastAttemptFile), expected);
}

TEST_F(ScheduleTest, FailedAttemptIsRetriedOnlyAfterTwoHours) {
    {
        ConsoleCapture console;
        updateDataFilesWith(at("2024-03-02 12:00:00 UTC"), [] { throw brimvane::InternalError("no data"); });
        EXPECT_EQ(console.lines(), (std::vector<std::string>{"Downloading data files...",
                                                             "Failed to update data files: InternalError \"no data\""}));
    }
    EXPECT_EQ(readFile(kLastUpdateFile), "failed");
    EXPECT_EQ(readFile(kLastAttemptFile), stamp(kTag, "2024-03-02 12:00:00 UTC"));

    // 7199.9 s after the failed attempt, still inside the two hours.
    updateDataFilesWith(at("2024-03-02 13:59:59.9 UTC"), countingDownload());
    EXPECT_EQ(downloads, 0);
    ConsoleCapture console;
    // Exactly 7200 s: due again. The update file holds failed and not a stamp, so the message is
    // Downloading and shows no age.
    updateDataFilesWith(at("2024-03-02 14:00:00 UTC"), countingDownload());
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(console.lines().front(), "Downloading data files...");
    EXPECT_EQ(readFile(kLastUpdateFile), stamp(kTag, "2024-03-02 14:00:00 UTC"));
}

TEST_F(ScheduleTest, SecondCheckWithinTheDayDoesNothing) {
    updateDataFilesWith(at("2024-03-02 12:00:00 UTC"), countingDownload());
    // 86399 s after the first check, one short of stale.
    updateDataFilesWith(at("2024-03-03 11:59:59 UTC"), countingDownload());
    EXPECT_EQ(downloads, 1);
}

TEST_F(ScheduleTest, MissingCacheDirectoryIsReportedAndTheCheckReturns) {
    // Writing the attempt stamp fails before the download is called, so the count stays 0 and the
    // outer catch reports the error.
    std::filesystem::remove_all("cache");
    ConsoleCapture console;
    updateDataFilesWith(at("2024-03-02 12:00:00 UTC"), countingDownload());
    EXPECT_EQ(downloads, 0);
    ASSERT_EQ(console.lines().size(), 2u);
    EXPECT_EQ(console.lines()[0], "Downloading data files...");
    EXPECT_EQ(console.lines()[1].rfind("Failed to update data files: ", 0), 0u);
}

TEST_F(ScheduleTest, CheckThatFindsAnotherRunningSkips) {
    int inner = 0;
    updateDataFilesWith(at("2024-03-02 12:00:00 UTC"), [&] {
        ++downloads;
        std::filesystem::remove(kLastAttemptFile);  // the file alone would not hold the second one back
        // A second thread is needed because the first already owns the mutex, and trying it again
        // from the owner is undefined. Joining inside the download keeps the lock held for the
        // whole second check.
        std::thread second([&] { updateDataFilesWith(at("2024-03-02 12:00:01 UTC"), [&] { ++inner; }); });
        second.join();
    });
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(inner, 0);
}

TEST(VersionString, IsCleanedAndChecked) {
    // Whitespace inside the text is dropped too, so 3.1 beta is accepted as 3.1beta. The byte A0
    // counts as a space, but the pair C3 A9 does not and fails the pattern. The limit of 100
    // applies after cleaning: 100 letters plus a space and a line end pass, 101 letters do not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3.1-beta\r\n", "3.1-beta"},
        {"3.1 beta", "3.1beta"},
        {"\t3.1\v\f\xA0", "3.1"},
        {"", "?"},
        {" \n", "?"},
        {"3.1_beta", "?"},
        {"<html>404</html>", "?"},
        {"3.1\xC3\xA9", "?"},
        {std::string(100, 'a'), std::string(100, 'a')},
        {std::string(101, 'a'), "?"},
        {std::string(100, 'a') + " \n", std::string(100, 'a')},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(validateVersionString(input), expected) << input;
}

TEST(VersionString, CurrentVersionIsTheProgramVersion) { EXPECT_EQ(getCurrentVersion(), "3.0-prerelease-8-beta"); }

}  // namespace
}  // namespace brimvane
