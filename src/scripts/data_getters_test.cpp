/*
 * Runs the getters from Lua code in a real interpreter and compares what the script sees, as text
 * made by show, with the expected text. The fixture works in a temporary directory, so the
 * relative cache paths lead to files that each test writes for itself. Status and inventory come
 * from a test session whose status text a test can replace. Failures are checked through pcall and
 * the captured console, and the lua log through the session's queue of pending actions.
 */
#include "scripts/data_getters.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/logging.h"
#include "gamedata/data_files.h"
#include "support/script_test_helpers.h"
#include "support/test_context.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using lua::test_helpers::evaluate;
using Values = std::vector<std::string>;


// Two records share the name "seal tooth", ids 2 and 3, to show which of them a lookup by name
// gives.
constexpr const char* kItems =
    "[[(\"name\",\"seal tooth\"),(\"id\",\"2\")],"
    "[(\"name\",\"beer\"),(\"id\",\"12\"),(\"drunkenness\",\"1\")],"
    "[(\"name\",\"seal tooth\"),(\"id\",\"3\")]]";

class DataGettersTest : public ::testing::Test {
protected:
    // The body runs after every member is built, so the working directory has already changed when
    // cache/data is created. The inventory gives one count as text, "3", and one as a number, 1;
    // both must reach Lua as numbers.
    DataGettersTest() : state_(test_helpers::stateWithShow()) {
        std::filesystem::create_directories("cache/data");
        session_.setStatus(
            "{\"status\":{\"name\":\"Tester\",\"level\":5,\"effects\":{\"e1\":[\"Hot\",3]}},"
            "\"inventory\":{\"12\":\"3\",\"7\":1}}");
        registerDataGetters(state_, session_.ref());
    }

    static void writeCache(const std::string& path, const std::string& text) { testsupport::writeFile(path, text); }
    // Log lines wait in the queue as actions until a test pops and runs them, so this counts lines
    // not yet written.
    size_t queuedLogLines() const { return session_.ref().logChannel()->size(); }

    // Order matters: the directory must exist before it is entered, and members are destroyed in
    // reverse, so the interpreter goes before the session its functions use. Those functions hold
    // the session weakly, so session_ is what keeps it alive.
    testsupport::TempDir dir_;
    testsupport::ScopedCwd cwd_{dir_.path()};
    testsupport::TestSession session_;
    lua::LuaState state_;
};

TEST_F(DataGettersTest, CacheFilesBecomeTheirTables) {
    // The first record gives "name" twice and the later value, "spooky ghost", must win; the
    // second record is empty and must still appear.
    writeCache(kFaxbotMonstersCacheFile,
               "[[(\"name\",\"ghost\"),(\"command\",\"g\"),(\"name\",\"spooky ghost\")],[]]");
    writeCache(kPulverizeGroupsCacheFile, "[(\"twinkly\",[1,20]),(\"empty\",[])]");
    writeCache(kChoiceSpoilersCacheFile,
               "[[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"a\\\",\\\"b\\\"]\")],"
               "[(\"spoilers\",\"[]\"),(\"choice number\",\"7\")],"
               "[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"c\\\"]\")]]");
    // The escape \233 is decimal, so it stands for the byte 0xE9 expected below.
    writeCache(kSemiraresCacheFile, "[\"Bad Trip\",\"\\233t\\233\"]");
    struct Case {
        const char* call;
        const char* shown;
    };
    const Case cases[] = {
        {"get_faxbot_monsterlist()", "{1={command=string:g,name=string:spooky ghost},2={}}"},
        {"get_pulverize_groups()",
         "{1={items={1=boolean:true,20=boolean:true},label=string:twinkly},2={items={},label=string:empty}}"},
        {"get_fallback_choicespoilers()", "{5={1=string:c},7={}}"},
        {"get_semirare_encounters()", "{1=string:Bad Trip,2=string:\xE9t\xE9}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(evaluate(state_, std::string("return show(") + c.call + ")"), Values{c.shown}) << c.call;
    // Rewriting the file between two calls shows that the getter reads it again and keeps no
    // earlier result.
    writeCache(kSemiraresCacheFile, "[]");
    EXPECT_EQ(evaluate(state_, "return show(get_semirare_encounters())"), Values{"{}"});
}

TEST_F(DataGettersTest, BadCacheFilesFailTheCallWithoutALogLine) {
    // Three ways to be malformed: text after a complete value, an item number given as a string,
    // and a spoiler field that holds no list. The semirares and items files are left unwritten, so
    // their getters fail on reading instead.
    writeCache(kFaxbotMonstersCacheFile, "[[(\"name\",\"ghost\")]] trailing");
    writeCache(kPulverizeGroupsCacheFile, "[(\"twinkly\",[\"1\"])]");
    writeCache(kChoiceSpoilersCacheFile, "[[(\"choice number\",\"5\"),(\"spoilers\",\"not a list\")]]");
    struct Case {
        const char* function;
        std::string error;
    };
    const Case cases[] = {
        {"get_faxbot_monsterlist", "InternalError \"Invalid data file cache/data/faxbot-monsterlist\""},
        {"get_pulverize_groups", "InternalError \"Invalid data file cache/data/pulverize-groups\""},
        {"get_fallback_choicespoilers",
         "InternalError " + brimvane::showText("Invalid choice spoiler, id: [(\"choice number\",\"5\"),"
                                          "(\"spoilers\",\"not a list\")]")},
        {"get_semirare_encounters", "InternalError \"Cannot read data file cache/data/semirares\""},
        {"get_item_data_by_id", "InternalError \"Cannot read data file cache/data/items\""},
    };
    for (const Case& c : cases) {
        ConsoleCapture console;
        // select(2, ...) drops pcall's false and leaves the error. The argument 1 gets
        // get_item_data_by_id past its argument check to the missing file; the other getters
        // ignore it.
        EXPECT_EQ(evaluate(state_, std::string("return select(2, pcall(") + c.function + ", 1))"), Values{c.error})
            << c.function;
        EXPECT_EQ(console.lines(), Values{std::string("lua error in ") + c.function + ": " + c.error});
    }
    EXPECT_EQ(queuedLogLines(), 0u);
}

// A missing field fails with the same message as an unreadable one, and the message shows the
// whole record.
TEST_F(DataGettersTest, ChoiceSpoilerRecordsNeedBothFields) {
    writeCache(kChoiceSpoilersCacheFile, "[[(\"choice number\",\"5\")]]");
    ConsoleCapture console;
    EXPECT_EQ(evaluate(state_, "return select(2, pcall(get_fallback_choicespoilers))"),
              Values{"InternalError " + brimvane::showText("Invalid choice spoiler, id: [(\"choice number\",\"5\")]")});
}

TEST_F(DataGettersTest, ItemsAreFoundByIdAndNameOrGiveNoValue) {
    writeCache(kItemsCacheFile, kItems);
    struct Case {
        const char* call;
        const char* shown;
    };
    // Each text starts with the number of values returned, which tells "no value" (0) from a
    // returned nil (1). The name shared by two records gives id 3, the later one; the id may be a
    // numeric string; names are case-sensitive.
    const Case cases[] = {
        {"get_item_data_by_id(12)", "1 {drunkenness=string:1,id=string:12,name=string:beer}"},
        {"get_item_data_by_id('12')", "1 {drunkenness=string:1,id=string:12,name=string:beer}"},
        {"get_item_data_by_name('seal tooth')", "1 {id=string:3,name=string:seal tooth}"},
        {"get_item_data_by_name(12)", "0 nil:nil"},
        {"get_item_data_by_id(99)", "0 nil:nil"},
        {"get_item_data_by_id('abc')", "0 nil:nil"},
        {"get_item_data_by_id()", "0 nil:nil"},
        {"get_item_data_by_name({})", "0 nil:nil"},
        {"get_item_data_by_name('Beer')", "0 nil:nil"},
    };
    // The extra parentheses around the call cut it to exactly one value, so show gets nil even
    // when the getter returns nothing.
    for (const Case& c : cases)
        EXPECT_EQ(evaluate(state_, std::string("local n = select('#', ") + c.call + ") return n .. ' ' .. show((" +
                                       c.call + "))"),
                  Values{c.shown})
            << c.call;
}

TEST_F(DataGettersTest, StatusAndInventoryComeFromTheCachedStatus) {
    EXPECT_EQ(evaluate(state_, "return show(get_status_info())"),
              Values{"{effects={e1={1=string:Hot,2=number:3}},level=number:5,name=string:Tester}"});
    EXPECT_EQ(evaluate(state_, "return show(get_inventory_counts())"), Values{"{12=number:3,7=number:1}"});
    // Indexing with the numbers 12 and 7 works only if the keys are numbers; 3 + 1 gives 4.
    EXPECT_EQ(evaluate(state_, "return get_inventory_counts()[12] + get_inventory_counts()[7]"), Values{"4"});
    // The getters were registered before this change, so the failure also shows that they read the
    // session's current status.
    session_.setStatus("not json");
    ConsoleCapture console;
    // Parentheses keep pcall's first result alone. It shows as "<boolean>" whether true or false,
    // so the console check below is what proves the failure.
    EXPECT_EQ(evaluate(state_, "return (pcall(get_status_info))"), Values{"<boolean>"});
    EXPECT_TRUE(console.contains("lua error in get_status_info: "));
}

TEST_F(DataGettersTest, EverySuccessfulCallWritesOneLuaLogLineWithItsName) {
    writeCache(kItemsCacheFile, kItems);
    writeCache(kSemiraresCacheFile, "[]");
    // Id 99 is not in the items, yet finding nothing counts as success and must be logged like the
    // other two calls.
    evaluate(state_, "get_item_data_by_id(99) get_semirare_encounters() get_status_info()");
    auto queue = session_.ref().logChannel();
    ASSERT_EQ(queue->size(), 3u);
    while (auto action = queue->tryPop()) (*action)();
    // The log can be read only after the loop above has run the queued actions, which write the
    // lines.
    std::string log = testsupport::readFile(kLuaLog);
    for (const char* name : {"get_item_data_by_id", "get_semirare_encounters", "get_status_info"})
        EXPECT_NE(log.find(std::string("ms] ") + name + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace brimvane
