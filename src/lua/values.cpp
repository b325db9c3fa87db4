/*
 * Moves values between C++ and the Lua stack. Pushes hand bytes or handles straight to the C API,
 * while each peek tests the Lua type first and answers nullopt on a mismatch, so a wrong type
 * never raises. Text reads turn a number into a string in its stack slot; the numeric peeks leave
 * the slot alone.
 */
#include "lua/values.h"

#include <cmath>
#include <limits>

namespace brimvane::lua {

namespace {

// Also turns away indices below the stack's bottom, such as -5 with two values, for which the C
// API would compute an address outside the stack.
bool holdsValue(lua_State* L, int index) { return luaType(L, index) != LUATYPE::TNONE; }

// The number at the index truncated toward zero, when it fits in Int.
template <class Int>
std::optional<Int> peekWhole(lua_State* L, int index) {
    if (!holdsValue(L, index) || !lua_isnumber(L, index)) return std::nullopt;
    double whole = std::trunc(lua_tonumber(L, index));
    // Both bounds are powers of two, so they are exact as doubles.
    constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());
    // For int32_t this is 2^31. The largest int64_t has no exact double and would round up to
    // 2^63, hence an exclusive bound one past the maximum.
    constexpr double beyond = -lowest;
    // The range is tested after truncation, so 2147483647.9 still fits int32_t. It must precede
    // the cast, which is undefined for values out of range.
    if (!(whole >= lowest && whole < beyond)) return std::nullopt;  // also NaN
    return static_cast<Int>(whole);
}

}  // namespace

void pushString(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

void pushByteString(lua_State* L, const std::string& bytes) {
    lua_pushlstring(L, bytes.data(), bytes.size());
}

std::string toString(lua_State* L, int index) {
    if (!isString(L, index)) return {};
    const char* text = lua_tolstring(L, index, nullptr);
    // Copying detaches the result from the Lua string, which may be collected once it leaves the
    // stack.
    return text ? std::string(text) : std::string();
}

std::string toByteString(lua_State* L, int index) {
    if (!isString(L, index)) return {};
    size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    return bytes ? std::string(bytes, length) : std::string();
}

std::optional<std::string> StackValue<std::string>::peek(lua_State* L, int index) {
    // Separates an empty string, which is present, from a table, which toByteString would also
    // read as empty.
    if (!isString(L, index)) return std::nullopt;
    return toByteString(L, index);
}

std::optional<int32_t> StackValue<int32_t>::peek(lua_State* L, int index) {
    return peekWhole<int32_t>(L, index);
}

std::optional<int64_t> StackValue<int64_t>::peek(lua_State* L, int index) {
    return peekWhole<int64_t>(L, index);
}

std::optional<double> StackValue<double>::peek(lua_State* L, int index) {
    if (!holdsValue(L, index) || !lua_isnumber(L, index)) return std::nullopt;
    return lua_tonumber(L, index);
}

std::optional<bool> StackValue<bool>::peek(lua_State* L, int index) {
    // lua_toboolean alone would accept any value, reading nil as false and 0 as true.
    if (luaType(L, index) != LUATYPE::TBOOLEAN) return std::nullopt;
    return lua_toboolean(L, index) != 0;
}

std::optional<Unit> StackValue<Unit>::peek(lua_State* L, int index) {
    if (!isNil(L, index)) return std::nullopt;
    return Unit{};
}

std::optional<void*> StackValue<void*>::peek(lua_State* L, int index) {
    if (!holdsValue(L, index) || !lua_isuserdata(L, index)) return std::nullopt;
    return lua_touserdata(L, index);
}

std::optional<lua_CFunction> StackValue<lua_CFunction>::peek(lua_State* L, int index) {
    if (!holdsValue(L, index) || !lua_iscfunction(L, index)) return std::nullopt;
    // push makes a closure without upvalues, so one that has them would come
    // back broken (coroutine.wrap's function, string.gmatch's iterator).
    if (!lua_checkstack(L, 1)) return std::nullopt;
    // A non-null result means the upvalue was pushed, so only this branch pops.
    if (lua_getupvalue(L, index, 1)) {
        lua_pop(L, 1);
        return std::nullopt;
    }
    return lua_tocfunction(L, index);
}

void StackValue<lua_State*>::push(lua_State* L, lua_State* const& thread) {
    if (thread == L) {
        lua_pushthread(L);
        return;
    }
    // A thread can push only itself, so it goes onto its own stack and is then moved. lua_xmove
    // requires both threads to belong to the same interpreter.
    lua_pushthread(thread);
    lua_xmove(thread, L, 1);
}

std::optional<lua_State*> StackValue<lua_State*>::peek(lua_State* L, int index) {
    if (luaType(L, index) != LUATYPE::TTHREAD) return std::nullopt;
    return lua_tothread(L, index);
}

}  // namespace brimvane::lua
