// Values crossing between the host and Lua: the four text operations and the
// StackValue family (push, peek, valueType) that typed host functions use.
// Texts are byte strings; the conversion between host texts and Lua strings is
// the identity (each byte the character of the same code, ISO-8859-1), so a
// text pushed and read back is the same bytes. Nothing here fails on the host
// side: a Lua value of the wrong type shows as an absent peek.
// Pure functions of the given interpreter; same thread rules as lua/state.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lua/state.h"

namespace brimvane::lua {

// ---- texts ------------------------------------------------------------------

// Pushes the whole text, NUL characters included.
void pushString(lua_State* L, const std::string& text);
// Pushes exactly these bytes (page bodies and other raw data).
void pushByteString(lua_State* L, const std::string& bytes);
// The text up to the first NUL byte. A number is first turned into its string
// form in place on the stack; any other value reads as the empty text.
std::string toString(lua_State* L, int index);
// Every byte of the string, NUL bytes included; a number is turned into its
// string form in place; any other value gives no bytes.
std::string toByteString(lua_State* L, int index);

// ---- the StackValue family --------------------------------------------------

// The one value of the nothing type: pushed as nil, read from nil.
struct Unit {
    bool operator==(const Unit&) const = default;
};

// StackValue<T> has: static void push(lua_State*, const T&);
//                    static std::optional<T> peek(lua_State*, int index);
//                    static constexpr LUATYPE valueType;
template <class T>
struct StackValue;

template <>
struct StackValue<std::string> {  // text: a string, or a number in its string form
    static void push(lua_State* L, const std::string& v) { pushString(L, v); }
    static std::optional<std::string> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TSTRING;
};

// Whole numbers: a number, or a string that converts to one, truncated toward
// zero; absent when the number is not finite or does not fit the type.
template <>
struct StackValue<int32_t> {
    static void push(lua_State* L, const int32_t& v) { lua_pushinteger(L, v); }
    static std::optional<int32_t> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TNUMBER;
};

template <>
struct StackValue<int64_t> {  // also the C API's lua_Integer
    static void push(lua_State* L, const int64_t& v) { lua_pushinteger(L, static_cast<lua_Integer>(v)); }
    static std::optional<int64_t> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TNUMBER;
};

template <>
struct StackValue<double> {  // also the C API's lua_Number
    static void push(lua_State* L, const double& v) { lua_pushnumber(L, v); }
    static std::optional<double> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TNUMBER;
};

template <>
struct StackValue<bool> {
    static void push(lua_State* L, const bool& v) { lua_pushboolean(L, v ? 1 : 0); }
    static std::optional<bool> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TBOOLEAN;
};

template <>
struct StackValue<Unit> {  // present for nil only (not for false, not beyond the top)
    static void push(lua_State* L, const Unit&) { lua_pushnil(L); }
    static std::optional<Unit> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TNIL;
};

template <>
struct StackValue<void*> {  // pushed as light userdata; read from either kind of userdata
    static void push(lua_State* L, void* const& v) { lua_pushlightuserdata(L, v); }
    static std::optional<void*> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TUSERDATA;
};

// A C function without upvalues. A C closure with upvalues reads as absent:
// the value pushed back is the bare function, which would lose them.
template <>
struct StackValue<lua_CFunction> {
    static void push(lua_State* L, const lua_CFunction& f) { lua_pushcclosure(L, f, 0); }
    static std::optional<lua_CFunction> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TFUNCTION;
};

template <>
struct StackValue<lua_State*> {  // a Lua thread of the same interpreter
    static void push(lua_State* L, lua_State* const& thread);
    static std::optional<lua_State*> peek(lua_State* L, int index);
    static constexpr LUATYPE valueType = LUATYPE::TTHREAD;
};

template <class T>
void push(lua_State* L, const T& value) {
    StackValue<T>::push(L, value);
}

template <class T>
std::optional<T> peek(lua_State* L, int index) {
    return StackValue<T>::peek(L, index);
}

template <class T>
constexpr LUATYPE valueType() {
    return StackValue<T>::valueType;
}

}  // namespace brimvane::lua
