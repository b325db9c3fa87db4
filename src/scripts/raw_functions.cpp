// The guard of raw script functions.
#include "scripts/raw_functions.h"

#include <utility>

#include "core/console.h"
#include "core/failures.h"
#include "core/thread_tools.h"

namespace brimvane {

namespace {

// Reports the failure being handled and leaves its text on the stack as the
// error value. Call inside catch only.
int32_t reportFailure(lua_State* L, const std::string& name) noexcept {
    try {
        std::string text = brimvane::currentExceptionText();
        consoleLine("lua error in " + name + ": " + text);
        lua::pushString(L, text);
    } catch (...) {
        // Out of memory while reporting: the script still gets an error.
        lua_pushstring(L, "host function failed");
    }
    return -1;
}

}  // namespace

void pushGuardedFunction(lua_State* L, RawScriptFunction function, const std::string& name) {
    if (!function) throw brimvane::InternalError("pushGuardedFunction: empty function for " + name);
    lua::pushHostFunction(L, name, [function = std::move(function), name](lua_State* S) -> int32_t {
        try {
            return function(S);
        } catch (...) {
            return reportFailure(S, name);
        }
    });
}

void registerRawFunction(lua_State* L, const std::string& name, RawScriptFunction function) {
    pushGuardedFunction(L, std::move(function), name);
    lua::setGlobal(L, name);
}

}  // namespace brimvane
