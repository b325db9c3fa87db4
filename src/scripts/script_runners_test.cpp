/*
 * Runs small Lua scripts through the five runners and checks what the scripts receive, which
 * return values are accepted and how long an instance lives. Each test writes its script file
 * first, except the one about an unreadable file, and then calls a runner with a context whose
 * state is readable or not. Instance lifetime is observed through a counter script, the session's
 * script cache and the timing log. Tests that reach into a cached instance take its slot's lock
 * first, as the runners do.
 */
#include "scripts/script_runners.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "game/state_chat_files.h"
#include "scripts/fast_gsub.h"
#include "scripts/script_cache.h"
#include "support/script_test_fixture.h"

namespace brimvane {
namespace {

// The two addresses differ in path and query, so a runner that mixed up the requested and the
// retrieved one would show in the results.
const brimvane::Uri kRequested = brimvane::mkuri("/inv.php?which=2");
const brimvane::Uri kRetrieved = brimvane::mkuri("http://127.0.0.1:1/inventory.php?which=3");

// Lists an argument table as "name=value;" in name order.
const std::string kListed =
    "local function listed(t) local keys = {} for k in pairs(t) do keys[#keys + 1] = k end table.sort(keys)\n"
    "  local out = '' for _, k in ipairs(keys) do out = out .. k .. '=' .. t[k] .. ';' end return out end\n";

// The count lives in a local outside the returned function, so it belongs to the instance: "1"
// means a new instance, a higher number means a reused one.
const std::string kCounter = "local n = 0\nreturn function(t) n = n + 1 return tostring(n) end";

// The C function that string.gsub is in the interpreter, or nullptr.
lua_CFunction stringGsub(lua_State* L) {
    // Two values are pushed, the string table and its gsub field, and both are popped below to
    // leave the stack balanced.
    lua::getGlobal(L, "string");
    lua::getField(L, -1, "gsub");
    lua_CFunction gsub = lua_tocfunction(L, -1);
    lua::pop(L, 2);
    return gsub;
}

// Shared helpers that flatten a result to one string, so that a page and a failure can be compared
// with the same EXPECT_EQ.
class Runners : public scripttest::ScriptFixture {
protected:
    LuaScripts scripts_;
    std::string page(const ScriptResult<std::string>& r) {
        // The "<failure ...>" wrapping keeps a failure message apart from a page that happens to
        // hold the same words.
        if (auto* failure = std::get_if<ScriptFailure>(&r)) return "<failure " + failure->message + ">";
        return std::get<std::string>(r);
    }
    // Passing false gives a context whose state cannot be read, which sends the run down the fresh
    // road.
    std::string processRun(bool stateValid = true) {
        return page(scripts_.runProcessPageScript(context(stateValid), kRequested, kRetrieved, "p", {}));
    }
};

TEST_F(Runners, ArgumentTablesOfInterceptAndOfThePageScripts) {
    // The keys are sorted by kListed because pairs() has no fixed order. The second value, '/u',
    // is there just to satisfy the intercept result check.
    writeScript(kInterceptScript, kListed + "return function(t) return listed(t), '/u' end");
    auto intercepted = scripts_.runInterceptScript(context(), kRequested, {{"which", "2"}, {"f", "a\"b"}}, "POST");
    // The list also shows a text entry, which the argument builders do not add; it comes from the
    // separate text parameter of the run. The quote in a"b appears escaped inside
    // raw_input_params.
    EXPECT_EQ(std::get<InterceptedPage>(intercepted).page,
              "raw_input_params=[(\"which\",\"2\"),(\"f\",\"a\\\"b\")];request_type=POST;requestpath=/inv.php;"
              "requestquery=?which=2;text=;");
    writeScript(kPrinterScript, kListed + "return function(t) return listed(t) end");
    auto printed = scripts_.runPrinterScript(context(), brimvane::mkuri("/main.php"), kRetrieved, "<b>page</b>", {});
    EXPECT_EQ(page(printed),
              "path=/inventory.php;query=?which=3;raw_input_params=[];requestpath=/main.php;requestquery=;"
              "text=<b>page</b>;");
}

TEST_F(Runners, ScriptsGetTheFastGsub) {
    // The parentheses around the gsub call cut its two results to one; without them the
    // replacement count would be a second value and the result check would fail.
    writeScript(kProcessPageScript, "return function(t) return (t.text:gsub('p', 'q')) end");
    EXPECT_EQ(processRun(), "q");
    // The key must equal the one the runner used, path and level both; another key would not lead
    // to the instance that just ran.
    auto slot = scriptCacheSlot(session_.data(), {kProcessPageScript, static_cast<int>(RunLevel::Process)});
    std::lock_guard<std::mutex> lock(slot->mutex);
    ASSERT_TRUE(slot->instance);
    lua::LuaState library = lua::newState();
    lua::openLibs(library);
    lua::LuaState fast = lua::newState();
    lua::openLibs(fast);
    installFastGsub(fast);
    // The first check shows that installing changes the function at all, without which the second
    // would prove nothing. C function addresses can be compared across interpreters of one
    // process.
    EXPECT_NE(stringGsub(fast), stringGsub(library));
    EXPECT_EQ(stringGsub(slot->instance->state()), stringGsub(fast));
}

// Each script body goes through all five runners, since intercept wants two values and the others
// one: what is right for one group is a failure for the other.
TEST_F(Runners, EachRunnerChecksWhatItsScriptReturned) {
    struct Case {
        const char* script;  // the body of the returned function
        std::string intercept, process, automate, printer, chat;
    };
    auto failed = [](const std::string& kind, const std::string& values) {
        return "<failure Lua " + kind + " call error, return values = " + values + ">";
    };
    // In the first case the page runners get the text "p" and return "px", while intercept gets an
    // empty text and returns a lone "x". Later cases cover no values, a number as URI, a text that
    // is no URI, and tables, which show as Nothing.
    const std::vector<Case> cases = {
        {"return t.text .. 'x'", failed("intercept", "[Just \"x\"]"), "px", "px", "px", "px"},
        {"return", failed("intercept", "[]"), failed("process", "[]"), failed("automate", "[]"),
         failed("printer", "[]"), failed("chat", "[]")},
        {"return 'page', 5", "page @ 5", failed("process", "[Just \"page\",Just \"5\"]"),
         failed("automate", "[Just \"page\",Just \"5\"]"), failed("printer", "[Just \"page\",Just \"5\"]"),
         failed("chat", "[Just \"page\",Just \"5\"]")},
        {"return 'page', 'not a uri'", failed("intercept", "[Just \"page\",Just \"not a uri\"]"),
         failed("process", "[Just \"page\",Just \"not a uri\"]"), failed("automate", "[Just \"page\",Just \"not a uri\"]"),
         failed("printer", "[Just \"page\",Just \"not a uri\"]"), failed("chat", "[Just \"page\",Just \"not a uri\"]")},
        {"return {}, '/x'", failed("intercept", "[Nothing,Just \"/x\"]"), failed("process", "[Nothing,Just \"/x\"]"),
         failed("automate", "[Nothing,Just \"/x\"]"), failed("printer", "[Nothing,Just \"/x\"]"),
         failed("chat", "[Nothing,Just \"/x\"]")},
        {"return {}", failed("intercept", "[Nothing]"), failed("process", "[Nothing]"),
         failed("automate", "[Nothing]"), failed("printer", "[Nothing]"), failed("chat", "[Nothing]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        for (const char* path : {kInterceptScript, kProcessPageScript, kAutomateScript, kPrinterScript, kChatScript})
            writeScript(path, std::string("return function(t) ") + c.script + " end");
        // The same paths are rewritten for every case, so without this the cached levels would go
        // on running the first case's code.
        clearScriptCache(session_.data());
        brimvane::RefType ref = context();
        auto intercepted = scripts_.runInterceptScript(ref, kRequested, {}, "GET");
        std::string interceptText;
        if (auto* failure = std::get_if<ScriptFailure>(&intercepted)) {
            interceptText = "<failure " + failure->message + ">";
            // The script itself raised nothing; only its return values were refused.
            EXPECT_EQ(failure->traceback, "");
        } else {
            const auto& p = std::get<InterceptedPage>(intercepted);
            interceptText = p.page + " @ " + p.url.text();
        }
        EXPECT_EQ(interceptText, c.intercept);
        EXPECT_EQ(page(scripts_.runProcessPageScript(ref, kRequested, kRetrieved, "p", {})), c.process);
        EXPECT_EQ(page(scripts_.runAutomateScript(ref, kRequested, kRetrieved, "p", {})), c.automate);
        EXPECT_EQ(page(scripts_.runPrinterScript(ref, kRequested, kRetrieved, "p", {})), c.printer);
        EXPECT_EQ(page(scripts_.runChatScript(ref, kRequested, kRetrieved, "p", {})), c.chat);
    }
}

TEST_F(Runners, CachedInstanceKeepsItsGlobalsUntilTheStateIsReloaded) {
    load();
    writeScript(kProcessPageScript, kCounter);
    EXPECT_EQ(processRun(), "1");
    EXPECT_EQ(processRun(), "2");
    writeScript(kProcessPageScript, "return function(t) return 'edited' end");
    EXPECT_EQ(processRun(), "3");  // the cached code stays
    setStatus(600, 11, 4);         // a new day: the state is loaded again
    load();
    // The reload dropped the old instance, so the file is read again and the edit made above
    // finally shows.
    EXPECT_EQ(processRun(), "edited");
    std::string timing = logFile(kTimingLog);
    // Cached instances are not closed by the runner, so no run here may log a close.
    EXPECT_EQ(timing.find("close lua"), std::string::npos);
    size_t setups = 0;
    // Stepping past each hit finds the next one. Four runs give two set-ups: the first three share
    // an instance, the fourth needs a new one.
    for (size_t at = 0; (at = timing.find("setup lua instance: scripts/process-page.lua|process (", at)) !=
                        std::string::npos;
         ++at)
        ++setups;
    EXPECT_EQ(setups, 2u);
}

TEST_F(Runners, EmptiedCacheLeavesAnInstanceToWhoeverStillHoldsIt) {
    writeScript(kProcessPageScript, kCounter);
    EXPECT_EQ(processRun(), "1");
    // What a run holds while it runs: the slot of its instance.
    auto held = scriptCacheSlot(session_.data(), {kProcessPageScript, static_cast<int>(RunLevel::Process)});
    clearScriptCache(session_.data());
    EXPECT_EQ(processRun(), "1");  // a new instance
    std::lock_guard<std::mutex> lock(held->mutex);
    ASSERT_TRUE(held->instance);
    // The old instance continues its own count from 1 to 2, so neither the clearing nor the new
    // instance's run has disturbed it.
    auto result = runLuaCode(context(), kProcessPageScript, {}, "", *held->instance);
    EXPECT_EQ(std::get<std::vector<ScriptValue>>(result), (std::vector<ScriptValue>{"2"}));
}

TEST_F(Runners, UnreadableStateRunsAFreshInstanceEveryTime) {
    writeScript(kProcessPageScript, kCounter);
    EXPECT_EQ(processRun(false), "1");
    EXPECT_EQ(processRun(false), "1");
    // The fresh road must not even leave an empty slot in the cache.
    EXPECT_TRUE(session_.data().luaCache.get().empty());
    std::string timing = logFile(kTimingLog);
    EXPECT_NE(timing.find("setup lua instance: scripts/process-page.lua|process"), std::string::npos);
    EXPECT_NE(timing.find("] close lua ("), std::string::npos);
}

TEST_F(Runners, ChatScriptIsReadAndRunFreshEveryTime) {
    writeScript(kChatScript, kCounter);
    // The context is readable here, so it is the level alone that keeps chat runs out of the
    // cache.
    auto chat = [&] { return page(scripts_.runChatScript(context(), kRequested, kRetrieved, "c", {})); };
    EXPECT_EQ(chat(), "1");
    EXPECT_EQ(chat(), "1");
    writeScript(kChatScript, "return function(t) return 'edited ' .. t.text end");
    EXPECT_EQ(chat(), "edited c");
    EXPECT_TRUE(session_.data().luaCache.get().empty());
}

TEST_F(Runners, FailedSetUpCachesNothingAndIsTriedAgain) {
    writeScript(kProcessPageScript, "return function(t)");
    ConsoleCapture console;
    // The missing "end" makes loading fail. Searching at position 0 only turns rfind into a prefix
    // test, leaving the rest of the error text open.
    EXPECT_EQ(processRun().rfind("<failure error 3 loading code (scripts/process-page.lua):", 0), 0u);
    writeScript(kProcessPageScript, kCounter);
    // "1" shows that the failure was not cached, and the "2" after it that the successful set-up
    // was.
    EXPECT_EQ(processRun(), "1");
    EXPECT_EQ(processRun(), "2");
}

TEST_F(Runners, ScriptFileThatCannotBeReadIsRaised) {
    ConsoleCapture console;
    // No script is written beforehand. The cached road is tried here and the fresh one below, as
    // both must let the exception through.
    EXPECT_THROW(scripts_.runAutomateScript(context(), kRequested, kRetrieved, "p", {}), std::runtime_error);
    EXPECT_TRUE(console.contains("log:setup lua: scripts/automate.lua exception: "));
    EXPECT_THROW(scripts_.runAutomateScript(context(false), kRequested, kRetrieved, "p", {}), std::runtime_error);
}

}  // namespace
}  // namespace brimvane
