/* A full collection as a Lua-callable C function. */
#include "lua/full_collection.h"

int fullCollection(lua_State* L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
