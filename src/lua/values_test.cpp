/*
 * Checks what each push leaves in Lua and what each peek accepts, with the edge cases at NUL
 * bytes, integer limits, indices beyond the top and C closures. Values are made on both sides, by
 * host pushes and by Lua chunks, so that a mistake shared by push and peek cannot hide itself.
 * Several checks rely on order, since reading a number as text changes its stack slot.
 */
#include "lua/values.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/lua_test_helpers.h"

namespace brimvane::lua {
namespace {

using test_helpers::evaluate;
using test_helpers::openedState;

std::string allBytes() {
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    return bytes;
}

TEST(LuaValuesTest, NulInsideTextIsPushedWholeButTextReadStopsAtIt) {
    LuaState state = openedState();
    // The length is given because the constructor without it would stop at the NUL and keep only
    // "a".
    const std::string text("a\0b", 3);
    pushString(state, text);
    EXPECT_EQ(lua_objlen(state, -1), 3u);
    EXPECT_EQ(toString(state, -1), "a");
    EXPECT_EQ(toByteString(state, -1), text);
    // The typed peek takes the byte road, so it returns all three characters where toString gives
    // one.
    EXPECT_EQ(peek<std::string>(state, -1), text);
}

TEST(LuaValuesTest, EveryByteValueRoundTripsOnBothRoads) {
    LuaState state = openedState();
    const std::string bytes = allBytes();
    pushByteString(state, bytes);
    EXPECT_EQ(toByteString(state, -1), bytes);
    pushString(state, bytes);  // the text road is the identity as well
    // toString would not do here: the first byte is NUL, so it would give an empty text.
    EXPECT_EQ(peek<std::string>(state, -1), bytes);
    // This pops the second copy into the global; the pop after it removes the first.
    setGlobal(state, "pushed");
    pop(state, 1);
    // Lua sees the bytes with the codes the host gave them.
    EXPECT_EQ(evaluate(state, "for i = 1, 256 do if pushed:byte(i) ~= i - 1 then return i end end"
                              " return #pushed"),
              std::vector<std::string>{"256"});
    // The other direction: Lua builds the 256 characters and the host must read the same bytes.
    EXPECT_EQ(evaluate(state, "local t = {} for i = 0, 255 do t[#t + 1] = string.char(i) end"
                              " return table.concat(t)"),
              std::vector<std::string>{bytes});
    // Bytes above 127 must not be widened to UTF-8. The hex escape ends at 't', which is no hex
    // digit, so the text is three bytes long.
    const std::string accented = "\xE9t\xE9";
    pushString(state, accented);
    EXPECT_EQ(toString(state, -1), accented);
}

TEST(LuaValuesTest, TextPeekTakesStringsAndNumbersOnly) {
    LuaState state = openedState();
    lua_pushnumber(state, 3);
    EXPECT_EQ(peek<std::string>(state, 1), "3");
    EXPECT_EQ(luaType(state, 1), LUATYPE::TSTRING);  // converted in place

    newTable(state);
    pushBoolean(state, true);
    pushNil(state);
    // The slots are a table (2), a boolean (3), nil (4) and nothing at all (5). Only the peek
    // reports absence; the plain reads below give an empty text instead.
    for (int index : {2, 3, 4, 5}) EXPECT_EQ(peek<std::string>(state, index), std::nullopt) << index;
    EXPECT_EQ(toString(state, 2), "");
    EXPECT_EQ(toByteString(state, 3), "");
}

TEST(LuaValuesTest, WholeNumberPeeks) {
    LuaState state = openedState();
    struct Case {
        const char* chunk;
        std::optional<int32_t> asInt;
    };
    // The cases sit on both sides of the int32_t limits: 2^31 - 1 and -2^31 are read, 2^31 is
    // refused. Truncation goes toward zero, so -3.7 gives -3 and not -4. Strings follow Lua's own
    // conversion, which allows surrounding spaces and hexadecimal, so ' 0x10 ' gives 16.
    const Case cases[] = {
        {"return '12'", 12},          {"return 'abc'", std::nullopt},   {"return 3.7", 3},
        {"return -3.7", -3},          {"return 2^31 - 1", 2147483647},  {"return -2^31", -2147483647 - 1},
        {"return 2^31", std::nullopt}, {"return 0/0", std::nullopt},    {"return 1/0", std::nullopt},
        {"return true", std::nullopt}, {"return ' 0x10 '", 16},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(loadString(state, c.chunk), 0);
        ASSERT_EQ(pcall(state, 0, 1, 0), 0);
        EXPECT_EQ(peek<int32_t>(state, -1), c.asInt) << c.chunk;
        pop(state, 1);
    }
    // 2^40 is exact as a double and fits 64 bits but not 32, so the same slot is present for one
    // type and absent for the other.
    lua_pushnumber(state, std::ldexp(1.0, 40));
    EXPECT_EQ(peek<int64_t>(state, -1), int64_t{1} << 40);
    EXPECT_EQ(peek<int32_t>(state, -1), std::nullopt);
    EXPECT_EQ(peek<double>(state, -1), std::ldexp(1.0, 40));
    EXPECT_EQ(peek<int32_t>(state, 5), std::nullopt);  // beyond the top
}

TEST(LuaValuesTest, NothingBooleanAndPointerPeeks) {
    LuaState state = openedState();
    pushNil(state);
    pushBoolean(state, false);
    EXPECT_EQ(peek<Unit>(state, 1), Unit{});
    // false is not nil, and index 3 lies beyond the top, so neither counts as the nothing value.
    EXPECT_EQ(peek<Unit>(state, 2), std::nullopt);
    EXPECT_EQ(peek<Unit>(state, 3), std::nullopt);
    EXPECT_EQ(peek<bool>(state, 2), false);
    EXPECT_EQ(peek<bool>(state, 1), std::nullopt);

    int marker = 0;
    // The type argument is spelled out because deduction from &marker would look for
    // StackValue<int*>, which is not defined.
    push<void*>(state, &marker);
    EXPECT_EQ(peek<void*>(state, -1), static_cast<void*>(&marker));
    EXPECT_EQ(luaType(state, -1), LUATYPE::TLIGHTUSERDATA);
    // Here the thread pushed is the running one, which takes the branch without lua_xmove.
    push<lua_State*>(state, state.get());
    EXPECT_EQ(peek<lua_State*>(state, -1), state.get());
    EXPECT_EQ(valueType<std::string>(), LUATYPE::TSTRING);
    EXPECT_EQ(valueType<int32_t>(), LUATYPE::TNUMBER);
    EXPECT_EQ(valueType<Unit>(), LUATYPE::TNIL);
}

TEST(LuaValuesTest, CFunctionPeekRefusesClosuresWhosePushedCopyWouldLoseTheirUpvalues) {
    LuaState state = openedState();
    struct Case {
        const char* chunk;
        bool readable;
    };
    const Case cases[] = {
        {"return string.len", true},
        {"return string.upper", true},
        {"return coroutine.wrap(function() return 'ran' end)", false},
        {"return string.gmatch('a b', '%a')", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        ASSERT_EQ(loadString(state, c.chunk), 0);
        ASSERT_EQ(pcall(state, 0, 1, 0), 0);
        std::optional<lua_CFunction> function = peek<lua_CFunction>(state, -1);
        // The peek pushes an upvalue while looking at a closure; a height of 1 shows that it was
        // taken off again.
        EXPECT_EQ(getTop(state), 1);
        EXPECT_EQ(function.has_value(), c.readable);
        // Storing the function also empties the stack for the next case. The gmatch iterator comes
        // last in the list, so it is what "original" holds after the loop.
        setGlobal(state, "original");
        if (!function) continue;
        // Only functions without upvalues get this far; the rebuilt copy must answer like the
        // original, 3 for string.len and "ABC" for string.upper.
        push<lua_CFunction>(state, *function);
        setGlobal(state, "copy");
        EXPECT_EQ(evaluate(state, "return tostring(copy('abc') == original('abc'))"),
                  std::vector<std::string>{"true"});
    }
    // The refused iterator itself is untouched and still runs.
    EXPECT_EQ(evaluate(state, "return original()"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace brimvane::lua
