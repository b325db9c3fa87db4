// Raw script functions: host functions that read the Lua stack themselves,
// push their results and return how many they pushed, behind one guard.
// The guard turns every failure of the body into the console line
// "lua error in <name>: <text>" and a Lua error with that text, raised by the
// binding after every C++ frame has returned. Runs on the script's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lua/modded.h"

namespace brimvane {

// The body of a raw script function. Its arguments are at stack indices
// 1, 2, ...; it returns the number of results it left on top (0 or more) and
// fails by throwing. (A negative result is passed on as the binding's own
// "error value on top" result, without a console line.)
using RawScriptFunction = std::function<int32_t(lua_State*)>;

// Pushes a host-function value whose body is `function` behind the guard.
// `name` appears only in the guard's console line. The stack grows by one.
// Throws brimvane::InternalError when the value cannot be made (see pushHostFunction).
void pushGuardedFunction(lua_State* L, RawScriptFunction function, const std::string& name);

// pushGuardedFunction, then the value becomes the global `name` (replacing
// whatever was there; the globals are written raw).
void registerRawFunction(lua_State* L, const std::string& name, RawScriptFunction function);

}  // namespace brimvane
