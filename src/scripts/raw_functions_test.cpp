/*
 * Tests for host functions that work on the Lua stack directly behind the guard. Each test
 * registers or pushes a small body in a new interpreter, calls it from Lua code and compares the
 * results as text. Failing bodies are checked from both sides: the error value that the script
 * sees and the console line that the guard writes. They also check that the interpreter stays
 * usable and that registration does not go through a metatable on the globals.
 */
#include "scripts/raw_functions.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/failures.h"
#include "core/value_text.h"
#include "support/lua_test_helpers.h"

namespace brimvane {
namespace {

using lua::test_helpers::evaluate;
using lua::test_helpers::openedState;
using Values = std::vector<std::string>;

TEST(RawScriptFunctions, ResultsAreWhatTheBodyPushed) {
    lua::LuaState state = openedState();
    // Indices 1 and 2 count from the bottom, so the first push does not shift the second lookup.
    registerRawFunction(state, "swap", [](lua_State* L) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 1);
        return 2;
    });
    registerRawFunction(state, "none", [](lua_State*) { return 0; });
    EXPECT_EQ(evaluate(state, "return swap('a', 'b')"), (Values{"b", "a"}));
    // select('#') tells no result from a nil result, and the two arguments left on the stack must
    // not be returned.
    EXPECT_EQ(evaluate(state, "return select('#', none(1, 2))"), Values{"0"});
}

TEST(RawScriptFunctions, FailuresAreShownOnTheConsoleAndRaisedAsTheirText) {
    lua::LuaState state = openedState();
    registerRawFunction(state, "refuse", [](lua_State*) -> int32_t { throw brimvane::UserError("no page here"); });
    registerRawFunction(state, "broken", [](lua_State*) -> int32_t { throw brimvane::InternalError("bad record"); });
    // An int is not a std::exception, so this reaches the guard's catch-all and has no text of its
    // own.
    registerRawFunction(state, "odd", [](lua_State*) -> int32_t { throw 42; });
    struct Case {
        const char* call;
        std::string error;
        std::string consoleLine;
    };
    const Case cases[] = {
        {"refuse()", "user error (no page here)", "lua error in refuse: user error (no page here)"},
        {"broken()", "InternalError \"bad record\"", "lua error in broken: InternalError \"bad record\""},
        {"odd()", "unknown exception", "lua error in odd: unknown exception"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the earlier cases' lines out of the exact comparison
        // below.
        ConsoleCapture console;
        // pcall returns false and the error value; select(2, ...) leaves only the error.
        EXPECT_EQ(evaluate(state, std::string("return select(2, pcall(function() ") + c.call + " end))"),
                  Values{c.error})
            << c.call;
        EXPECT_EQ(console.lines(), Values{c.consoleLine});
    }
    // The failed calls left nothing behind, and the interpreter goes on.
    EXPECT_EQ(lua::getTop(state), 0);
    EXPECT_EQ(evaluate(state, "return 1 + 1"), Values{"2"});
}

TEST(RawScriptFunctions, UncaughtFailureEndsTheChunkWithItsText) {
    lua::LuaState state = openedState();
    registerRawFunction(state, "refuse", [](lua_State*) -> int32_t { throw brimvane::UserError("stop"); });
    ConsoleCapture console;
    auto outcome = lua::test_helpers::runChunk(state, "refuse() return 'not reached'");
    EXPECT_EQ(outcome.status, LUA_ERRRUN);
    EXPECT_EQ(outcome.values, Values{"user error (stop)"});
}

TEST(RawScriptFunctions, GuardedValueNeedNotBeAGlobal) {
    lua::LuaState state = openedState();
    // The guard's name and the global's name differ on purpose: the console line must say
    // "callback", not "holder".
    pushGuardedFunction(state, [](lua_State*) -> int32_t { throw std::runtime_error("late"); }, "callback");
    lua::setGlobal(state, "holder");
    ConsoleCapture console;
    EXPECT_EQ(evaluate(state, "return select(2, pcall(holder))"), Values{"late"});
    EXPECT_TRUE(console.contains("lua error in callback: late"));
}

TEST(RawScriptFunctions, RegisteringReplacesTheGlobalEvenBehindAMetatable) {
    lua::LuaState state = openedState();
    // Both hooks raise, so an ordinary assignment of a new global would fail. The raw write avoids
    // __newindex, and reading answer afterwards finds an existing key, so __index is not called.
    evaluate(state, "setmetatable(_G, {__newindex = function() error('no') end, __index = function() error('no') end})");
    registerRawFunction(state, "answer", [](lua_State* L) {
        lua_pushinteger(L, 2);
        return 1;
    });
    EXPECT_EQ(evaluate(state, "return answer()"), Values{"2"});
}

}  // namespace
}  // namespace brimvane
