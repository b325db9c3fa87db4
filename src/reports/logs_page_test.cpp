/*
 * Runs customLogsPage against real files and compares whole pages, saved reports and console
 * lines. The fixture sets up two temporary directories: one becomes the base directory for the log
 * paths, the other the current directory, where the working copy and the saved report land. Tests
 * put logs in the first, then look at the returned page and at what is left in the second. Reports
 * of the two-day ascension are compared with a checked-in page, so changing one form of a log
 * shows which form was read.
 */
#include "reports/logs_page.h"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <filesystem>

#include "core/console.h"
#include "core/database.h"
#include "core/directories.h"
#include "core/failures.h"
#include "core/request_context.h"
#include "core/value_text.h"
#include "support/pageload_fixture.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

namespace fs = std::filesystem;

const std::string kPageStart =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
    "still being developed.<table>\n";
const std::string kPageEnd = "</table></body></html>";

// The buffer allows for data that grows when compressed: 1000 bytes of input get 1000 + 10 + 600 =
// 1610. The call sets size to the bytes used, and the resize cuts off the rest.
std::string bzip2Bytes(const std::string& data) {
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                      static_cast<unsigned int>(data.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(size);
    return out;
}

// The directories are declared before the objects that point at them. Members are destroyed in
// reverse order, so the current directory and the environment variable are dealt with before the
// directories go.
class LogsPageTest : public ::testing::Test {
protected:
    std::string logPath(const std::string& fileName) const { return brimvane::filePathFor("sqlite3 log", fileName); }
    std::string goldenReport() const { return testsupport::readFile(std::string(BRIMVANE_REPORT_TESTDATA) + "/two-day-report.html"); }
    // The two-day ascension as a live log; gives its path.
    std::string liveTwoDayLog(const std::string& fileName) {
        std::string path = logPath(fileName);
        // The log object ends with this function, so it no longer holds the file when a test
        // compresses, removes or locks it.
        testsupport::PageloadLogFile log(path);
        testsupport::addTwoDayAscension(log);
        return path;
    }
    std::vector<std::string> workingDirectory() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work_.path())) names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir dir_, work_;
    testsupport::ScopedEnv base_{"BRIMVANE_DIRECTORY", dir_.path()};
    testsupport::ScopedCwd cwd_{work_.path()};
};

// Four of these names qualify. The others show the limits: the dots of the suffix are literal,
// character and digits must not be empty, and nothing may follow the suffix. Ascension 12 comes
// before 3 because the digits compare as numbers; in descending text order 3 would lead.
TEST_F(LogsPageTest, TheListGroupsLogsByCharacterWithTheHighestAscensionFirst) {
    for (std::string name :
         {"knight-3.ascension-log.sqlite3", "knight-12.ascension-log.sqlite3.bz2", "alpha-1.ascension-log.sqlite3",
          "sea-lion-2.ascension-log.sqlite3", "knight-3Xascension-log.sqlite3", "knight-4.ascension-log.sqlite3Ybz2",
          "-5.ascension-log.sqlite3", "bare-.ascension-log.sqlite3", "notes.txt", "knight-2.ascension-log.sqlite3-journal",
          "knight-5.ascension-log.sqlite3.corrupt-20240611-142233",
          "knight-6.ascension-log.sqlite3.corrupt-20240611-142233-2"})
        testsupport::writeFile(logPath(name), "x");
    // Both names fit the pattern, so only the file type can keep them out; the link even leads to
    // a listed log.
    fs::create_directory(logPath("dir-9.ascension-log.sqlite3"));
    fs::create_symlink(logPath("alpha-1.ascension-log.sqlite3"), logPath("alpha-8.ascension-log.sqlite3"));

    std::string page = customLogsPage(std::nullopt, "a1b2", nullptr);
    EXPECT_EQ(page, kPageStart +
                        "<tr><td>alpha</td><td><a href=\"custom-logs?which=alpha-1&pwd=a1b2\">1</a></td></tr>\n"
                        "<tr><td>knight</td><td><small><a href=\"custom-logs?which=knight-12&pwd=a1b2\">12</a></small>, "
                        "<a href=\"custom-logs?which=knight-3&pwd=a1b2\">3</a></td></tr>\n"
                        "<tr><td>sea-lion</td><td><a href=\"custom-logs?which=sea-lion-2&pwd=a1b2\">2</a></td></tr>\n" +
                        kPageEnd);
}

TEST_F(LogsPageTest, AnEmptyLogDirectoryGivesAnEmptyTable) {
    EXPECT_EQ(customLogsPage(std::nullopt, "a1b2", nullptr), kPageStart + kPageEnd);
    EXPECT_TRUE(fs::is_directory(brimvane::dirPathFor("sqlite3 log")));
}

// The name is HTML-escaped in the cell but percent-encoded in the link, where & becomes %26.
// zed-0012 is shown as 12 and ranks above 9, yet its link keeps 0012, the exact name a report
// request must give.
TEST_F(LogsPageTest, NamesAreEscapedAndLinkValuesEncoded) {
    testsupport::writeFile(logPath("<i>Ann & \"Bo\"<i>-7.ascension-log.sqlite3"), "x");
    testsupport::writeFile(logPath("zed-0012.ascension-log.sqlite3"), "x");
    testsupport::writeFile(logPath("zed-9.ascension-log.sqlite3"), "x");
    std::string page = customLogsPage(std::nullopt, "p&q\"+", nullptr);
    EXPECT_EQ(page,
              kPageStart +
                  "<tr><td>&lt;i&gt;Ann &amp; &quot;Bo&quot;&lt;i&gt;</td><td><a href=\"custom-logs?which="
                  "%3Ci%3EAnn%20%26%20%22Bo%22%3Ci%3E-7&pwd=p%26q%22%2B\">7</a></td></tr>\n"
                  "<tr><td>zed</td><td><a href=\"custom-logs?which=zed-0012&pwd=p%26q%22%2B\">12</a>, "
                  "<a href=\"custom-logs?which=zed-9&pwd=p%26q%22%2B\">9</a></td></tr>\n" +
                  kPageEnd);
}

// knight-3 exists, so several of these texts come close to a valid one: another number, no number,
// the whole file name, a trailing NUL, another case. The length 9 keeps that NUL in the string.
// The unchanged working copy and the silent console show that the refusal comes before the
// clearing and before the first progress line.
TEST_F(LogsPageTest, AWhichThatNamesNoListedLogIsRefusedBeforeAnyFileIsTouched) {
    liveTwoDayLog("knight-3.ascension-log.sqlite3");
    testsupport::writeFile(work_.file("temp-logparse-file.sqlite3"), "an earlier copy");
    testsupport::writeFile(dir_.file("secret-1.ascension-log.sqlite3"), "outside the log directory");
    for (const std::string& which :
         {std::string("knight-4"), std::string("knight"), std::string("knight-3.ascension-log.sqlite3"),
          std::string("../secret-1"), std::string("..\\secret-1"), std::string("logs/raw/knight-3"),
          std::string("knight-3\0", 9), std::string(""), std::string("KNIGHT-3")}) {
        ConsoleCapture console;
        EXPECT_THROW(customLogsPage(which, "a1b2", nullptr), brimvane::InternalError) << which;
        EXPECT_TRUE(console.lines().empty()) << which;
    }
    EXPECT_EQ(workingDirectory(), std::vector<std::string>{"temp-logparse-file.sqlite3"});
    EXPECT_EQ(testsupport::readFile(work_.file("temp-logparse-file.sqlite3")), "an earlier copy");
}

TEST_F(LogsPageTest, ALiveLogRendersAsTheCheckedInReportAndIsSaved) {
    std::string path = liveTwoDayLog("knight-3.ascension-log.sqlite3");
    // Leftovers of an earlier, interrupted report: a journal SQLite would
    // otherwise take as its own.
    testsupport::writeFile(work_.file("temp-logparse-file.sqlite3"), "torn");
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        testsupport::writeFile(work_.file(std::string("temp-logparse-file.sqlite3") + suffix), "stale");
    ConsoleCapture console;
    std::string page = customLogsPage("knight-3", "a1b2", nullptr);
    EXPECT_EQ(page, goldenReport());
    EXPECT_EQ(testsupport::readFile(work_.file("parsed-log-knight-3.html")), page);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"processing " + path, "  parsing log",
                                                         "temp-logparse-file.sqlite3 length rsgood: 7",
                                                         "log parsing done!"}));
    // The stale -journal, -wal and -shm files are gone, and the new copy has left none of its own.
    EXPECT_EQ(workingDirectory(), (std::vector<std::string>{"parsed-log-knight-3.html", "temp-logparse-file.sqlite3"}));
}

TEST_F(LogsPageTest, TheArchiveIsPreferredWhenBothFormsExist) {
    std::string live = liveTwoDayLog("knight-3.ascension-log.sqlite3");
    std::string archive = live + ".bz2";
    testsupport::writeFile(archive, bzip2Bytes(testsupport::readFile(live)));
    // The archive was made before this deletion, so the golden page can come only from the
    // archive.
    brimvane::dbExec(*std::make_unique<brimvane::Database>(live), "DELETE FROM pageloads;", {});  // the live copy now differs
    ConsoleCapture console;
    EXPECT_EQ(customLogsPage("knight-3", "a1b2", nullptr), goldenReport());
    EXPECT_TRUE(console.contains("processing compressed " + archive));
}

TEST_F(LogsPageTest, ALiveLogWithAWriterIsCopiedOnTheWritersConnection) {
    std::string path = liveTwoDayLog("knight-3.ascension-log.sqlite3");
    {
        // A writer that keeps its file locked: only a snapshot taken on its own
        // connection can read the file now, and it sees the writer's last row.
        brimvane::Database writer(path);
        // In exclusive mode SQLite keeps the lock it takes for the insert below until the
        // connection closes, so a second connection could not read the file.
        brimvane::dbQuery(writer, "PRAGMA locking_mode=EXCLUSIVE;", {});
        brimvane::dbExec(writer,
                    "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, retrievedurl, "
                    "pagetext) VALUES('t', ?, ?, 's', '/adventure.php', '/fight.php', ?);",
                    {testsupport::fixtureStatus(7, 2, {}, "x", "x"),
                     testsupport::fixtureStatus(8, 2, {}, "Windy Ridge", "The Hills"),
                     testsupport::fightPage("a late gust")});
        std::vector<std::string> asked;
        PageloadWriterAccess access = [&](const std::string& fileName, const brimvane::DbAction& action) {
            asked.push_back(fileName);
            action(writer);
            return true;
        };
        std::string page = customLogsPage("knight-3", "a1b2", access);
        EXPECT_EQ(asked, std::vector<std::string>{"knight-3.ascension-log.sqlite3"});
        EXPECT_NE(page.find("a late gust"), std::string::npos);

        // A failure reaches the caller as it was thrown; the page must not turn to reading the
        // file itself.
        PageloadWriterAccess failing = [](const std::string&, const brimvane::DbAction&) -> bool {
            throw std::runtime_error("the writer is gone");
        };
        EXPECT_THROW(customLogsPage("knight-3", "a1b2", failing), std::runtime_error);
    }
    // The writer's block has ended and its lock with it, so the read-only path can open the file
    // and find the row the writer added.
    PageloadWriterAccess noWriter = [](const std::string&, const brimvane::DbAction&) { return false; };
    EXPECT_NE(customLogsPage("knight-3", "a1b2", noWriter).find("a late gust"), std::string::npos)
        << "without a writer the file is read on its own";
}

// The live file is removed so that the archive is the only form. A stream cut short, one with
// bytes after its end and data of another format must all throw, and no saved report may appear.
TEST_F(LogsPageTest, ADamagedArchiveFailsTheReport) {
    std::string live = liveTwoDayLog("knight-3.ascension-log.sqlite3");
    std::string archive = bzip2Bytes(testsupport::readFile(live));
    fs::remove(live);
    struct Case {
        std::string what, bytes;
    } cases[] = {{"cut short", archive.substr(0, archive.size() / 2)},
                 {"followed by more bytes", archive + "trailing"},
                 {"not bzip2", "SQLite format 3"}};
    for (const Case& c : cases) {
        testsupport::writeFile(live + ".bz2", c.bytes);
        EXPECT_THROW(customLogsPage("knight-3", "a1b2", nullptr), std::exception) << c.what;
        EXPECT_FALSE(fs::exists(work_.file("parsed-log-knight-3.html"))) << c.what;
    }
}

}  // namespace
}  // namespace brimvane
