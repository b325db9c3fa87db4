/* The one place a host function's failure becomes a Lua error: hostmethod__call
   has returned, so lua_error's jump crosses no C++ frame. */
#include "lua/host_entry.h"

int callShim(lua_State* L) {
    int results = hostmethod__call(L);
    if (results < 0) return lua_error(L);
    return results;
}
