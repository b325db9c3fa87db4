/*
 * Checks how rows of a page-load log become report records, and what the report does with whole
 * log files. The record tests write status objects as JSON text, put them into a row and pass it
 * to go_build_thing, with the console captured because it tells a row left out by an error from
 * one left out silently. The file tests store rows in a temporary SQLite log and run
 * renderLogReport over it. Three outcomes are kept apart: a silent skip, a reported skip and an
 * exception that ends the report.
 */
#include "reports/log_report.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/value_text.h"
#include "reports/report_page.h"
#include "support/pageload_fixture.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

// A status object text with the given members (JSON text after "status":).
std::string status(const std::string& members) { return "{\"status\":{" + members + "}}"; }

const std::string kStats = "\"rawmuscle\":5,\"rawmysticality\":6,\"rawmoxie\":7";
const std::string kLastadv = "\"lastadv\":{\"name\":\"The Sunken Pier\",\"container\":\"Seaside Town\"}";

PageloadRow row(const std::string& before, const std::string& after, const std::string& retrieved = "/fight.php") {
    return {12, "/adventure.php?snarfblat=3", retrieved, before, after};
}

// Both arguments are pasted in as raw JSON, so a caller chooses the type as well as the value: a
// bare 1 is a number, a quoted one a string. The day text may hold several members, such as a day
// and freedralph.
std::string before(const std::string& turns, const std::string& day = "\"daysthisrun\":2") {
    return status("\"turnsthisrun\":" + turns + "," + day + "," + kStats);
}
// No day member is written here, so a record's day can come only from the status before.
std::string after(const std::string& turns) { return status("\"turnsthisrun\":" + turns + "," + kStats + "," + kLastadv); }

// Numbers and numeric strings are read alike, and a half goes to the even neighbour: 41.5 gives 42
// but 40.5 gives 40. Null counts as 0, while a missing member, a boolean, a list or an object
// gives no value.
TEST(LogReportRecords, NumberMembersFollowTheWholeNumberRule) {
    brimvane::Json object = brimvane::Json::parse(R"({"s":"41","n":41,"up":41.5,"down":40.5,"null":null,"t":true,
        "list":[1],"obj":{"a":1},"neg":"-3","bad":"4x","huge":1e300})");
    struct Case {
        std::string name;
        std::optional<int64_t> expected;
    } cases[] = {{"s", 41},   {"n", 41},          {"up", 42},          {"down", 40},         {"null", 0},
                 {"neg", -3}, {"t", std::nullopt}, {"list", std::nullopt}, {"obj", std::nullopt}, {"gone", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(numberMember(object, c.name), c.expected) << c.name;
    // Text that is no number and a number beyond int64_t throw, so neither can be mistaken for an
    // absent member.
    EXPECT_THROW(numberMember(object, "bad"), brimvane::InternalError);
    EXPECT_THROW(numberMember(object, "huge"), brimvane::InternalError);
}

TEST(LogReportRecords, ARecordHoldsTurnsDayZoneAndStats) {
    ConsoleCapture console;
    // The record holds each turn count plus one, after rounding: the string "40" gives 41, and
    // 41.5 is rounded to 42 and gives 43.
    auto record = go_build_thing(row(before("\"40\""), after("41.5")));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->logidx, 12);
    EXPECT_EQ(record->uri.text(), "/adventure.php?snarfblat=3");
    EXPECT_EQ(record->effuri.path, "/fight.php");
    EXPECT_EQ(record->turn_before, 41);
    EXPECT_EQ(record->turn_after, 43);
    EXPECT_EQ(record->ascensionday, 2);
    EXPECT_EQ(record->zonename, "The Sunken Pier");
    EXPECT_EQ(record->zonecontainer, "Seaside Town");
    EXPECT_EQ(record->stats_before, (BaseStats{5, 6, 7}));
    EXPECT_TRUE(console.lines().empty());
}

// A daysthisrun that reads as a number wins, and null does so as 0, so the rollover of 3 beside it
// is ignored. A boolean does not, which leaves the choice to rollover. With neither member the row
// is left out.
TEST(LogReportRecords, TheDayFallsBackToRolloverAndNullIsDayZero) {
    struct Case {
        std::string day;
        std::optional<int64_t> expected;
    } cases[] = {{"\"rollover\":3", 3},
                 {"\"daysthisrun\":null,\"rollover\":3", 0},
                 {"\"daysthisrun\":true,\"rollover\":4", 4},
                 {"\"daysthisrun\":\"5\"", 5},
                 {"\"nothing\":1", std::nullopt}};
    for (const Case& c : cases) {
        ConsoleCapture console;
        auto record = go_build_thing(row(before("1", c.day), after("1")));
        EXPECT_EQ(record ? std::optional<int64_t>(record->ascensionday) : std::nullopt, c.expected) << c.day;
        EXPECT_EQ(console.lines().size(), c.expected ? 0u : 2u) << c.day;
    }
}

// A freedralph that reads as 1 drops the row, after the usual rounding: 1.2 counts as 1, while 2
// keeps the row. The empty console is what tells this from a row error, since both return no
// record.
TEST(LogReportRecords, FreedRalphRowsAreLeftOutSilently) {
    for (const std::string& freed : {std::string("1"), std::string("\"1\""), std::string("1.2")}) {
        ConsoleCapture console;
        EXPECT_FALSE(go_build_thing(row(before("1", "\"daysthisrun\":1,\"freedralph\":" + freed), after("1"))));
        EXPECT_TRUE(console.lines().empty()) << freed;
    }
    EXPECT_TRUE(go_build_thing(row(before("1", "\"daysthisrun\":1,\"freedralph\":2"), after("1"))));
    EXPECT_THROW(go_build_thing(row(before("1", "\"daysthisrun\":1,\"freedralph\":\"no\""), after("1"))),
                 brimvane::InternalError)
        << "an unreadable freedralph fails the whole report";
}

TEST(LogReportRecords, ARowThatCannotBeBuiltIsReportedWithItsContentsAndLeftOut) {
    std::string afterWithoutContainer =
        status("\"turnsthisrun\":2,\"pwd\":\"5ecre7\"," + kStats + ",\"lastadv\":{\"name\":\"The Sunken Pier\"}");
    PageloadRow bad = row(before("1"), afterWithoutContainer);
    ConsoleCapture console;
    EXPECT_FALSE(go_build_thing(bad));
    ASSERT_EQ(console.lines().size(), 2u);
    EXPECT_EQ(console.lines()[0].rfind("Error parsing row: \"12\": InternalError ", 0), 0u) << console.lines()[0];
    std::string masked = status("\"turnsthisrun\":2,\"pwd\":\"" + std::string(kSecretMask) + "\"," + kStats +
                                ",\"lastadv\":{\"name\":\"The Sunken Pier\"}");
    EXPECT_EQ(console.lines()[1],
              "  contents: " + brimvane::showValue(std::vector<std::string>{"12", bad.requestedurl, bad.retrievedurl,
                                                                        bad.statusbefore, masked}));
    EXPECT_FALSE(console.contains("5ecre7")) << "the form password never reaches the console";
}

// Masking goes by the decoded name but keeps the text as written: a pwd spelled with escapes loses
// its value, yet the escapes stay. It must find the true end of a value that holds escaped quotes
// and backslashes, reach objects inside lists, and pass bytes that are not valid UTF-8 through
// unchanged.
TEST(LogReportRecords, TheContentsLineMasksEveryMemberWhoseNameReadsAsPwd) {
    const std::string mask = "\"" + std::string(kSecretMask) + "\"";
    struct Case {
        std::string what, members, masked;
    } cases[] = {
        {"a plain name", R"("pwd":"5ecre7")", R"("pwd":)" + mask},
        {"a name with an escape", R"("p\u0077d":"5ecre7")", R"("p\u0077d":)" + mask},
        {"a name of escapes only, blanks around the colon", R"("\u0070\u0077\u0064" : "5ecre7")",
         R"("\u0070\u0077\u0064" : )" + mask},
        {"a value with escapes", R"("pwd":"5e\"c\u0072e7\\")", R"("pwd":)" + mask},
        {"beside bytes of 0x80 and above", "\"caf\xe9\":\"\xe9\\u00e9\",\"p\\u0077d\":\"5ecre7\"",
         "\"caf\xe9\":\"\xe9\\u00e9\",\"p\\u0077d\":" + mask},
        {"in nested objects", R"("inner":{"list":[{"p\u0077d":"5ecre7"}],"pwd":"5ecre7"})",
         R"("inner":{"list":[{"p\u0077d":)" + mask + R"(}],"pwd":)" + mask + "}"},
        {"names and values that only look alike",
         R"("pwdx":"keep","p\u0077dd":"keep","xpwd":"keep","note":"pwd","\"pwd\"":"keep","q":"\"pwd\":\"keep\"")",
         R"("pwdx":"keep","p\u0077dd":"keep","xpwd":"keep","note":"pwd","\"pwd\"":"keep","q":"\"pwd\":\"keep\"")"},
    };
    // The lastadv has no container, which makes each of these rows fail; without a failure there
    // would be no contents line to inspect.
    auto afterWith = [](const std::string& members) {
        return status("\"turnsthisrun\":2," + kStats + "," + members + ",\"lastadv\":{\"name\":\"The Sunken Pier\"}");
    };
    for (const Case& c : cases) {
        PageloadRow bad = row(before("1"), afterWith(c.members));
        ConsoleCapture console;
        EXPECT_FALSE(go_build_thing(bad)) << c.what;
        ASSERT_EQ(console.lines().size(), 2u) << c.what;
        EXPECT_EQ(console.lines()[1],
                  "  contents: " + brimvane::showValue(std::vector<std::string>{"12", bad.requestedurl, bad.retrievedurl,
                                                                            bad.statusbefore, afterWith(c.masked)}))
            << c.what;
        EXPECT_FALSE(console.contains("5ecre7")) << c.what;
    }
}

// A bad field costs that row alone: no record is returned and two lines are printed. A status
// column that is not JSON, or whose status member is missing or not an object, throws and so ends
// the report.
TEST(LogReportRecords, RowErrorsAndReportFailuresHaveTheirOwnScopes) {
    struct Case {
        std::string what;
        PageloadRow row;
        bool failsReport;
    } cases[] = {
        {"retrieved URL with a blank", row(before("1"), after("2"), "/fight.php?a b"), false},
        {"turns missing after", row(before("1"), status(kStats + "," + kLastadv)), false},
        {"turns a boolean", row(before("true"), after("2")), false},
        {"lastadv not an object", row(before("1"), status("\"turnsthisrun\":2," + kStats + ",\"lastadv\":[]")), false},
        {"stat missing", row(status("\"turnsthisrun\":1,\"daysthisrun\":1"), after("2")), false},
        {"status before not JSON", row("<html>maintenance</html>", after("2")), true},
        {"status after without status", row(before("1"), "{\"inventory\":{}}"), true},
        {"status member a list", row(before("1"), "{\"status\":[]}"), true},
    };
    for (const Case& c : cases) {
        ConsoleCapture console;
        if (c.failsReport) {
            EXPECT_THROW(go_build_thing(c.row), brimvane::InternalError) << c.what;
        } else {
            EXPECT_FALSE(go_build_thing(c.row)) << c.what;
            EXPECT_EQ(console.lines().size(), 2u) << c.what;
        }
    }
}

// path_ is built from dir_, so dir_ must stay declared first.
class LogReportFile : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
    std::string path_ = dir_.file("log.sqlite3");
};

TEST_F(LogReportFile, AnEmptyLogGivesTheBarePageAndACountOfNothing) {
    testsupport::PageloadLogFile log(path_);
    ConsoleCapture console;
    std::vector<std::string> lines = renderLogReport(path_);
    EXPECT_EQ(console.lines(), std::vector<std::string>{path_ + " length rsgood: 0"});
    ASSERT_EQ(lines.size(), 27u);
    EXPECT_EQ(lines.front(), "<html>");
    EXPECT_EQ(lines[24], "<body>");
    EXPECT_EQ(lines[25], "</body>");
}

// The final count is of records built, not of rows read: three rows go in and 2 are counted.
TEST_F(LogReportFile, ABadRowIsLeftOutAndTheOthersStay) {
    testsupport::PageloadLogFile log(path_);
    testsupport::FixturePageload load;
    load.spent = 1;
    log.add(load);
    log.addRaw(before("1"), status("\"turnsthisrun\":2"), "/a.php", "/b.php", "page");
    load.turnsBefore = 1;
    log.add(load);
    ConsoleCapture console;
    renderLogReport(path_);
    EXPECT_TRUE(console.contains("Error parsing row: \"2\": "));
    EXPECT_TRUE(console.contains(path_ + " length rsgood: 2"));
}

TEST_F(LogReportFile, AColumnOfTheWrongKindFailsTheWholeReport) {
    std::string good = before("1");
    struct Case {
        std::string what;
        brimvane::DbValue statusAfter, retrieved;
    } cases[] = {{"a NULL status after", std::nullopt, "/fight.php"}, {"a NULL retrieved URL", after("2"), std::nullopt}};
    for (const Case& c : cases) {
        // Each case needs a new file; otherwise the row of the case before would still be there
        // and could raise the exception instead.
        std::filesystem::remove(path_);
        testsupport::PageloadLogFile log(path_);
        log.addRaw(good, c.statusAfter, "/adventure.php", c.retrieved, "page");
        EXPECT_THROW(renderLogReport(path_), brimvane::InternalError) << c.what;
    }
    std::filesystem::remove(path_);
    testsupport::PageloadLogFile log(path_);
    log.addRaw(good, after("2"), "/adventure.php", "/fight.php", "page");
    // The cast keeps the bytes and changes only the stored type, so the exception comes from the
    // type, not the content.
    brimvane::dbExec(log.database(), "UPDATE pageloads SET statusbefore = CAST(statusbefore AS BLOB);", {});
    EXPECT_THROW(renderLogReport(path_), brimvane::InternalError) << "a blob";
}

TEST_F(LogReportFile, AMissingPageTextFailsTheReport) {
    testsupport::PageloadLogFile log(path_);
    testsupport::FixturePageload load;
    load.spent = 1;
    log.add(load);
    brimvane::dbExec(log.database(), "UPDATE pageloads SET pagetext = NULL;", {});
    EXPECT_THROW(renderLogReport(path_), brimvane::InternalError);
}

// The end is exclusive: 5 and 9 print as 5-8, a single turn prints alone, and an empty range
// prints #. An end below the start follows the same pattern, 500 and 3 giving 500-2. The last case
// holds one turn at the lowest int64_t.
TEST(ReportPageRanges, TurnRangesNameOneTurnOrSeveral) {
    struct Case {
        int64_t start, end;
        std::string text;
    } cases[] = {{5, 5, "#"}, {5, 6, "5"}, {5, 9, "5-8"}, {1, 1000001, "1-1000000"}, {500, 3, "500-2"},
                 {INT64_MIN, INT64_MIN + 1, "-9223372036854775808"}};
    for (const Case& c : cases) EXPECT_EQ(format_number_range(c.start, c.end), c.text) << c.start << " " << c.end;
}

}  // namespace
}  // namespace brimvane
