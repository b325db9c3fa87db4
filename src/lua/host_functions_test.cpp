/*
 * Runs small Lua scripts against host functions and checks what the script sees, what the host
 * side recorded and how often function objects were released. The tests put functions into an
 * interpreter, mostly as globals, then evaluate chunks whose results come back as a list of texts.
 * Captured variables show whether a body ran and with what, and a shared counter shows when the
 * function behind a value was destroyed. Some tests close the interpreter themselves, because that
 * is the last point at which a function can be released.
 */
#include "lua/host_functions.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/failures.h"
#include "core/value_text.h"
#include "support/lua_test_helpers.h"

namespace brimvane::lua {
namespace {

using test_helpers::ChunkOutcome;
using test_helpers::evaluate;
using test_helpers::openedState;
using test_helpers::ReleaseToken;
using test_helpers::runChunk;
using Values = std::vector<std::string>;

// The counter sits behind a shared pointer, so a test can still read it after closing state_.
class HostFunctionsTest : public ::testing::Test {
protected:
    HostFunctionsTest() : state_(openedState()) {}

    // A host function that counts its releases.
    RawHostFunction tracked(RawHostFunction body) {
        // std::function copies its target, so the token is held by shared pointer: copies of the
        // wrapper share one token, which dies once, with the last of them.
        auto token = std::make_shared<ReleaseToken>(releases_);
        return [token, body = std::move(body)](lua_State* L) { return body(L); };
    }
    static int32_t returnsNothing(lua_State*) { return 0; }

    LuaState state_;
    std::shared_ptr<int> releases_ = std::make_shared<int>(0);
};

// A missing argument differs from nil: join('a') leaves one value on the stack, so index 2 is past
// the top and is reported as "no value".
TEST_F(HostFunctionsTest, TypedArgumentsAreCheckedInOrderAndExtrasIgnored) {
    int runs = 0;
    registerHostFunction(state_, "join", [&runs](std::string a, std::string b) {
        ++runs;
        return a + "+" + b;
    });
    registerHostFunction(state_, "twice", [](int32_t n) { return n * 2; });
    struct Case {
        const char* call;
        Values result;
    };
    // The NUL row passes its length of 4 (a, NUL, +, 0xFF) because a std::string built from the
    // bare literal would end at the NUL. In join({}, {}) both arguments are wrong, but reading
    // stops at the first, so only #1 is named.
    const Case cases[] = {
        {"return join('a', 'b')", {"a+b"}},
        {"return join('a', 5)", {"a+5"}},
        {"return join('a', 'b', {})", {"a+b"}},
        {"return join('a\\0', '\\255')", {std::string("a\0+\xFF", 4)}},
        {"return select(2, pcall(join, 'a'))", {"bad argument #2 to '?' (string expected, got no value)"}},
        {"return select(2, pcall(join, nil, 'b'))", {"bad argument #1 to '?' (string expected, got nil)"}},
        {"return select(2, pcall(join, {}, {}))", {"bad argument #1 to '?' (string expected, got table)"}},
        {"return select(2, pcall(join, 'a', true))", {"bad argument #2 to '?' (string expected, got boolean)"}},
        {"return select(2, pcall(join, 'a', join))", {"bad argument #2 to '?' (string expected, got userdata)"}},
        {"return twice('21')", {"42"}},
        {"return select(2, pcall(twice, 'abc'))", {"bad argument #1 to '?' (number expected, got string)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(evaluate(state_, c.call), c.result) << c.call;
    // The first four rows are the ones that reach join's body; twice does not touch the counter.
    EXPECT_EQ(runs, 4);  // never for a call with a wrong argument
    EXPECT_EQ(getTop(state_), 0);
}

TEST_F(HostFunctionsTest, NothingResultReturnsExactlyOneNil) {
    std::string seen;
    registerHostFunction(state_, "note", [&seen](const std::string& text) { seen = text; });
    registerHostFunction(state_, "unit", []() { return Unit{}; });
    // select('#') tells one nil from no result at all. tostring raises when it gets no argument,
    // so the second half needs the nil to be there too.
    EXPECT_EQ(evaluate(state_, "local n = select('#', note('x')) return n, tostring(note('y'))"),
              (Values{"1", "nil"}));
    EXPECT_EQ(seen, "y");
    EXPECT_EQ(evaluate(state_, "return select('#', unit()), type(unit())"), (Values{"1", "nil"}));
}

TEST_F(HostFunctionsTest, HostFailureReachesTheScriptAsItsTextAlone) {
    // The typed function's exception is caught inside importFunction, the raw one's in
    // hostmethod__call. Both end in pushCurrentFailure, and lua_error adds no position to the
    // text.
    registerHostFunction(state_, "refuse", [](std::string why) -> std::string { throw brimvane::UserError(why); });
    pushHostFunction(state_, "raw_refuse", [](lua_State*) -> int32_t { throw std::runtime_error("raw failure"); });
    setGlobal(state_, "raw_refuse");
    EXPECT_EQ(evaluate(state_, "return pcall(refuse, 'nope')"), (Values{"<boolean>", "user error (nope)"}));
    EXPECT_EQ(evaluate(state_, "return select(2, pcall(raw_refuse))"), Values{"raw failure"});

    ChunkOutcome uncaught = runChunk(state_, "refuse('uncaught')");
    // Status 2 is LUA_ERRRUN: without a pcall in the script, the error ends the chunk.
    EXPECT_EQ(uncaught.status, 2);
    EXPECT_EQ(uncaught.values, Values{"user error (uncaught)"});
}

TEST_F(HostFunctionsTest, RawFunctionsReturnWhatTheyPushAndRaiseWhatTheyPush) {
    pushHostFunction(state_, "pair", [](lua_State* L) {
        pushString(L, "first:" + toString(L, 1));
        // With 'x' and 'y' passed, the new string is the third value, so getTop gives 3. The
        // arguments may stay below, since Lua takes just the top two as results.
        pushInteger(L, getTop(L));
        return 2;
    });
    setGlobal(state_, "pair");
    pushHostFunction(state_, "raise_table", [](lua_State* L) {
        newTable(L);
        pushString(L, "payload");
        setField(L, -2, "field");
        // setField has popped the payload, so the table is on top and becomes the error value as
        // it is.
        return -1;
    });
    setGlobal(state_, "raise_table");
    pushHostFunction(state_, "overclaims", [](lua_State*) { return 3; });
    setGlobal(state_, "overclaims");

    EXPECT_EQ(evaluate(state_, "return pair('x', 'y')"), (Values{"first:x", "3"}));
    EXPECT_EQ(evaluate(state_, "local ok, e = pcall(raise_table) return type(e), e.field"),
              (Values{"table", "payload"}));
    // Once the called value is removed the stack is empty, so a claim of 3 results against 0
    // values becomes an error before the count reaches Lua.
    EXPECT_EQ(evaluate(state_, "return select(2, pcall(overclaims))"),
              Values{"host function returned 3 results but left 0"});
}

TEST_F(HostFunctionsTest, HostFunctionsMayCallBackIntoLua) {
    pushHostFunction(state_, "call_back", [](lua_State* L) {
        pushValue(L, 1);
        // One value is left either way: the result, adjusted to one, or the error value.
        int status = pcall(L, 0, 1, 0);
        pushString(L, status == 0 ? "ok:" + toString(L, -1) : "caught:" + toString(L, -1));
        return 1;
    });
    setGlobal(state_, "call_back");
    EXPECT_EQ(evaluate(state_, "return call_back(function() return 'inner' end),"
                               " call_back(function() error('inner failure', 0) end)"),
              (Values{"ok:inner", "caught:inner failure"}));
    // Inside a coroutine, L is that coroutine's own thread. The allocator and its user data belong
    // to the whole interpreter, so stateExtras still finds the same records.
    EXPECT_EQ(evaluate(state_, "local co = coroutine.create(function() return call_back(function()"
                               " return 'in coroutine' end) end) return select(2, coroutine.resume(co))"),
              Values{"ok:in coroutine"});
}

TEST_F(HostFunctionsTest, AllHostFunctionsShareOneMetatable) {
    pushHostFunction(state_, "a", &returnsNothing);
    setGlobal(state_, "a");
    pushImportedFunction(state_, "b", []() { return std::string("b"); });
    setGlobal(state_, "b");
    EXPECT_EQ(evaluate(state_, "local m = getmetatable(a) return type(a), tostring(m == getmetatable(b)),"
                               " type(m.__call), type(m.__gc), b()"),
              (Values{"userdata", "true", "function", "function", "b"}));
    getField(state_, registryIndex, kHostFunctionMetatable);
    getGlobal(state_, "a");
    ASSERT_NE(lua_getmetatable(state_, -1), 0);
    // From the top down the stack holds the metatable of a, the value itself and the registry
    // entry at -3. Raw equality compares identity and ignores any __eq.
    EXPECT_NE(lua_rawequal(state_, -1, -3), 0);
}

TEST_F(HostFunctionsTest, RegisteringReplacesAnExistingGlobal) {
    ASSERT_EQ(evaluate(state_, "version = 'old' return version"), Values{"old"});
    registerHostFunction(state_, "version", []() { return std::string("new"); });
    EXPECT_EQ(evaluate(state_, "return version()"), Values{"new"});
}

TEST_F(HostFunctionsTest, SpoofedMetatableFieldsGiveErrorsNotCrashes) {
    pushHostFunction(state_, "f", tracked([](lua_State* L) {
        pushString(L, "real");
        return 1;
    }));
    setGlobal(state_, "f");
    const std::string notHost = "attempt to call a value that is not a live host function";
    ASSERT_EQ(evaluate(state_, "mt = getmetatable(f) return f()"), Values{"real"});
    // Rows that alter a lasting metatable undo it: all numbers share one, and the temporary file
    // needs its own back for h:close(). newproxy() has size 0 and fails the size test. A file
    // handle holds one pointer, as large as the id on 64-bit platforms, so there the record lookup
    // has to reject it.
    const char* spoofs[] = {
        "return select(2, pcall(mt.__call))",
        "return select(2, pcall(mt.__call, 1))",
        "return select(2, pcall(mt.__call, {}))",
        "return select(2, pcall(mt.__call, io.stdout))",
        "return select(2, pcall(mt.__call, newproxy()))",
        "local p = newproxy() debug.setmetatable(p, mt) return select(2, pcall(p))",
        "local h = io.tmpfile() debug.setmetatable(h, mt) local r = select(2, pcall(h))"
        " debug.setmetatable(h, getmetatable(io.stdout)) h:close() return r",
        "debug.setmetatable(7, mt) local r = select(2, pcall(function() return (7)() end))"
        " debug.setmetatable(7, nil) return r",
    };
    for (const char* spoof : spoofs) EXPECT_EQ(evaluate(state_, spoof), Values{notHost}) << spoof;

    const char* harmlessReleases[] = {
        "mt.__gc(1) mt.__gc() mt.__gc({}) mt.__gc(io.stdout) mt.__gc(newproxy()) return 'ok'",
    };
    for (const char* release : harmlessReleases) EXPECT_EQ(evaluate(state_, release), Values{"ok"});
    EXPECT_EQ(*releases_, 0);
    EXPECT_EQ(evaluate(state_, "return f()"), Values{"real"});

    // Releasing by hand works once; the value is dead afterwards.
    EXPECT_EQ(evaluate(state_, "mt.__gc(f) mt.__gc(f) return select(2, pcall(f))"), Values{notHost});
    // The first __gc took the record out and the second found none. Closing finalizes f again,
    // which must leave the count at 1.
    EXPECT_EQ(*releases_, 1);
    state_.close();
    EXPECT_EQ(*releases_, 1);
}

TEST_F(HostFunctionsTest, AScriptCannotBreakTheRegistryEntry) {
    // The 5 is not a table, so the next push builds a fresh metatable and stores it over this
    // entry.
    ASSERT_EQ(evaluate(state_, "debug.getregistry().HostImportedFunction = 5 return 'ok'"), Values{"ok"});
    pushHostFunction(state_, "g", [](lua_State* L) {
        pushString(L, "works");
        return 1;
    });
    setGlobal(state_, "g");
    EXPECT_EQ(evaluate(state_, "return g()"), Values{"works"});
}

TEST_F(HostFunctionsTest, ClosingReleasesEveryHostFunctionOnce) {
    for (const char* name : {"one", "two", "three"}) {
        pushHostFunction(state_, name, tracked(&returnsNothing));
        setGlobal(state_, name);
    }
    // Lua 5.1 frees a finalized userdata in the cycle after its finalizer ran, hence two
    // collections.
    ASSERT_EQ(evaluate(state_, "one = nil collectgarbage() collectgarbage() return 'ok'"), Values{"ok"});
    EXPECT_EQ(*releases_, 1);
    // A script that takes the finalizer away while a value is collected.
    ASSERT_EQ(evaluate(state_, "local mt = getmetatable(two) local gc = mt.__gc mt.__gc = nil two = nil"
                               " collectgarbage() collectgarbage() mt.__gc = gc return 'ok'"),
              Values{"ok"});
    // Without a __gc at that moment the userdata vanishes unannounced, and the record for two
    // stays in the extras.
    EXPECT_EQ(*releases_, 1);
    state_.close();
    // lua_close finalizes three, then resetting the extras releases two: 1 + 1 + 1 = 3.
    EXPECT_EQ(*releases_, 3);
}

TEST_F(HostFunctionsTest, CallbackCollectedDuringItsOwnCallFinishesAndIsReleasedOnce) {
    ASSERT_EQ(evaluate(state_, "collect = function() collectgarbage() collectgarbage() end return 'ok'"),
              Values{"ok"});
    auto inner = std::make_shared<std::string>("still alive");
    pushHostFunction(state_, "make", [this, inner](lua_State* L) {
        pushHostFunction(L, "callback", tracked([inner](lua_State* L) {
            getGlobal(L, "collect");
            if (pcall(L, 0, 0, 0) != 0) return -1;
            pushString(L, *inner);  // the function object must still be alive here
            return 1;
        }));
        return 1;
    });
    setGlobal(state_, "make");
    // The callback is reachable just as the called value, which runHostFunction removes before
    // running it. The collection therefore finalizes it in the middle of its own call, and the
    // shared pointer copied beforehand keeps the function and its captured text alive until the
    // call returns.
    EXPECT_EQ(evaluate(state_, "return make()()"), Values{"still alive"});
    EXPECT_EQ(*releases_, 1);
    EXPECT_EQ(evaluate(state_, "collect() return 'again'"), Values{"again"});
    EXPECT_EQ(*releases_, 1);
}

TEST_F(HostFunctionsTest, HostFunctionsNeedAStateMadeByThisBinding) {
    // luaL_newstate installs the library's own allocator, so stateExtras does not recognise this
    // state.
    lua_State* foreign = luaL_newstate();
    EXPECT_THROW(pushHostFunction(foreign, "x", &returnsNothing), brimvane::InternalError);
    lua_close(foreign);
}

}  // namespace
}  // namespace brimvane::lua
