// Internal to the Lua binding: what the binding keeps beside each interpreter.
// Reached from any Lua thread (coroutine) of an interpreter through its
// allocator's user pointer, which scripts cannot see or change. Used only by
// the thread that currently runs the interpreter; holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <lua.hpp>

#include "lua/host_functions.h"

namespace brimvane::lua {
namespace detail {

struct HostFunctionRecord {
    std::shared_ptr<const RawHostFunction> function;
    const void* userdata;  // the one Lua value that carries this record's id
};

struct StateExtras {
    // Live host functions by id; ids are never reused within a state.
    std::unordered_map<uint64_t, HostFunctionRecord> hostFunctions;
    uint64_t nextHostFunctionId = 1;
    // True while C++ code is on top (outside every Lua call): an allocation
    // failing then cannot be raised as a Lua error without crossing C++ frames.
    bool hostCodeRunning = true;
};

// The extras of an interpreter made by newState; nullptr for any other state.
StateExtras* stateExtras(lua_State* L);

// While alive, C++ code runs on top of the interpreter: the collector is held
// (so no finalizer a script installed can raise inside C++ frames) and an
// allocation failure ends the process instead of unwinding through C++.
class HostSection {
public:
    explicit HostSection(lua_State* L);
    ~HostSection();
    HostSection(const HostSection&) = delete;
    HostSection& operator=(const HostSection&) = delete;

private:
    lua_State* L_;
    StateExtras* extras_;
    bool wasHost_;
};

// While alive, Lua code may run (inside a protected call made by C++ code):
// the collector runs and allocation failures are ordinary Lua memory errors.
class LuaSection {
public:
    LuaSection(lua_State* L, bool collectorRuns);
    ~LuaSection();
    LuaSection(const LuaSection&) = delete;
    LuaSection& operator=(const LuaSection&) = delete;

private:
    lua_State* L_;
    StateExtras* extras_;
    bool wasHost_;
    bool collectorRuns_;
};

}  // namespace detail
}  // namespace brimvane::lua
