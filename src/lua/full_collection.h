/* The C function behind collectGarbage: the binding calls it under lua_pcall,
   so a finalizer's error jumps through C frames only and ends in that call. */
#pragma once

#ifdef __cplusplus
#include <lua.hpp>
extern "C" {
#else
#include <lua.h>
#endif

/* Runs one full collection cycle, finalizers included. Returns 0. */
int fullCollection(lua_State* L);

#ifdef __cplusplus
}
#endif
