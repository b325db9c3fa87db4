#include "core/pageload_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/console.h"
#include "core/directories.h"
#include "core/request_context.h"
#include "core/session_key.h"
#include "support/test_context.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using brimvane::DbRow;
using brimvane::DbValue;

// The page-load file of Hero's ascension 12, opened as the writer opens it;
// the session's log runner runs each action on it at once.
class PageloadRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        held_ = std::make_unique<HeldPageloadDatabase>("Hero-12.ascension-log.sqlite3");
        session_.data().logDbRunner = [this](const brimvane::RefType&, brimvane::DbAction action) {
            ++queued_;
            action(held_->database());
        };
    }

    std::vector<DbRow> rows() {
        return brimvane::dbQuery(held_->database(),
                            "SELECT idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                            "requestedurl, parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx;",
                            {});
    }

    void logOne(const brimvane::RefType& ref, const brimvane::OptParams& fields, std::optional<brimvane::StateMaps> before,
                std::optional<brimvane::StateMaps> after) {
        logPageload(ref, "{\"before\":1}", time_, before, brimvane::mkuri("/inventory.php?which=1"), fields,
                    brimvane::mkuri("http://127.0.0.1:1/inventory.php?which=1"), page_, "{\"after\":2}", after);
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv base_{"BRIMVANE_DIRECTORY", dir_.path()};
    testsupport::TestSession session_;
    std::unique_ptr<HeldPageloadDatabase> held_;
    int queued_ = 0;
    // 1700000000 is 2023-11-14 22:13:20 UTC.
    brimvane::LocalTime time_{1700000000, 500000000000, 3600, "CET"};
    std::string page_ = std::string("<html>\0\xff", 8);
};

TEST_F(PageloadRowTest, RowHoldsTheTenColumnTextsWithSecretsMaskedAndSessionSetLeftOut) {
    brimvane::StateMaps before;
    before.session = {{"pwd", "secret-pwd"}, {"character", "Hero"}};
    before.character = {{"a", "x\"y"}};
    before.day = {{"\xc3\xa9", "\\"}};
    brimvane::StateMaps after;

    logOne(session_.ref(), brimvane::Params{{"name", "H\xc3\xa9\"llo"}, {"password", "hunter2"}}, before, after);
    logOne(session_.ref(), std::nullopt, after, after);

    auto got = rows();
    ASSERT_EQ(got.size(), 2u);
    std::vector<DbValue> expected{
        "1",
        "2023-11-14 23:13:20.5 CET",
        "{\"before\":1}",
        "{\"after\":2}",
        "[(\"character\",fromList [(\"a\",\"x\\\"y\")]),(\"ascension\",fromList []),"
        "(\"day\",fromList [(\"\\195\\169\",\"\\\\\")])]",
        "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]",
        brimvane::md5hex("abc123"),
        "/inventory.php?which=1",
        "[(\"name\",\"H\\195\\169\\\"llo\"),(\"password\",\"" + std::string(kSecretMask) + "\")]",
        "http://127.0.0.1:1/inventory.php?which=1",
        page_};
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1][0], DbValue("2"));
    EXPECT_EQ(got[1][8], std::nullopt) << "a request without form fields stores NULL parameters";
    for (const auto& row : got)
        for (const auto& value : row) EXPECT_EQ(value.value_or("").find("hunter2"), std::string::npos);
}

TEST_F(PageloadRowTest, ThePageTextReachesTheRowValuesWithoutACopy) {
    brimvane::StateMaps state;
    std::string page(1 << 20, 'p');
    const char* bytes = page.data();
    brimvane::LogItem item{time_, "{}", "{}", state, state, "sid", brimvane::mkuri("/a.php"), std::nullopt,
                      brimvane::mkuri("http://127.0.0.1:1/a.php"), std::move(page)};
    std::vector<DbValue> values = pageloadRowValues(std::move(item));
    ASSERT_EQ(values.size(), 10u);
    EXPECT_EQ(values[9]->data(), bytes);  // a large page is the very buffer it came in
}

TEST_F(PageloadRowTest, RefusedRecordsQueueNothing) {
    brimvane::StateMaps state;
    struct Case {
        const char* what;
        brimvane::RefType ref;
        std::optional<brimvane::StateMaps> before, after;
        std::string failure;
    };
    std::vector<Case> cases{
        {"state not valid", session_.ref("PHPSESSID=abc123", false), state, state,
         "InternalError \"Invalid state while trying to read\""},
        {"absent state before", session_.ref(), std::nullopt, state, "InternalError \"Invalid state while logging\""},
        {"absent state after", session_.ref(), state, std::nullopt, "InternalError \"Invalid state while logging\""},
        {"cookie without a session id", session_.ref("other=1"), state, state,
         "InternalError \"No PHPSESSID session id in the cookie while logging a page load\""},
        {"no cookie", session_.ref(std::nullopt), state, state,
         "InternalError \"No PHPSESSID session id in the cookie while logging a page load\""},
    };
    for (auto& c : cases) {
        ConsoleCapture console;
        try {
            logOne(c.ref, std::nullopt, c.before, c.after);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.failure) << c.what;
        }
        EXPECT_EQ(console.contains("State invalid while logging and trying to get session state"),
                  std::string(c.what) == "state not valid")
            << c.what;
    }
    EXPECT_EQ(queued_, 0);
    EXPECT_TRUE(rows().empty());
}

TEST(PageloadFileRegister, AFileHeldOpenIsNotRemovedWhateverItsPathSpelling) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", dir.path());
    auto held = std::make_unique<HeldPageloadDatabase>("Hero-1.ascension-log.sqlite3");
    std::string path = brimvane::filePathFor("sqlite3 log", "Hero-1.ascension-log.sqlite3");
    std::string otherSpelling = dir.path() + "/logs/./raw/Hero-1.ascension-log.sqlite3";
    try {
        removePageloadFileUnlessHeld(otherSpelling);
        ADD_FAILURE() << "removed a file held open";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("still open"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    held.reset();
    removePageloadFileUnlessHeld(otherSpelling);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace brimvane
