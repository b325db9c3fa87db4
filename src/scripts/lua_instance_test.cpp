/*
 * Tests that turn a script chunk into a LuaInstance and run it against pairs and page text. The
 * fixture opens a new Lua state with its libraries, loads the chunk and sets the instance up; a
 * run then gives either a list of optional texts or a ScriptFailure. Besides results, the tests
 * watch the console lines caught while a ConsoleCapture lives and the Lua stack, whose height must
 * be back at 1, the stored handler, after a run. Many run one instance twice, because leftovers of
 * the first run would show in the second.
 */
#include "scripts/lua_instance.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/console.h"
#include "support/script_test_fixture.h"

namespace brimvane {
namespace {

const std::string kPath = "scripts/test.lua";

class Instance : public scripttest::ScriptFixture {
protected:
    // Load and setup failures come back as the variant's ScriptFailure, so tests of broken chunks
    // can inspect them.
    std::variant<LuaInstance, ScriptFailure> make(const std::string& script) {
        lua::LuaState state = lua::newState();
        lua::openLibs(state);
        return setupLuaInstance(context(), kPath, loadLuaChunk(context(), std::move(state), script));
    }
    LuaInstance ready(const std::string& script) {
        auto made = make(script);
        // ADD_FAILURE records the message but does not stop; the std::get below then throws on the
        // wrong alternative and ends the test. The order keeps the script's own error in the
        // report.
        if (auto* failure = std::get_if<ScriptFailure>(&made)) ADD_FAILURE() << failure->message;
        return std::get<LuaInstance>(std::move(made));
    }
    RunResult runOn(LuaInstance& instance, const brimvane::Params& pairs = {}, const std::string& page = "") {
        return runLuaCode(context(), kPath, pairs, page, instance);
    }
    // Both accessors return references into the RunResult. Used on a temporary they hold only to
    // the end of that full expression, so a test that needs the value longer copies it or names
    // the result first.
    static const ScriptFailure& failure(const RunResult& r) { return std::get<ScriptFailure>(r); }
    static const std::vector<ScriptValue>& values(const RunResult& r) { return std::get<std::vector<ScriptValue>>(r); }
};

TEST_F(Instance, SyntaxErrorIsALoadFailureWithoutTraceback) {
    ConsoleCapture console;
    auto made = make("return function(t) return t.text");
    const auto& failure = std::get<ScriptFailure>(made);
    // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test. The
    // 3 is Lua's LUA_ERRSYNTAX status.
    EXPECT_EQ(failure.message.rfind("error 3 loading code (scripts/test.lua):\n[string ", 0), 0u) << failure.message;
    EXPECT_NE(failure.message.find("'end' expected"), std::string::npos);
    EXPECT_EQ(failure.traceback, "");
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "luaload error!");
    EXPECT_EQ(lines[1], "luaload error, top = 2");
    // The console line carries the message without its header: everything after the first newline.
    EXPECT_EQ(lines[2], "luaload error: " + failure.message.substr(failure.message.find('\n') + 1));
}

TEST_F(Instance, ErrorWhileLoadingGivesMessageAndTraceback) {
    ConsoleCapture console;
    // This chunk compiles, so the failure comes from running it, which is why a traceback exists
    // here and not after a syntax error.
    auto made = make("local x = nil\nreturn x.field");
    const auto& failure = std::get<ScriptFailure>(made);
    EXPECT_EQ(failure.message.rfind("error running loading code (scripts/test.lua):\n", 0), 0u);
    EXPECT_NE(failure.message.find("attempt to index local 'x'"), std::string::npos);
    EXPECT_EQ(failure.traceback.rfind("\nstack traceback:", 0), 0u) << failure.traceback;
    EXPECT_TRUE(console.contains("lua error, top = 2"));
    EXPECT_TRUE(console.contains("traceback: " + failure.traceback));
}

TEST_F(Instance, ResultsAreBytesOfTextsAndNothingForOtherValues) {
    // Five results must give five entries: the number becomes "5", while nil, the table and the
    // boolean hold their places as empty values instead of shortening the list.
    LuaInstance instance = ready("return function(t) return 'a', 5, nil, {}, true end");
    EXPECT_EQ(values(runOn(instance)),
              (std::vector<ScriptValue>{"a", "5", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(lua::getTop(instance.state()), 1);
}

TEST_F(Instance, ArgumentTableHoldsThePairsAndThePageBytes) {
    LuaInstance instance = ready(
        "return function(t) local keys = {} for k in pairs(t) do keys[#keys + 1] = k end table.sort(keys)\n"
        "  return table.concat(keys, ','), t.a, t.text end");
    // The explicit length 6 matters: built from the literal alone, the string would end at the NUL
    // and hold just "x". The bytes 0xff and 0x80 are not valid UTF-8 and must still arrive
    // unchanged.
    std::string page("x\0y\xff\x80z", 6);
    // The later pair wins for a repeated key, so t.a is "3", and the page overrides a pair named
    // text, so "replaced" never shows. The script sorts the keys because pairs() has no fixed
    // order.
    auto result = values(runOn(instance, {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"text", "replaced"}}, page));
    EXPECT_EQ(result, (std::vector<ScriptValue>{"a,b,text", "3", page}));
}

TEST_F(Instance, ExtraValuesOfTheChunkAreRemovedWithAWarningOnTheFirstRun) {
    // The chunk leaves two values and the topmost is the handler. The first run warns and drops
    // 'first'; the second finds a single value, so the console still holds one line.
    LuaInstance instance = ready("return 'first', function() return 'second' end");
    ConsoleCapture console;
    EXPECT_EQ(values(runOn(instance)), (std::vector<ScriptValue>{"second"}));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Warning: Lua top is 2"}));
    EXPECT_EQ(values(runOn(instance)), (std::vector<ScriptValue>{"second"}));
    EXPECT_EQ(console.lines().size(), 1u);
}

TEST_F(Instance, ChunkReturningNothingKeepsItsHandlerAndStoresIt) {
    LuaInstance instance = ready("x = 1");
    EXPECT_EQ(lua::getTop(instance.state()), 1);
    // The stored handler hands its argument (the table) back: no text.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(values(runOn(instance)), (std::vector<ScriptValue>{std::nullopt}));
}

TEST_F(Instance, RunErrorsGiveMessageAndTracebackAndLeaveTheInstanceUsable) {
    // n is an upvalue that survives between runs, so three runs of one instance take the three
    // branches: a string error, a table error, then 'ok'.
    LuaInstance instance = ready(
        "local n = 0\n"
        "return function(t) n = n + 1\n"
        "  if n == 1 then error('boom') elseif n == 2 then error({}) end\n"
        "  return 'ok' end");
    ConsoleCapture console;
    auto first = runOn(instance);
    // Lua names a chunk loaded from text by its first line, and the 3 counts lines inside the
    // script, where the error call stands.
    EXPECT_EQ(failure(first).message, "error running code (scripts/test.lua):\n[string \"local n = 0...\"]:3: boom");
    EXPECT_EQ(failure(first).traceback.rfind("\nstack traceback:", 0), 0u);
    EXPECT_EQ(console.lines()[0], "lua-call error!");
    EXPECT_EQ(console.lines()[1], "lua-call error, top = 2");
    EXPECT_EQ(console.lines()[3], "call-traceback: " + failure(first).traceback);
    EXPECT_EQ(failure(runOn(instance)).message, "error running code (scripts/test.lua):\n");  // a table as error value
    EXPECT_EQ(values(runOn(instance)), (std::vector<ScriptValue>{"ok"}));
    // A value left behind by either failed run would have raised the stack and triggered this
    // warning on the next run.
    EXPECT_FALSE(console.contains("Warning: Lua top is"));
}

TEST_F(Instance, StoredValueThatIsNotCallableFailsTheRun) {
    // Setup accepts the number; the error appears only when a run tries to call it.
    LuaInstance instance = ready("return 42");
    EXPECT_NE(failure(runOn(instance)).message.find("attempt to call a number value"), std::string::npos);
}

TEST_F(Instance, DebugPrintWritesALuaLogLine) {
    // A number passes as a string by Lua's usual conversion, while a table is refused. The
    // function is called through pcall, so Lua knows no name for it and writes '?'.
    LuaInstance instance = ready(
        "return function(t) brimvane_debug_print('hello') brimvane_debug_print(12)\n"
        "  local ok, e = pcall(brimvane_debug_print, {}) return e end");
    EXPECT_EQ(values(runOn(instance)),
              (std::vector<ScriptValue>{"bad argument #1 to '?' (string expected, got table)"}));
    std::string log = logFile(kLuaLog);
    EXPECT_NE(log.find("ms] brimvane_debug_print: hello\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ms] brimvane_debug_print: 12\n"), std::string::npos);
    EXPECT_NE(log.find("ms] run_lua_code:scripts/test.lua [Nothing, param length 0, no text]\n"), std::string::npos);
}

TEST_F(Instance, RunLogLineShowsPathAndLengths) {
    LuaInstance instance = ready("return function(t) return '' end");
    // The lengths are taken from the pairs, not from the page argument: "[]" gives 2 and "abc"
    // gives 3 although the page here is empty.
    runOn(instance, {{"path", "/main.php"}, {"raw_input_params", "[]"}, {"text", "abc"}});
    EXPECT_NE(logFile(kLuaLog).find("ms] run_lua_code:scripts/test.lua [Just \"/main.php\", param length 2, text "
                                    "length 3]\n"),
              std::string::npos);
}

// After a run that grew the heap by a megabyte or more the host collects
// garbage; a finalizer that raises there is reported, the run keeps its
// results and the instance stays usable, and closing it runs the remaining
// finalizers without ending the process either.
TEST_F(Instance, FinalizerErrorsAfterALargeRunAreReportedAndTheRunKeepsItsResults) {
    // About 3000 strings of 1000 bytes make some three megabytes, well over the threshold.
    // Appending i keeps them distinct; equal strings would be interned as one.
    const std::string grow = "  local big = {} for i = 1, 3000 do big[i] = string.rep('x', 1000) .. i end\n";
    // In the proxy case u is garbage once the run returns, while the global keep shares its
    // metatable and lives on, leaving a finalizer for the next run or for close. The second case
    // clears its global, so its body takes effect once.
    const struct {
        const char* name;
        const char* finalizer;
    } cases[] = {
        {"a proxy's finalizer",
         "  local u = newproxy(true) getmetatable(u).__gc = function() error('boom in finalizer') end\n"
         "  keep = newproxy(u)\n"},
        {"the shared finalizer of host functions",
         "  if brimvane_debug_print then\n"
         "    getmetatable(brimvane_debug_print).__gc = function() error('boom in finalizer') end\n"
         "    brimvane_debug_print = nil\n"
         "  end\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LuaInstance instance = ready("return function(t)\n" + grow + c.finalizer + "  return t.text\nend");
        for (int i = 0; i < 2; ++i) {
            ConsoleCapture console;
            EXPECT_EQ(values(runOn(instance, {}, "page")), (std::vector<ScriptValue>{"page"}));
            EXPECT_EQ(lua::getTop(instance.state()), 1);
            // The second pass checks only that results and stack height are still right; the
            // finalizer report is required of the first.
            if (i > 0) continue;
            auto lines = console.lines();
            auto message = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("lua finalizer error: ", 0) == 0;
            });
            ASSERT_NE(message, lines.end()) << testing::PrintToString(lines);
            EXPECT_NE(message->find("boom in finalizer"), std::string::npos) << *message;
            EXPECT_TRUE(console.contains("lua finalizer error!"));
            EXPECT_TRUE(console.contains("finalizer-traceback: \nstack traceback:"));
        }
        instance.close();
    }
}

TEST_F(Instance, HostileScriptsCannotCrashTheHost) {
    // A metatable on the globals that raises on every lookup and assignment,
    // a deep table, a cyclic table and a huge list of results.
    LuaInstance instance = ready(
        "local function deep(n) local t = {} for i = 1, n do t = {t} end return t end\n"
        "local f = function(t)\n"
        "  local cyclic = {} cyclic.self = cyclic\n"
        "  return deep(100000), cyclic, unpack(deep(1), 1, 5000)\n"
        "end\n"
        "setmetatable(_G, {__index = function() error('no globals') end,\n"
        "                  __newindex = function() error('no new globals') end})\n"
        "return f");
    for (int i = 0; i < 2; ++i) {
        auto result = runOn(instance, {{"a", "1"}});
        ASSERT_TRUE(std::holds_alternative<std::vector<ScriptValue>>(result));
        // One deep table, one cyclic table and 5000 values from unpack, which expands fully as the
        // last expression: 5002. Past index 1 those values are nil and still count.
        EXPECT_EQ(values(result).size(), 5002u);
        EXPECT_EQ(lua::getTop(instance.state()), 1);
    }
}

TEST_F(Instance, ErrorUnderGlobalsThatRefuseAssignmentsIsStillAFailure) {
    // The handler's own assignment raises: Lua reports an error in the handler.
    LuaInstance instance = ready(
        "setmetatable(_G, {__newindex = function() error('refused') end})\n"
        "return function(t) error('boom') end");
    ConsoleCapture console;
    for (int i = 0; i < 2; ++i) {
        auto result = runOn(instance);
        ASSERT_TRUE(std::holds_alternative<ScriptFailure>(result));
        // Only the header is compared, since the text after it need not be 'boom' when the handler
        // itself fails.
        EXPECT_EQ(failure(result).message.rfind("error running code (scripts/test.lua):\n", 0), 0u);
        EXPECT_EQ(lua::getTop(instance.state()), 1);
    }
}

}  // namespace
}  // namespace brimvane
