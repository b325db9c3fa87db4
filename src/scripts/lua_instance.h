// Script instances: one Lua 5.1 interpreter holding one of the player's
// scripts, loaded and run once so that the function it returns is ready to be
// called for each page. From set-up on, stack index 1 holds the error handler
// (it records a traceback) for the instance's whole life; between runs it is
// the only value on the stack, and the script's function is the global
// brimvane_stored_wrapped_function.
// One thread at a time per instance (a fresh one belongs to its run, a cached
// one is used under its cache slot's lock). Script failures (syntax error,
// error while loading or running) are console lines and ScriptFailure values,
// never exceptions; only host-side failures throw.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/request_context.h"
#include "lua/modded.h"
#include "scripts/script_points.h"

namespace brimvane {

inline constexpr const char* kStoredFunctionGlobal = "brimvane_stored_wrapped_function";
inline constexpr const char* kTracebackGlobal = "brimvane_debug_traceback";
inline constexpr const char* kDebugPrintGlobal = "brimvane_debug_print";
// Records the traceback of every error passing through it, keeps the error value.
inline constexpr const char* kErrorHandlerChunk =
    "local dtb = debug.traceback; return function(e) brimvane_debug_traceback = dtb(\"\", 2) return e end";

class LuaInstance {
public:
    explicit LuaInstance(lua::LuaState state) : state_(std::move(state)) {}
    lua_State* state() const { return state_.get(); }
    void close() noexcept { state_.close(); }

private:
    lua::LuaState state_;
};

// An interpreter with its script compiled (or not) and the load status
// (0 compiled, 3 syntax error, 4 out of memory).
struct LoadedChunk {
    lua::LuaState state;
    int status = 0;
};

// A value a script's function returned: its bytes when it is a string or a
// number, nothing for any other value.
using ScriptValue = std::optional<std::string>;
using RunResult = std::variant<std::vector<ScriptValue>, ScriptFailure>;

// Offers brimvane_debug_print, puts the error handler at index 1 and compiles
// the script text (compiled chunk, or the compiler's message, at index 2).
LoadedChunk loadLuaChunk(const brimvane::RefType& ref, lua::LuaState state, const std::string& scriptText);

// Runs the compiled chunk under the handler and stores what it returned. A
// failure closes the interpreter (it is never used again).
std::variant<LuaInstance, ScriptFailure> setupLuaInstance(const brimvane::RefType& ref, const std::string& scriptPath,
                                                          LoadedChunk loaded);

// Calls the stored function once with the argument table built from the
// pairs (a later pair replaces an earlier one of the same name) and the field
// "text" holding the page bytes; leaves only the handler on the stack.
RunResult runLuaCode(const brimvane::RefType& ref, const std::string& scriptPath, const brimvane::Params& pairs,
                     const std::string& page, LuaInstance& instance);

}  // namespace brimvane
