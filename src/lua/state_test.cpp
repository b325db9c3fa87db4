/*
 * Drives the stack, global, table, collector and ownership wrappers against real interpreters.
 * Each test makes its own state, so nothing carries over between tests, but inside a test the
 * stack does: values left by one step set the indices and heights the next step expects. Scripts
 * build the awkward cases, such as metamethods and finalizers that raise, and the host side then
 * works on them through the wrappers. Stack heights are checked beside results because a stray or
 * missing value would shift every later relative index.
 */
#include "lua/state.h"

#include <map>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "core/failures.h"
#include "support/lua_test_helpers.h"

namespace brimvane::lua {
namespace {

using test_helpers::ChunkOutcome;
using test_helpers::evaluate;
using test_helpers::openedState;
using test_helpers::runChunk;

TEST(LuaStateTest, SyntaxErrorGivesStatusThreeAndOneMessage) {
    LuaState state = openedState();
    EXPECT_EQ(loadString(state, "x = = 1"), 3);
    ASSERT_EQ(getTop(state), 1);
    EXPECT_EQ(luaType(state, -1), LUATYPE::TSTRING);
    EXPECT_EQ(toString(state, -1).rfind("[string \"x = = 1\"]:1:", 0), 0u) << toString(state, -1);

    // The message of the failed load is still on the stack, so the compiled function becomes the
    // second value.
    EXPECT_EQ(loadString(state, "return 1"), 0);
    EXPECT_EQ(getTop(state), 2);
    EXPECT_EQ(luaType(state, -1), LUATYPE::TFUNCTION);
}

TEST(LuaStateTest, ProtectedCallKeepsAllOrExactlyTheAskedResults) {
    LuaState state = openedState();
    ASSERT_EQ(loadString(state, "return 'a', 'b'"), 0);
    ASSERT_EQ(pcall(state, 0, multret, 0), 0);
    ASSERT_EQ(getTop(state), 2);
    EXPECT_EQ(toString(state, 1), "a");
    EXPECT_EQ(toString(state, 2), "b");
    pop(state, 2);

    // The same chunk with one result asked for: 'b' is dropped and only 'a' stays.
    ASSERT_EQ(loadString(state, "return 'a', 'b'"), 0);
    ASSERT_EQ(pcall(state, 0, 1, 0), 0);
    ASSERT_EQ(getTop(state), 1);
    EXPECT_EQ(toString(state, 1), "a");
    pop(state, 1);

    // A chunk that returns nothing is padded with nil up to the one result asked for.
    ASSERT_EQ(loadString(state, "return"), 0);
    ASSERT_EQ(pcall(state, 0, 1, 0), 0);
    ASSERT_EQ(getTop(state), 1);
    EXPECT_TRUE(isNil(state, 1));
}

TEST(LuaStateTest, ProtectedCallPassesArgumentsAndReportsErrorsThroughTheHandler) {
    LuaState state = openedState();
    ASSERT_EQ(loadString(state, "return function(e) return 'handled: ' .. e end"), 0);
    ASSERT_EQ(pcall(state, 0, 1, 0), 0);  // handler at index 1
    // The handler stays at index 1, below the function (2) and its arguments (3 and 4). Level 0
    // makes error leave out the position prefix, so the handler gets exactly "42", the numbers 4
    // and 2 joined as text.
    ASSERT_EQ(loadString(state, "local a, b = ... ; error(a .. b, 0)"), 0);
    pushInteger(state, 4);
    pushInteger(state, 2);
    EXPECT_EQ(pcall(state, 2, multret, 1), 2);
    // pcall removed the function and both arguments; the handler and its result remain.
    ASSERT_EQ(getTop(state), 2);
    EXPECT_EQ(toString(state, -1), "handled: 42");
}

TEST(LuaStateTest, GlobalsAreReadAndWrittenWithoutTheScriptsMetamethods) {
    LuaState state = openedState();
    // A "strict" globals table whose metamethods raise: host access must not run them.
    ASSERT_EQ(evaluate(state, "setmetatable(_G, {__index = function() error('no such global') end,"
                              " __newindex = function() error('read-only') end}) return 'ok'"),
              std::vector<std::string>{"ok"});
    // A lookup that honoured __index would raise here, outside any protected call; the raw read
    // gives nil.
    getGlobal(state, "never_set");
    EXPECT_TRUE(isNil(state, -1));
    pop(state, 1);

    pushString(state, "value");
    setGlobal(state, "made_by_host");
    EXPECT_EQ(getTop(state), 0);
    getGlobal(state, "made_by_host");
    EXPECT_EQ(toString(state, -1), "value");
    pop(state, 1);
    // Once the key exists in the table itself, an ordinary script read finds it without reaching
    // __index.
    EXPECT_EQ(evaluate(state, "return made_by_host"), std::vector<std::string>{"value"});
}

TEST(LuaStateTest, StackOperationsFollowTheLibrary) {
    LuaState state = openedState();
    pushInteger(state, 1);
    pushInteger(state, 2);
    pushInteger(state, 3);
    pop(state, 0);
    EXPECT_EQ(getTop(state), 3);
    // The values 2 and 3 move down one place, so index 1 now holds 2.
    remove(state, 1);
    ASSERT_EQ(getTop(state), 2);
    EXPECT_EQ(toString(state, 1), "2");
    EXPECT_EQ(luaType(state, 5), LUATYPE::TNONE);
    EXPECT_EQ(luaType(state, -5), LUATYPE::TNONE);
    EXPECT_TRUE(isString(state, 1));  // a number counts as a string
    EXPECT_FALSE(isNil(state, 5));
    pushValue(state, 1);
    EXPECT_EQ(toString(state, -1), "2");
    // Three values are on the stack after the copy, so 4 is the smallest count and the first index
    // out of range.
    EXPECT_THROW(pop(state, 4), brimvane::InternalError);
    EXPECT_THROW(remove(state, 4), brimvane::InternalError);
    EXPECT_TRUE(checkStack(state, 100));
    // Lua 5.1 limits the stack slots a C function may use, by default to a few thousand, so a
    // million is refused with a status instead of an error.
    EXPECT_FALSE(checkStack(state, 1000000));
}

TEST(LuaStateTest, TypeNamesAreTheLibrarysAndEnumeratorsPrintTheirNames) {
    // No library needs opening: lua_typename reads a fixed table of names, and TNONE is covered by
    // it too.
    LuaState state = newState();
    const std::pair<LUATYPE, const char*> cases[] = {
        {LUATYPE::TNONE, "TNONE"},         {LUATYPE::TNIL, "TNIL"},
        {LUATYPE::TBOOLEAN, "TBOOLEAN"},   {LUATYPE::TLIGHTUSERDATA, "TLIGHTUSERDATA"},
        {LUATYPE::TNUMBER, "TNUMBER"},     {LUATYPE::TSTRING, "TSTRING"},
        {LUATYPE::TTABLE, "TTABLE"},       {LUATYPE::TFUNCTION, "TFUNCTION"},
        {LUATYPE::TUSERDATA, "TUSERDATA"}, {LUATYPE::TTHREAD, "TTHREAD"},
    };
    for (const auto& [type, printed] : cases) {
        EXPECT_EQ(showLuaType(type), printed);
        EXPECT_EQ(typeName(type), lua_typename(state, static_cast<int>(type)));
    }
    EXPECT_EQ(typeName(LUATYPE::TNONE), "no value");
}

TEST(LuaStateTest, TablesAreWalkedAndAccessedRaw) {
    LuaState state = openedState();
    ASSERT_EQ(evaluate(state, "t = setmetatable({}, {__index = function() error('meta') end,"
                              " __newindex = function() error('meta') end}) return 'ok'"),
              std::vector<std::string>{"ok"});
    getGlobal(state, "t");
    pushString(state, "k");
    pushString(state, "v");
    // With key and value pushed, the table is third from the top. The next write uses its absolute
    // index 1, so both ways of naming it are tried; each call pops its pair.
    setTable(state, -3);
    pushString(state, "n");
    pushInteger(state, 7);
    setTable(state, 1);
    pushString(state, "absent");
    // The key is replaced by the result, so one pop is enough to restore the height.
    getTable(state, 1);
    EXPECT_TRUE(isNil(state, -1));
    pop(state, 1);
    getField(state, 1, "k");
    EXPECT_EQ(toString(state, -1), "v");
    pop(state, 1);

    std::map<std::string, std::string> seen;
    pushNil(state);
    while (next(state, 1)) {
        // Reading 7 as bytes turns only the copy on the stack into "7"; the table keeps its
        // number.
        seen[toString(state, -2)] = toByteString(state, -1);  // keys are strings here
        // Only the value goes; the key must stay on top because the following next call starts
        // from it.
        pop(state, 1);
    }
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"k", "v"}, {"n", "7"}}));
    // The last next call popped the final key and pushed nothing, leaving just the table.
    EXPECT_EQ(getTop(state), 1);

    pushInteger(state, 5);
    pushString(state, "key");
    // Index -2 here and index 2 below both name the number 5, which is not a table.
    EXPECT_THROW(getTable(state, -2), brimvane::InternalError);
    EXPECT_THROW(getField(state, 2, "x"), brimvane::InternalError);
}

// Makes `count` userdata whose finalizers raise "boom in finalizer", all garbage.
void dropProxiesWithRaisingFinalizers(lua_State* L, int count) {
    // newproxy(true) gives each userdata a metatable of its own, so every proxy carries a separate
    // raising finalizer. In Lua 5.1 a __gc field works on userdata only, not on tables. The table
    // keep holds the proxies until it is cleared below.
    ASSERT_EQ(evaluate(L, "keep = {} for i = 1, " + std::to_string(count) + " do keep[i] = newproxy(true)"
                          " getmetatable(keep[i]).__gc = function() error('boom in finalizer') end end"
                          " return 'ok'"),
              std::vector<std::string>{"ok"});
    pushNil(L);
    setGlobal(L, "keep");
}

// A finalizer that a script installs and that raises must not run while C++
// code is on top: its error would unwind through C++ frames, or end the
// process through the panic handler.
TEST(LuaStateTest, ScriptFinalizersDoNotRunInsideHostCode) {
    LuaState state = openedState();
    dropProxiesWithRaisingFinalizers(state, 200);
    newTable(state);
    // The keys repeat after 1000 steps while each string is new, so about 19000 strings become
    // garbage. That much allocation would normally start the collector, and with it the finalizers
    // of the dropped proxies.
    for (int i = 0; i < 20000; ++i) {
        pushInteger(state, i % 1000);
        pushString(state, std::string(64, 'x') + std::to_string(i));
        setTable(state, 1);
    }
    pop(state, 1);
    // Back inside a protected call the collector runs again, and the
    // finalizers' errors reach Lua code.
    ChunkOutcome collected = runChunk(state, "collectgarbage() collectgarbage() return 'done'");
    // A raising finalizer may end the chunk before it returns, so either a normal finish or an
    // error that mentions the finalizer is accepted.
    EXPECT_TRUE(collected.status == 0 || collected.values.back().find("finalizer") != std::string::npos);
}

// Host code collects only under protection: each raising finalizer ends one
// collection with its error on top, the stack below is kept and the state
// stays usable; the gcControl requests that would run finalizers unprotected
// are refused.
TEST(LuaStateTest, CollectionsFromHostCodeRunProtected) {
    LuaState state = openedState();
    dropProxiesWithRaisingFinalizers(state, 2);
    pushString(state, "kept");
    // Two proxies mean two failing collections: the error of the first finalizer ends its cycle
    // before the second has run, and the second one raises in the next cycle. Lua calls a
    // finalizer once per userdata, so the third collection below ends with status 0.
    for (int raised = 0; raised < 2; ++raised) {
        ASSERT_EQ(collectGarbage(state, 0), 2);
        // The height is "kept" plus one error value; popping the error makes the next round start
        // from the same stack.
        ASSERT_EQ(getTop(state), 2);
        EXPECT_NE(toString(state, -1).find("boom in finalizer"), std::string::npos) << toString(state, -1);
        pop(state, 1);
    }
    EXPECT_EQ(collectGarbage(state, 0), 0);
    EXPECT_EQ(getTop(state), 1);
    EXPECT_EQ(toString(state, 1), "kept");
    for (GCCONTROL request : {GCCONTROL::GCCOLLECT, GCCONTROL::GCSTEP, GCCONTROL::GCRESTART})
        EXPECT_THROW(gcControl(state, request, 0), brimvane::InternalError);
    EXPECT_GT(gcControl(state, GCCONTROL::GCCOUNT, 0), 0);
    pop(state, 1);
    EXPECT_EQ(evaluate(state, "return 1 + 1"), std::vector<std::string>{"2"});
}

TEST(LuaStateTest, MovingAndClosingAreSafe) {
    LuaState first = openedState();
    LuaState second = std::move(first);
    // The move hands over the interpreter and leaves the source empty, so the destructor of first
    // has nothing to close.
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(evaluate(second, "return 1 + 1"), std::vector<std::string>{"2"});
    second.close();
    second.close();
    EXPECT_FALSE(second.isOpen());
}

}  // namespace
}  // namespace brimvane::lua
