// Lua 5.1 interpreters and their stack, global and table operations: thin
// wrappers, one C API call (or a short fixed sequence) each. One thread at a
// time per interpreter; no lock. Loading and pcall fail only by status code with
// the error value on top; host misuse (a non-table given to a table operation,
// popping more than the stack holds) throws brimvane::InternalError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <lua.hpp>

namespace brimvane::lua {

namespace detail {
struct StateExtras;
}

// Pseudo-indices and the result count that keeps every result.
inline constexpr int registryIndex = LUA_REGISTRYINDEX;  // -10000
inline constexpr int environIndex = LUA_ENVIRONINDEX;    // -10001
inline constexpr int globalsIndex = LUA_GLOBALSINDEX;    // -10002
inline constexpr int multret = LUA_MULTRET;              // -1

// Lua value types, with the library's own codes.
enum class LUATYPE : int {
    TNONE = LUA_TNONE,
    TNIL = LUA_TNIL,
    TBOOLEAN = LUA_TBOOLEAN,
    TLIGHTUSERDATA = LUA_TLIGHTUSERDATA,
    TNUMBER = LUA_TNUMBER,
    TSTRING = LUA_TSTRING,
    TTABLE = LUA_TTABLE,
    TFUNCTION = LUA_TFUNCTION,
    TUSERDATA = LUA_TUSERDATA,
    TTHREAD = LUA_TTHREAD,
};

// The enumerator's own name: "TNONE", "TNIL", ... "TTHREAD".
std::string showLuaType(LUATYPE t);
// The library's name of the type: "no value", "nil", "boolean", "userdata",
// "number", "string", "table", "function", "userdata", "thread".
std::string typeName(LUATYPE t);

// Garbage-collector requests, with the library's own codes.
enum class GCCONTROL : int {
    GCSTOP = LUA_GCSTOP,
    GCRESTART = LUA_GCRESTART,
    GCCOLLECT = LUA_GCCOLLECT,
    GCCOUNT = LUA_GCCOUNT,
    GCCOUNTB = LUA_GCCOUNTB,
    GCSTEP = LUA_GCSTEP,
    GCSETPAUSE = LUA_GCSETPAUSE,
    GCSETSTEPMUL = LUA_GCSETSTEPMUL,
};

// Owns one interpreter; closing it (explicitly or on destruction) first runs
// the finalizer of every remaining userdata, so every host function offered to
// it is released exactly once. Move-only. Converts to the raw handle, which
// every operation below takes and which must not outlive the owner.
class LuaState {
public:
    LuaState(LuaState&& other) noexcept;
    LuaState& operator=(LuaState&& other) noexcept;
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;
    ~LuaState();

    lua_State* get() const noexcept { return state_; }
    operator lua_State*() const noexcept { return state_; }
    bool isOpen() const noexcept { return state_ != nullptr; }
    // Ends the interpreter; a second call does nothing.
    void close() noexcept;

private:
    LuaState();
    friend LuaState newState();

    lua_State* state_ = nullptr;
    std::unique_ptr<detail::StateExtras> extras_;
};

// A fresh interpreter (the system allocator, the library's panic message); no
// library opened yet. Throws std::bad_alloc when it cannot be made.
LuaState newState();
// Opens every standard library of Lua 5.1 (base, package, table, io, os,
// string, math, debug).
void openLibs(lua_State* L);
void close(LuaState& state) noexcept;

// Compiles the text as one chunk named by its own text. Status 0: the function
// is on top; otherwise (3 syntax error, 4 out of memory) the message is. Either
// way the stack holds one value more. The text ends at its first NUL.
int loadString(lua_State* L, const std::string& chunk);
// lua_pcall: calls the function below the nargs arguments. Status 0, or 2 (run
// time error), 4 (memory), 5 (error in the message handler) with the error
// value on top. handlerIndex 0 means no message handler. Host functions the
// call reaches run on this thread before pcall returns.
int pcall(lua_State* L, int nargs, int nresults, int handlerIndex);

// Globals and tables are read and written raw, so no metamethod a script set
// runs inside C++ code.
// Globals, read and written raw (a metatable a script gave the globals table is
// not consulted). Names end at their first NUL.
void getGlobal(lua_State* L, const std::string& name);  // pushes the value, nil when unset
void setGlobal(lua_State* L, const std::string& name);  // pops the top value into it

int getTop(lua_State* L);
void pop(lua_State* L, int n);        // removes the top n values (0 <= n <= getTop)
void remove(lua_State* L, int index); // removes a value, shifting those above down
void pushValue(lua_State* L, int index);
// Room for n more values (lua_checkstack). Check before pushes that loop or
// recurse; false when the stack cannot grow that far.
bool checkStack(lua_State* L, int n);

// Tables, accessed raw. The index must hold a table (else InternalError).
void newTable(lua_State* L);                       // pushes {}
void getTable(lua_State* L, int tableIndex);       // replaces the key on top by table[key]
void setTable(lua_State* L, int tableIndex);       // table[key] = value (key below value); pops both
void getField(lua_State* L, int tableIndex, const std::string& name);  // pushes table[name]
void setField(lua_State* L, int tableIndex, const std::string& name);  // table[name] = popped value
// Pops a key and pushes the next key and value; false, with nothing pushed,
// at the end. A nil key starts the walk; the key must be the one the previous
// step pushed, unchanged (reading a number key with toString changes it).
bool next(lua_State* L, int tableIndex);

void pushNil(lua_State* L);
void pushBoolean(lua_State* L, bool b);
void pushInteger(lua_State* L, int32_t n);

LUATYPE luaType(lua_State* L, int index);  // TNONE beyond the top
bool isTable(lua_State* L, int index);
bool isNil(lua_State* L, int index);       // false for TNONE
bool isString(lua_State* L, int index);    // a string or a number

// A full collection cycle, run like pcall runs code: the finalizers that
// scripts installed run inside it, and one that raises ends it with its status
// (2, or 4 and 5 as pcall gives them) and its error value on top; status 0
// pushes nothing. handlerIndex as for pcall. The collector is held again
// afterwards, as always while C++ code is on top.
int collectGarbage(lua_State* L, int handlerIndex);

// lua_gc for the requests that run no Lua code: GCCOUNT, GCCOUNTB, GCSTOP,
// GCSETPAUSE and GCSETSTEPMUL. GCCOLLECT and GCSTEP would run finalizers
// outside every protected call, and GCRESTART would let later allocations of
// C++ code do so; they throw brimvane::InternalError (collect with
// collectGarbage).
int gcControl(lua_State* L, GCCONTROL what, int data);

}  // namespace brimvane::lua
