// Host functions as Lua values: callable userdata holding an id into the
// interpreter's table of live host functions, with the shared metatable
// "HostImportedFunction". They run on the thread running the calling Lua code.
// A failure is a -1 result with the error value pushed, raised by the C shim
// after every C++ frame returned; spoofed calls give Lua errors, never crashes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lua/state.h"
#include "lua/values.h"

namespace brimvane::lua {

// A raw host function: its arguments are at stack indices 1, 2, ... (the called
// value has been removed). It returns how many values it left on top as
// results (0 or more), or -1 after pushing an error value to be raised. A C++
// exception escaping it is turned into that -1 with the exception's text.
using RawHostFunction = std::function<int32_t(lua_State*)>;

// The registry name of the metatable every host-function value carries.
inline constexpr const char* kHostFunctionMetatable = "HostImportedFunction";

// Each host function is released exactly once: when its value is collected,
// or when the interpreter is closed.
// Pushes a new host-function value for `function` (the stack grows by one).
// `name` is the caller's label only. The function object lives until the value
// is collected or the interpreter is closed, and while any call of it runs.
// Throws brimvane::InternalError for an interpreter not made by newState, or when
// the stack has no room left.
void pushHostFunction(lua_State* L, const std::string& name, RawHostFunction function);

// "bad argument #<argument> to '?' (<expected> expected, got <given>)", with the
// library's type names.
std::string argumentErrorText(int argument, LUATYPE expected, LUATYPE given);

namespace detail {

template <class T>
struct IsStdFunction : std::false_type {};
template <class Signature>
struct IsStdFunction<std::function<Signature>> : std::true_type {};

// Pushes the printed text of the exception being handled. Call inside catch.
void pushCurrentFailure(lua_State* L) noexcept;

// Reads argument I + 1 into its slot; on a wrong type records which argument
// failed and what it expected.
template <size_t I, class P, class Slots>
bool readArgument(lua_State* L, Slots& slots, int& failed, LUATYPE& expected) {
    constexpr int argument = static_cast<int>(I) + 1;
    std::get<I>(slots) = StackValue<P>::peek(L, argument);
    if (std::get<I>(slots)) return true;
    failed = argument;
    expected = StackValue<P>::valueType;
    return false;
}

template <class R, class... Args, size_t... I>
int32_t runImported(lua_State* L, const std::function<R(Args...)>& f, std::index_sequence<I...>) {
    std::tuple<std::optional<std::decay_t<Args>>...> slots;
    int failed = 0;
    LUATYPE expected = LUATYPE::TNONE;
    // Left to right, stopping at the first wrong argument: later ones are not read.
    bool complete = (readArgument<I, std::decay_t<Args>>(L, slots, failed, expected) && ...);
    if (!complete) {
        pushString(L, argumentErrorText(failed, expected, luaType(L, failed)));
        return -1;
    }
    if constexpr (std::is_void_v<R>) {
        f(std::move(*std::get<I>(slots))...);
        lua_pushnil(L);
    } else {
        StackValue<std::decay_t<R>>::push(L, f(std::move(*std::get<I>(slots))...));
    }
    return 1;
}

}  // namespace detail

// A typed host function (parameters and result of StackValue types; a void or
// Unit result gives nil) wrapped into a raw one: it reads arguments 1, 2, ...
// in order, raises the argument error for the first one of the wrong type
// without reading the rest or running the function, ignores extra arguments,
// returns exactly one value, and turns a C++ exception into a Lua error whose
// value is the exception's printed text (what()), without a position prefix.
template <class R, class... Args>
RawHostFunction importFunction(std::function<R(Args...)> f) {
    return [f = std::move(f)](lua_State* L) -> int32_t {
        try {
            return detail::runImported(L, f, std::index_sequence_for<Args...>{});
        } catch (...) {
            detail::pushCurrentFailure(L);
            return -1;
        }
    };
}

template <class F>
    requires(!detail::IsStdFunction<std::decay_t<F>>::value)
RawHostFunction importFunction(F&& f) {
    return importFunction(std::function(std::forward<F>(f)));
}

// Pushes importFunction(f) as a host-function value.
template <class F>
void pushImportedFunction(lua_State* L, const std::string& name, F&& f) {
    pushHostFunction(L, name, importFunction(std::forward<F>(f)));
}

// Offers importFunction(f) as the global `name`, replacing any value there.
template <class F>
void registerHostFunction(lua_State* L, const std::string& name, F&& f) {
    pushImportedFunction(L, name, std::forward<F>(f));
    setGlobal(L, name);
}

}  // namespace brimvane::lua
