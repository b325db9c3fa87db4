// A string.gsub for script instances that replaces plain text without Lua's
// pattern matcher. Installing it keeps the library's own gsub for every call
// it does not handle, so results and errors are those of Lua's gsub.
// Call from the thread that owns the interpreter, before any script runs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#include <lua.h>

// Replaces string.gsub in the interpreter's string table (the one strings use
// as their methods). Requires the string library to be open.
void installFastGsub(lua_State* L);

#ifdef __cplusplus
}
#endif
