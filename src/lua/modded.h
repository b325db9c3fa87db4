// The Lua binding over the Lua 5.1 C library: interpreters, stack and table
// operations, values and texts, host functions. Only lua/ and scripts/ include
// the Lua C headers (tools/check-layers holds this). scripts/ uses the C API
// itself only to build and read tables on the stack and in its fast
// string.gsub, a C function that runs inside Lua; it makes interpreters and
// runs script code through this binding. Other folders reach Lua only through
// scripts/.
// One thread at a time per interpreter (the script host's lock); no lock here.
// Failures are status codes, -1 host results with the error pushed, or
// brimvane::InternalError for host misuse; no Lua error ever unwinds through C++.
//
// How the script host builds on it (one script instance):
//
//   LuaState state = newState();          // RAII: closing releases host functions
//   openLibs(state);
//   registerHostFunction(state, "get_state",            // typed import
//       [ref](std::string set, std::string name) -> std::string { ... });
//   pushHostFunction(state, "submit_page", guarded);    // raw: int32_t(lua_State*)
//   setGlobal(state, "submit_page");
//   loadString(state, handlerChunk); pcall(state, 0, 1, 0);   // handler at index 1
//   int status = loadString(state, scriptText);               // chunk at index 2
//   status = pcall(state, 0, multret, 1);                     // run under the handler
//   setGlobal(state, "brimvane_stored_wrapped_function");
//   ...per run: getGlobal(...), newTable + pushString/setTable (or setField),
//   pcall(state, 1, multret, 1), then toByteString(state, i) for i in 2..getTop.
//
// Rules for host code:
// - Make interpreters with newState and run script code only through this
//   binding's pcall (never lua_pcall or lua_call directly). Globals and tables
//   are accessed raw, so a metatable a script sets never runs in host code.
// - Call checkStack before pushes that loop or recurse (lists, JSON values).
// - A raw host function returns the count of results it pushed, or pushes an
//   error value (pushString of a text) and returns -1; it may call pcall on the
//   same state (errors inside are caught by that pcall). Exceptions escaping it
//   are turned into -1 with their what() text, but a guard of its own that
//   prints the failure first is the script host's business.
// - Typed imports take and return StackValue types (std::string, int32_t,
//   int64_t, double, bool, Unit, ...); a void or Unit result returns one nil.
//   A wrong or missing argument raises
//   "bad argument #<n> to '?' (<type> expected, got <type>)"; an exception
//   raises its what() text, without a position prefix.
// - Texts cross unchanged, byte for byte: pushString/pushByteString push every
//   byte; toString stops at the first NUL, toByteString and the text peek keep
//   every byte.
// - While C++ code is on top of an interpreter (outside pcall) its collector is
//   held, so finalizers that scripts install never run inside host code. A
//   script's collectgarbage("stop") therefore lasts only until the next host
//   function returns. For the same reason an allocation that fails while C++
//   code is on top ends the process with a message on standard error; inside
//   pcall it is Lua's ordinary memory error (status 4).
// - Collect only with collectGarbage, which runs the collection (and so the
//   scripts' finalizers) like pcall runs code; gcControl refuses the requests
//   that would run finalizers unprotected. Closing a state is protected by the
//   library itself: a finalizer that raises there is dropped and the rest run.
#pragma once

#include "lua/host_functions.h"
#include "lua/state.h"
#include "lua/values.h"
