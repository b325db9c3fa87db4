/*
 * Runs small Lua scripts at chosen run levels and compares what they return with the functions the
 * API promises there. Most scripts catch their own errors with pcall and join values and messages
 * into one string, so a single comparison covers several calls. Effects outside the interpreter
 * are then checked separately, in database rows, the chat state file, the captured console or the
 * log files. Where a test needs data from an earlier run, the order of its runs matters, since the
 * later script reads what the first one stored.
 */
#include "scripts/lua_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/console.h"
#include "core/version.h"
#include "game/state_chat_files.h"
#include "gamedata/data_files.h"
#include "support/script_test_fixture.h"

namespace brimvane {
namespace {

using scripttest::ScriptFixture;

// Adds nothing to the fixture; it gives these tests their own suite name.
class Api : public ScriptFixture {};

// The names of the host functions a script of the level finds among its globals.
const std::string kOfferedNames =
    "return function() local names = {}\n"
    "  for k, v in pairs(_G) do if type(v) == 'userdata' then names[#names + 1] = k end end\n"
    "  table.sort(names) return table.concat(names, ' ') end";

// The listing script keeps globals of type userdata, which is how host functions appear in Lua, so
// the standard library's functions and tables drop out. The comparison is exact: a function too
// many at a level fails just as a missing one does.
TEST_F(Api, EachRunLevelOffersExactlyItsFunctions) {
    // Not all of these come from the table of offered functions: the href, data getter and table
    // string functions have their own registration calls, and brimvane_debug_print is added when
    // the script is loaded.
    const std::vector<std::string> common = {
        "make_href", "get_semirare_encounters", "get_inventory_counts", "get_status_info", "get_item_data_by_id",
        "get_item_data_by_name", "get_fallback_choicespoilers", "get_pulverize_groups", "get_faxbot_monsterlist",
        "get_current_brimvane_version", "get_latest_brimvane_version", "brimvane_log_time_interval",
        "can_read_state", "parse_table_string", "get_recipes", "get_raw_charpane_text", "brimvane_debug_print"};
    // Intercept and Automate share this list because no entry in the table separates them.
    const std::vector<std::string> pageFetchers = {"submit_page", "async_submit_page", "get_api_itemid_info",
                                                   "get_state", "set_state"};
    const std::vector<std::pair<RunLevel, std::vector<std::string>>> levels = {
        {RunLevel::Intercept, pageFetchers},
        {RunLevel::Automate, pageFetchers},
        {RunLevel::Process, {"get_api_itemid_info", "get_state", "set_state", "reset_fight_state"}},
        {RunLevel::Printer, {"get_api_itemid_info", "get_state", "reset_fight_state"}},
        {RunLevel::Whenever, {"get_chat_state", "set_chat_state", "get_player_id", "get_character_name"}},
    };
    for (const auto& [level, own] : levels) {
        SCOPED_TRACE(runLevelName(level));
        std::vector<std::string> expected = common;
        expected.insert(expected.end(), own.begin(), own.end());
        // Lua's pairs gives no fixed order, so the script sorts its names and the expected ones
        // are sorted to match.
        std::sort(expected.begin(), expected.end());
        std::string joined;
        // The space goes in only once something has been joined, giving the same text as
        // table.concat, with no leading space.
        for (const auto& name : expected) joined += (joined.empty() ? "" : " ") + name;
        EXPECT_EQ(text(run(level, "scripts/levels-" + runLevelName(level) + ".lua", kOfferedNames, {}, "", false)),
                  joined);
    }
}

// Covers the four writable sets in one run, then three refused calls: a set that cannot be
// written, a set name in the wrong case, and a missing value.
TEST_F(Api, StateSetsThroughGetStateAndSetStateReachTheDatabase) {
    load();
    std::string result = runText(RunLevel::Process,
        "return function()\n"
        "  set_state('fight', 'x', '1') set_state('day', 'gone', 'v') set_state('day', 'gone', '')\n"
        "  set_state('ascension', 'a', 'A') set_state('session', 's', 'S')\n"
        "  local _, e1 = pcall(set_state, 'character', 'c', '1')\n"
        "  local _, e2 = pcall(get_state, 'Day', 'x')\n"
        "  local _, e3 = pcall(set_state, 'day', 'x')\n"
        "  return table.concat({get_state('fight', 'x'), get_state('day', 'fight.x'), '[' .. get_state('day', 'gone') .. ']',\n"
        "    get_state('ascension', 'a'), get_state('session', 's'), e1, e2, e3}, '|') end");
    // The second "1" shows that x of the fight set is the same entry as fight.x of the day set.
    // The empty brackets show that a key set to '' reads back as empty.
    EXPECT_EQ(result,
              "1|1|[]|A|S|user error (cannot write to stateset \"character\")|user error (cannot read stateset "
              "\"Day\")|bad argument #3 to '?' (string expected, got no value)");
    // The day table holds one row: the fight value under its prefixed name. Setting gone to ''
    // removed its row instead of storing an empty one.
    EXPECT_EQ(rows("day_12_3"), (std::map<std::string, std::string>{{"fight.x", "1"}}));
    EXPECT_EQ(rows("ascension_12"), (std::map<std::string, std::string>{{"a", "A"}}));
    EXPECT_EQ(rows(sessionTable()), (std::map<std::string, std::string>{{"s", "S"}}));
}

// The final false makes runText run the script without available state. Both calls must then raise
// an error, since an empty result would look like a key that was never set.
TEST_F(Api, StateFunctionsRefuseToWorkBeforeTheStateIsAvailable) {
    std::string result = runText(RunLevel::Process,
        "return function()\n"
        "  local _, e1 = pcall(get_state, 'fight', 'x') local _, e2 = pcall(set_state, 'day', 'y', '1')\n"
        "  return can_read_state() .. '|' .. e1 .. '|' .. e2 end",
        false);
    // The messages name the key, not the set, so "x" and "y" also prove which call produced which
    // error.
    EXPECT_EQ(result,
              "no|user error (Error: Trying to get state \"x\" before state is available.)|"
              "user error (Error: Trying to set state \"y\" before state is available.)");
    // With the last argument left at its default the answer turns to "yes", so the check is not
    // stuck on "no".
    EXPECT_EQ(runText(RunLevel::Printer, "return function() return can_read_state() end"), "yes");
}

// Writing happens in a Process run because Printer has no set_state; the reset runs at Printer,
// which does have reset_fight_state. The second run therefore also shows that the values outlived
// the first.
TEST_F(Api, ResetFightStateRemovesOnlyTheFightNames) {
    load();
    runText(RunLevel::Process,
            "return function() set_state('fight', 'a', '1') set_state('fight', 'b', '2') set_state('day', 'c', '3')"
            " return '' end");
    // The two fight values read as empty strings, so the concatenation '' .. '' .. '3' leaves "3".
    EXPECT_EQ(runText(RunLevel::Printer,
                      "return function() reset_fight_state()\n"
                      "  return get_state('fight', 'a') .. get_state('fight', 'b') .. get_state('day', 'c') end"),
              "3");
    // The rows themselves must be gone, which the empty reads above could not prove.
    EXPECT_EQ(rows("day_12_3"), (std::map<std::string, std::string>{{"c", "3"}}));
}

// The count lives in a Lua local, so it can grow from run to run only through the file. On the
// first run get_chat_state gives '', tonumber('') is nil, and "or 0" starts the count: 0 + 1 = 1.
// The key never, which is not set, shows as empty brackets.
TEST_F(Api, ChatStateKeepsACounterInTheCharactersFile) {
    const std::string counter =
        "return function(t) local n = (tonumber(get_chat_state('count')) or 0) + 1\n"
        "  set_chat_state('count', tostring(n)) return get_character_name() .. ' ' .. n .. '[' .. get_chat_state('never') .. ']' end";
    for (const char* expected : {"Hero 1[]", "Hero 2[]", "Hero 3[]"})
        EXPECT_EQ(runText(RunLevel::Whenever, counter), expected);
    // Reading the file directly shows that asking for never did not create an entry.
    EXPECT_EQ(readMapFromFile("chat-Hero.state"), (ChatStateMap{{"count", "3"}}));
}

// The character name becomes part of a file name, so one with path characters has to be refused
// before anything is written.
TEST_F(Api, ChatStateOfAnUnsafeCharacterNameTouchesNoFile) {
    // Replaces the session's status so that the character name contains a step to the parent
    // directory.
    session_.setStatus(testsupport::statusJson("../Hero", 500, 11, 3));
    ConsoleCapture console;
    std::string result = runText(RunLevel::Whenever,
                                 "return function() local ok, e = pcall(set_chat_state, 'a', '1') return e end");
    // Only a fragment is required, so the rest of the wording may change; the full text is printed
    // if the check fails.
    EXPECT_NE(result.find("character name"), std::string::npos) << result;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/Hero.state"));
}

// Both threads run the same script on one file but write different keys. If one run wrote back a
// map read before the other's change, a key could end up old or missing.
TEST_F(Api, ConcurrentChatRunsLoseNoChange) {
    writeScript(kChatScript, "return function(t) set_chat_state(t.name, t.n) return '' end");
    // The lambda captures by reference, which is sound because both threads are joined before the
    // test's locals go away. Each run passes its key and value as pairs, which the script sees as
    // t.name and t.n.
    auto runs = [&](const std::string& name) {
        for (int i = 1; i <= 20; ++i)
            runLuaScript(RunLevel::Whenever, kChatScript, context(false), {{"name", name}, {"n", std::to_string(i)}}, "");
    };
    std::thread a(runs, "a"), b(runs, "b");
    a.join();
    b.join();
    // Each thread writes 1 to 20 in order, so its last value must be "20".
    EXPECT_EQ(readMapFromFile("chat-Hero.state"), (ChatStateMap{{"a", "20"}, {"b", "20"}}));
}

// Three calls: one returning two values, one whose function raises, and one without a function.
// Level 0 in error('inner', 0) keeps Lua from adding a position to the message.
TEST_F(Api, TimedCallsFromScripts) {
    ConsoleCapture console;
    std::string result = runText(RunLevel::Printer,
        "return function()\n"
        "  local a, b = brimvane_log_time_interval('x', function() return 1, 2 end)\n"
        "  local _, e1 = pcall(brimvane_log_time_interval, 'y', function() error('inner', 0) end)\n"
        "  local _, e2 = pcall(brimvane_log_time_interval, 'z')\n"
        "  return a .. b .. '|' .. e1 .. '|' .. e2 end");
    // "12" is both results joined, so neither was dropped. The function's own error comes back
    // bare, while the argument check is worded as a user error.
    EXPECT_EQ(result, "12|inner|user error (brimvane_log_time_interval needs a label and a function)");
    // The line is written although the script caught the error with pcall.
    EXPECT_TRUE(console.contains("lua error in brimvane_log_time_interval: inner"));
    std::string timing = logFile(kTimingLog);
    EXPECT_NE(timing.find("<] lua:x ("), std::string::npos) << timing;
    EXPECT_NE(timing.find("<] lua:y ("), std::string::npos);  // the protected call returned
}

// pcall's second value is either the error message or the file's bytes, so one script serves the
// run before the file exists and the run after.
TEST_F(Api, VersionAndRecipes) {
    const std::string script =
        "return function() local ok, r = pcall(get_recipes) return get_current_brimvane_version() .. '|' .. r end";
    ConsoleCapture console;
    EXPECT_EQ(runText(RunLevel::Whenever, script), brimvane::version + "|Cannot read the file cache/data/recipes");
    std::filesystem::create_directories(dir_.path() + "/cache/data");
    // The byte 0xff is not valid UTF-8; it must come back unchanged, which shows the text is
    // passed as raw bytes.
    testsupport::writeFile(dir_.file(kRecipesCacheFile), "[(\"a\",[])]\n\xff");
    EXPECT_EQ(runText(RunLevel::Whenever, script), brimvane::version + "|[(\"a\",[])]\n\xff");
    std::string luaLog = logFile(kLuaLog);
    // First and last position being equal means at most one occurrence, but it also holds when
    // there is none; the next check rules that out.
    EXPECT_EQ(luaLog.find("get_recipes"), luaLog.rfind("get_recipes"));  // the failed call wrote no line
    EXPECT_NE(luaLog.find("ms] get_recipes\n"), std::string::npos);
}

// Some cases break two rules at once and so fix the order of the checks: 'get' with 'a b' reports
// the url, not the method, and POST with no third argument gets as far as the parameters only
// because its url and method pass. A url with a space is quoted in the message, the others are
// not.
TEST_F(Api, PageRequestArgumentsAreCheckedBeforeAnythingIsSent) {
    // The context has no page road: any fetch would fail differently.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"submit_page('GET')", "Not enough parameters to submit_page"},
        {"submit_page({}, '/x')", "Wrong parameters to submit_page"},
        {"submit_page('GET', '/x', 5)", "submit_page parameter 3 is not a table"},
        {"submit_page('GET', '/inventory.php?which=2')", "submit_page error: unknown url /inventory.php?which=2"},
        {"submit_page('GET', 'inventory.php')", "submit_page error: unknown url inventory.php"},
        {"submit_page('get', 'a b')", "submit_page error: unknown url \"a b\""},
        {"submit_page('get', '/x')", "submit_page error: unknown method \"get\", should be GET or POST"},
        {"submit_page('POST', '/x')", "submit_page error: parameters Nothing not recognized."},
        {"submit_page('POST', '/x', nil)", "submit_page error: parameters Nothing not recognized."},
        {"submit_page('GET', '/x', {{key = 'a', value = 1}})", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
        {"submit_page('GET', '/x', {'a'})", "Wrong types for params table"},
        {"async_submit_page('GET')", "Not enough parameters to async_submit_page"},
        {"async_submit_page('GET', '/x', 5)", "async_submit_page parameter 3 is not a table"},
        {"async_submit_page('GET', '/x?y=1')", "async_submit_page error: unknown url /x?y=1"},
        {"async_submit_page('PUT', '/x')", "async_submit_page error: unknown method \"PUT\", should be GET or POST"},
        {"async_submit_page('POST', '/x')", "async_submit_page error: parameters Nothing not recognized."},
    };
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(call);
        ConsoleCapture console;
        // The call is pasted into a function run under pcall, so its error becomes the returned
        // text. Intercept is used because it offers both page functions.
        EXPECT_EQ(runText(RunLevel::Intercept,
                          "return function() local ok, e = pcall(function() return " + call + " end) return e end"),
                  "user error (" + message + ")");
        // The function's name is the text before the first parenthesis: "submit_page('GET')" gives
        // "submit_page".
        std::string name = call.substr(0, call.find('('));
        EXPECT_TRUE(console.contains("lua error in " + name + ": user error (" + message + ")"));
    }
    // select('#') counts returned values, so "00" means that an argument that is no number and a
    // missing argument both give no value at all, not even nil, and raise no error.
    EXPECT_EQ(runText(RunLevel::Process,
                      "return function() return select('#', get_api_itemid_info('abc')) .. select('#', get_api_itemid_info()) end"),
              "00");
}

// The field is tried first, last and alone in the query, with quoted and unquoted urls. The other
// fields must stay readable, and the mask has eight stars for a six-character value, so it does
// not show the length.
TEST_F(Api, RefusedUrlsShowNoSecretFieldValue) {
    // The refusal reaches the console twice (the guard's line, and the
    // pipeline's line when the script does not catch it): the form password
    // and the login password are masked there as everywhere.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"submit_page('GET', '/inv_use.php?pwd=abc123&which=2')",
         "submit_page error: unknown url /inv_use.php?pwd=********&which=2"},
        {"submit_page('GET', 'a b.php?which=2&pwd=abc123')",
         "submit_page error: unknown url \"a b.php?which=2&pwd=********\""},
        {"async_submit_page('POST', '/x.php?password=abc123')",
         "async_submit_page error: unknown url /x.php?password=********"},
        {"async_submit_page('GET', 'x y?pwd=abc123')", "async_submit_page error: unknown url \"x y?pwd=********\""},
        {"make_href('/x.php?pwd=abc123')", "make_href error: unknown url /x.php?pwd=********"},
        {"make_href('a b?pwd=abc123', {})", "make_href error: unknown url \"a b?pwd=********\""},
    };
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(call);
        ConsoleCapture console;
        EXPECT_EQ(runText(RunLevel::Intercept,
                          "return function() local ok, e = pcall(function() return " + call + " end) return e end"),
                  "user error (" + message + ")");
        // The returned message was compared above; this covers the lines the failed call printed,
        // which the script never sees.
        EXPECT_FALSE(console.contains("abc123"));
    }
}

}  // namespace
}  // namespace brimvane
