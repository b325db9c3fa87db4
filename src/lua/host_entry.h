/* The entry points the Lua library calls for host-function values, shared by
   the C shim and the C++ side. `hostmethod__call` and `hostmethod__gc` are
   C++ but catch everything, so no exception reaches Lua's C frames; only the
   C function `callShim` raises a Lua error, after every C++ frame returned. */
#pragma once

#ifdef __cplusplus
#include <lua.hpp>
extern "C" {
#else
#include <lua.h>
#endif

/* "__call": runs the host function; raises its error value when it failed. */
int callShim(lua_State* L);
/* Runs the host function behind the value at index 1 (the called value, which
   it removes) on the arguments above it. Returns the result count, or -1 with
   the error value on top of the stack. */
int hostmethod__call(lua_State* L);
/* "__gc": releases the host function of the value at index 1 once; any other
   value, or one already released, is left alone. Returns 0. */
int hostmethod__gc(lua_State* L);

#ifdef __cplusplus
}
#endif
