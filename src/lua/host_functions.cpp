#include "lua/host_functions.h"

#include <memory>

#include "core/failures.h"
#include "core/thread_tools.h"
#include "lua/host_entry.h"
#include "lua/state_extras.h"

namespace brimvane::lua {

namespace {

// The whole memory of a host-function value.
struct HostRef {
    uint64_t id;
};

constexpr const char* kNotAHostFunction = "attempt to call a value that is not a live host function";

// The record behind the value at the index, when it is a host-function value
// of this interpreter that has not been released. Calls nothing that can raise.
detail::HostFunctionRecord* liveRecord(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(HostRef)) return nullptr;
    detail::StateExtras* extras = detail::stateExtras(L);
    if (extras == nullptr) return nullptr;
    const auto* ref = static_cast<const HostRef*>(lua_touserdata(L, index));
    auto found = extras->hostFunctions.find(ref->id);
    // The address check keeps another userdata that happens to hold a live id
    // (or sits where a value once was) from passing for it.
    if (found == extras->hostFunctions.end() || found->second.userdata != ref) return nullptr;
    return &found->second;
}

// Pushes the shared metatable, making it when the registry has no table under
// its name. Raw access: a metatable a script gave the registry is not consulted.
void pushSharedMetatable(lua_State* L) {
    lua_pushstring(L, kHostFunctionMetatable);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    lua_pushstring(L, "__gc");
    lua_pushcfunction(L, &hostmethod__gc);
    lua_rawset(L, -3);
    lua_pushstring(L, "__call");
    lua_pushcfunction(L, &callShim);
    lua_rawset(L, -3);
    lua_pushstring(L, kHostFunctionMetatable);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int32_t runHostFunction(lua_State* L) {
    detail::HostFunctionRecord* record = liveRecord(L, 1);
    if (record == nullptr) {
        pushString(L, kNotAHostFunction);
        return -1;
    }
    // Held for the call: the value may be collected and released meanwhile.
    std::shared_ptr<const RawHostFunction> function = record->function;
    lua_remove(L, 1);
    int32_t results = (*function)(L);
    if (results < 0) {
        if (lua_gettop(L) == 0) pushString(L, "host function failed without an error value");
        return -1;
    }
    if (results > lua_gettop(L)) {
        pushString(L, "host function returned " + std::to_string(results) + " results but left " +
                          std::to_string(lua_gettop(L)));
        return -1;
    }
    return results;
}

}  // namespace

void pushHostFunction(lua_State* L, const std::string&, RawHostFunction function) {
    detail::StateExtras* extras = detail::stateExtras(L);
    if (extras == nullptr)
        throw brimvane::InternalError("pushHostFunction: the interpreter was not made by newState");
    if (!function) throw brimvane::InternalError("pushHostFunction: empty function");
    if (!lua_checkstack(L, 4)) throw brimvane::InternalError("pushHostFunction: Lua stack overflow");
    uint64_t id = extras->nextHostFunctionId++;
    auto* ref = static_cast<HostRef*>(lua_newuserdata(L, sizeof(HostRef)));
    ref->id = id;
    try {
        extras->hostFunctions.emplace(
            id, detail::HostFunctionRecord{std::make_shared<const RawHostFunction>(std::move(function)), ref});
    } catch (...) {
        lua_pop(L, 1);
        throw;
    }
    pushSharedMetatable(L);
    lua_setmetatable(L, -2);
}

std::string argumentErrorText(int argument, LUATYPE expected, LUATYPE given) {
    return "bad argument #" + std::to_string(argument) + " to '?' (" + typeName(expected) +
           " expected, got " + typeName(given) + ")";
}

namespace detail {

void pushCurrentFailure(lua_State* L) noexcept {
    try {
        pushString(L, brimvane::currentExceptionText());
    } catch (...) {
        lua_pushstring(L, "host function failed");
    }
}

}  // namespace detail

}  // namespace brimvane::lua

extern "C" int hostmethod__call(lua_State* L) {
    brimvane::lua::detail::HostSection host(L);
    try {
        return brimvane::lua::runHostFunction(L);
    } catch (...) {
        brimvane::lua::detail::pushCurrentFailure(L);
        return -1;
    }
}

extern "C" int hostmethod__gc(lua_State* L) {
    try {
        brimvane::lua::detail::StateExtras* extras = brimvane::lua::detail::stateExtras(L);
        if (extras == nullptr) return 0;
        if (brimvane::lua::liveRecord(L, 1) == nullptr) return 0;
        const auto* ref = static_cast<const brimvane::lua::HostRef*>(lua_touserdata(L, 1));
        // The function object is destroyed here unless a call of it still runs.
        [[maybe_unused]] auto released = extras->hostFunctions.extract(ref->id);
    } catch (...) {
    }
    return 0;
}
