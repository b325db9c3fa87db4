/*
 * Wraps the Lua C API to keep Lua errors out of C++ frames and script finalizers out of host code.
 * A flag in each interpreter's StateExtras says whether C++ or Lua is on top: the allocator reads
 * it, and the two section classes switch it together with the collector. The extras are also the
 * allocator's user data, which is how stateExtras gets to them from a lua_State. Loading, calling,
 * collecting and closing each open a LuaSection, while the table functions use raw access and
 * check their index first.
 */
#include "lua/state.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/failures.h"
#include "lua/full_collection.h"
#include "lua/state_extras.h"

namespace brimvane::lua {

namespace {

extern "C" {

// The system allocator, as the library's own. A failed allocation normally
// becomes Lua's memory error; while C++ code is on top that error would unwind
// through C++ frames, so the process ends with a message instead.
static void* allocate(void* ud, void* block, size_t, size_t newSize) {
    // Lua requests a free with size 0, possibly for a null block, which free accepts.
    if (newSize == 0) {
        std::free(block);
        return nullptr;
    }
    void* grown = std::realloc(block, newSize);
    if (grown == nullptr && static_cast<detail::StateExtras*>(ud)->hostCodeRunning) {
        std::fputs("Lua interpreter out of memory inside host code\n", stderr);
        std::abort();
    }
    return grown;
}

// The library's panic message for an error outside every protected call.
static int panic(lua_State* L) {
    // Null for an error value that is neither string nor number, such as a table.
    const char* message = lua_tostring(L, -1);
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
                 message ? message : "?");
    // After a panic function returns, Lua 5.1 exits the process.
    return 0;
}

}  // extern "C"

// Indexed by type code, nil at 0 to thread at 8; light (2) and full (7) userdata share a name.
const char* const kTypeNames[] = {"nil",   "boolean",  "userdata", "number", "string",
                                  "table", "function", "userdata", "thread"};

LUATYPE toLuaType(int code) {
    // LUA_TNONE is -1 and falls outside the range. The cast needs LUATYPE to number its members
    // like the library.
    if (code < LUA_TNIL || code > LUA_TTHREAD) return LUATYPE::TNONE;
    return static_cast<LUATYPE>(code);
}

// An index that names a slot of the current stack or a pseudo-index.
bool isAcceptableIndex(lua_State* L, int index) {
    // With 2 values on the stack, -2 passes, -3 and 0 do not, and 3 does: a positive slot above
    // the top reads as "none".
    if (index <= LUA_REGISTRYINDEX) return true;
    if (index < 0) return -index <= lua_gettop(L);
    return index > 0;
}

void requireTable(lua_State* L, int index, const char* operation) {
    // The index is tested first because the library does not check a negative one that reaches
    // below the stack.
    if (!isAcceptableIndex(L, index) || !lua_istable(L, index))
        throw brimvane::InternalError(std::string(operation) + ": index " + std::to_string(index) +
                                 " does not hold a table");
}

// A push shifts what a negative index means, so it is fixed beforehand: with 3 values, -1 becomes
// 3. Zero, positive and pseudo-indices are unaffected.
int absoluteIndex(lua_State* L, int index) {
    return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
}

}  // namespace

namespace detail {

StateExtras* stateExtras(lua_State* L) {
    void* ud = nullptr;
    // The allocator's address marks an interpreter made here; another state's user data would be
    // cast to a type it is not.
    if (lua_getallocf(L, &ud) != &allocate) return nullptr;
    return static_cast<StateExtras*>(ud);
}

HostSection::HostSection(lua_State* L) : L_(L), extras_(stateExtras(L)), wasHost_(true) {
    if (!extras_) return;
    wasHost_ = extras_->hostCodeRunning;
    extras_->hostCodeRunning = true;
    // Just the step from Lua into C++ stops the collector. A nested section finds the flag set and
    // leaves both as they are.
    if (!wasHost_) lua_gc(L_, LUA_GCSTOP, 0);
}

HostSection::~HostSection() {
    if (!extras_) return;
    extras_->hostCodeRunning = wasHost_;
    if (!wasHost_) lua_gc(L_, LUA_GCRESTART, 0);
}

// The reverse of HostSection. When a host function calls pcall and that runs another host
// function, the flag goes true, false, true, and each destructor restores what it found.
LuaSection::LuaSection(lua_State* L, bool collectorRuns)
    : L_(L), extras_(stateExtras(L)), wasHost_(false), collectorRuns_(collectorRuns) {
    if (!extras_) return;
    wasHost_ = extras_->hostCodeRunning;
    extras_->hostCodeRunning = false;
    if (wasHost_ && collectorRuns_) lua_gc(L_, LUA_GCRESTART, 0);
}

LuaSection::~LuaSection() {
    if (!extras_) return;
    extras_->hostCodeRunning = wasHost_;
    if (wasHost_ && collectorRuns_) lua_gc(L_, LUA_GCSTOP, 0);
}

}  // namespace detail

// ---- interpreters -----------------------------------------------------------

LuaState::LuaState() : extras_(std::make_unique<detail::StateExtras>()) {
    // The extras must exist by now, since lua_newstate already allocates with them as user data.
    state_ = lua_newstate(&allocate, extras_.get());
    if (state_ == nullptr) throw std::bad_alloc();
    lua_atpanic(state_, &panic);
    lua_gc(state_, LUA_GCSTOP, 0);  // C++ code is on top until the first pcall
}

LuaState::LuaState(LuaState&& other) noexcept
    : state_(other.state_), extras_(std::move(other.extras_)) {
    // The extras keep their heap address when moved, so the pointer Lua holds stays valid. Nulling
    // state_ makes the other object's close do nothing.
    other.state_ = nullptr;
}

LuaState& LuaState::operator=(LuaState&& other) noexcept {
    if (this != &other) {
        close();
        state_ = other.state_;
        extras_ = std::move(other.extras_);
        other.state_ = nullptr;
    }
    return *this;
}

LuaState::~LuaState() { close(); }

void LuaState::close() noexcept {
    if (state_ == nullptr) return;
    {
        // Closing runs the finalizers under the library's own protection.
        detail::LuaSection closing(state_, false);
        // The section is opened with collectorRuns false because its destructor runs after this
        // call and must not use lua_gc on a freed state. It still writes the flag, and finalizers
        // look up their records, so the extras have to outlive this block.
        lua_close(state_);
    }
    state_ = nullptr;
    // Host functions whose finalizer a script took away are released here.
    extras_.reset();
}

LuaState newState() { return LuaState(); }

void openLibs(lua_State* L) { luaL_openlibs(L); }

void close(LuaState& state) noexcept { state.close(); }

// ---- loading and calling ----------------------------------------------------

int loadString(lua_State* L, const std::string& chunk) {
    // Running out of memory while compiling now gives status 4; the collector stays held, so no
    // finalizer runs.
    detail::LuaSection parsing(L, false);
    return luaL_loadstring(L, chunk.c_str());
}

int pcall(lua_State* L, int nargs, int nresults, int handlerIndex) {
    // lua_pcall catches errors inside itself and returns normally, so this section's destructor
    // runs on failure too.
    detail::LuaSection running(L, true);
    return lua_pcall(L, nargs, nresults, handlerIndex);
}

// ---- globals and the stack --------------------------------------------------

void getGlobal(lua_State* L, const std::string& name) {
    lua_pushstring(L, name.c_str());
    lua_rawget(L, LUA_GLOBALSINDEX);
}

void setGlobal(lua_State* L, const std::string& name) { setField(L, LUA_GLOBALSINDEX, name); }

int getTop(lua_State* L) { return lua_gettop(L); }

void pop(lua_State* L, int n) {
    if (n < 0 || n > lua_gettop(L))
        throw brimvane::InternalError("pop: " + std::to_string(n) + " values from a stack of " +
                                 std::to_string(lua_gettop(L)));
    // Popping 2 of 5 values sets the top to -3, which is slot 3.
    lua_settop(L, -n - 1);
}

void remove(lua_State* L, int index) {
    // Pseudo-indices have no slot to close up, and isAcceptableIndex lets positive indices above
    // the top through, so both need their own test.
    if (index <= LUA_REGISTRYINDEX || index == 0 || !isAcceptableIndex(L, index) ||
        index > lua_gettop(L))
        throw brimvane::InternalError("remove: no stack value at index " + std::to_string(index));
    lua_remove(L, index);
}

void pushValue(lua_State* L, int index) { lua_pushvalue(L, index); }

bool checkStack(lua_State* L, int n) { return lua_checkstack(L, n) != 0; }

// ---- tables -----------------------------------------------------------------

void newTable(lua_State* L) { lua_createtable(L, 0, 0); }

void getTable(lua_State* L, int tableIndex) {
    requireTable(L, tableIndex, "getTable");
    // The key on top counts in a relative index: a table right below it is -2. The value replaces
    // the key.
    lua_rawget(L, tableIndex);
}

void setTable(lua_State* L, int tableIndex) {
    requireTable(L, tableIndex, "setTable");
    lua_rawset(L, tableIndex);
}

void getField(lua_State* L, int tableIndex, const std::string& name) {
    requireTable(L, tableIndex, "getField");
    int table = absoluteIndex(L, tableIndex);
    lua_pushstring(L, name.c_str());
    lua_rawget(L, table);
}

void setField(lua_State* L, int tableIndex, const std::string& name) {
    requireTable(L, tableIndex, "setField");
    // With a table at 1 and the value at 2, -2 becomes 1. After the name is pushed, -2 would mean
    // the value.
    int table = absoluteIndex(L, tableIndex);
    lua_pushstring(L, name.c_str());
    // lua_rawset wants the key below the value; it pops both.
    lua_insert(L, -2);
    lua_rawset(L, table);
}

bool next(lua_State* L, int tableIndex) {
    requireTable(L, tableIndex, "next");
    // Replaces the key on top with the next key and value, or just pops it at the end. Start with
    // nil.
    return lua_next(L, tableIndex) != 0;
}

// ---- values -----------------------------------------------------------------

void pushNil(lua_State* L) { lua_pushnil(L); }
void pushBoolean(lua_State* L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
void pushInteger(lua_State* L, int32_t n) { lua_pushinteger(L, n); }

LUATYPE luaType(lua_State* L, int index) {
    if (!isAcceptableIndex(L, index)) return LUATYPE::TNONE;
    return toLuaType(lua_type(L, index));
}

bool isTable(lua_State* L, int index) { return luaType(L, index) == LUATYPE::TTABLE; }
bool isNil(lua_State* L, int index) { return luaType(L, index) == LUATYPE::TNIL; }
bool isString(lua_State* L, int index) {
    // Numbers count as strings here, although luaType reports them as TNUMBER.
    return isAcceptableIndex(L, index) && lua_isstring(L, index) != 0;
}

std::string typeName(LUATYPE t) {
    LUATYPE known = toLuaType(static_cast<int>(t));
    if (known == LUATYPE::TNONE) return "no value";
    return kTypeNames[static_cast<int>(known)];
}

std::string showLuaType(LUATYPE t) {
    switch (t) {
        case LUATYPE::TNONE: return "TNONE";
        case LUATYPE::TNIL: return "TNIL";
        case LUATYPE::TBOOLEAN: return "TBOOLEAN";
        case LUATYPE::TLIGHTUSERDATA: return "TLIGHTUSERDATA";
        case LUATYPE::TNUMBER: return "TNUMBER";
        case LUATYPE::TSTRING: return "TSTRING";
        case LUATYPE::TTABLE: return "TTABLE";
        case LUATYPE::TFUNCTION: return "TFUNCTION";
        case LUATYPE::TUSERDATA: return "TUSERDATA";
        case LUATYPE::TTHREAD: return "TTHREAD";
    }
    // Reached by a value cast from outside the enumerators.
    return "TNONE";
}

int collectGarbage(lua_State* L, int handlerIndex) {
    // Resolved before the function is pushed; 0 stays 0, meaning no handler.
    int handler = absoluteIndex(L, handlerIndex);
    if (!lua_checkstack(L, 1)) throw brimvane::InternalError("collectGarbage: Lua stack overflow");
    lua_pushcfunction(L, &fullCollection);
    detail::LuaSection collecting(L, true);
    return lua_pcall(L, 0, 0, handler);
}

int gcControl(lua_State* L, GCCONTROL what, int data) {
    // A restart is refused too, because a later allocation in host code could then start a
    // collection.
    if (what == GCCONTROL::GCCOLLECT || what == GCCONTROL::GCSTEP || what == GCCONTROL::GCRESTART)
        throw brimvane::InternalError("gcControl: request " + std::to_string(static_cast<int>(what)) +
                                      " would run finalizers outside a protected call; use collectGarbage");
    return lua_gc(L, static_cast<int>(what), data);
}

}  // namespace brimvane::lua
