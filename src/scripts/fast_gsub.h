// A string.gsub for script instances that replaces plain text without Lua's
// pattern matcher. Every call it does not handle is run by the library's own
// gsub as if the script had called that directly, so results and errors are
// those of Lua's gsub, the script's position and the function's name in the
// errors included. Call from the thread that owns the interpreter, before any
// script runs; interpreters on other threads may be set up at the same time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#include <lua.h>

// Replaces string.gsub in the interpreter's string table (the one strings use
// as their methods). Requires the string library to be open. Leaves the
// library's gsub in place when that could not be found (out of memory).
void installFastGsub(lua_State* L);

#ifdef __cplusplus
}
#endif
