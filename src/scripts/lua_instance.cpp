// Loading, setting up and running script instances.
#include "scripts/lua_instance.h"

#include "core/console.h"
#include "core/logging.h"
#include "core/value_text.h"
#include "scripts/bound_context.h"
#include "scripts/script_values.h"

namespace brimvane {

namespace {

using lua::getTop;

// The index of the error handler, the errfunc of every protected call here.
constexpr int kHandlerIndex = 1;
// A run whose instance grew by this much (in KB; a large page and its
// copies) is followed by a full collection.
constexpr int kLargeRunGrowthKb = 1024;

std::string stackHeight(lua_State* L) { return std::to_string(getTop(L)); }

// The three console lines of a failure: "<kind>!", "<kind>, top = h", "<kind>: message".
std::string reportFailure(lua_State* L, const std::string& kind) {
    consoleLine(kind + "!");
    consoleLine(kind + ", top = " + stackHeight(L));
    std::string message = lua::toString(L, -1);
    consoleLine(kind + ": " + message);
    return message;
}

// The failure lines, then tracebackLabel + the traceback the handler recorded.
// The error value stays on top.
ScriptFailure reportWithTraceback(lua_State* L, const std::string& kind, const std::string& tracebackLabel) {
    std::string message = reportFailure(L, kind);
    lua::getGlobal(L, kTracebackGlobal);
    std::string traceback = lua::toString(L, -1);
    lua::pop(L, 1);
    consoleLine(tracebackLabel + traceback);
    return ScriptFailure{std::move(message), std::move(traceback)};
}

void popAboveHandler(lua_State* L) { lua::pop(L, getTop(L) - kHandlerIndex); }

const std::string* lastPairNamed(const brimvane::Params& pairs, const std::string& name) {
    const std::string* found = nullptr;
    for (const auto& [n, v] : pairs)
        if (n == name) found = &v;
    return found;
}

std::string runLogLine(const std::string& scriptPath, const brimvane::Params& pairs) {
    const std::string* path = lastPairNamed(pairs, "path");
    const std::string* rawParams = lastPairNamed(pairs, "raw_input_params");
    const std::string* text = lastPairNamed(pairs, "text");
    std::string printedPath = path ? "Just " + brimvane::showText(*path) : "Nothing";
    std::string textPart = text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]";
    return "run_lua_code:" + scriptPath + " [" + printedPath + ", param length " +
           std::to_string(rawParams ? rawParams->size() : 0) + textPart;
}

void logRunStart(const brimvane::RefType& ref, const std::string& scriptPath, const brimvane::Params& pairs) {
    try {
        logLuaLine(ref, runLogLine(scriptPath, pairs), [] {});
    } catch (...) {
        consoleLine("run_lua_code error: " + brimvane::currentExceptionText());
    }
}

// Stack after it: handler, stored function, argument table.
void prepareCall(lua_State* L, const brimvane::Params& pairs, const std::string& page) {
    int height = getTop(L);
    if (height < kHandlerIndex) throw brimvane::InternalError("Lua instance without its error handler");
    if (height > kHandlerIndex) {
        consoleLine("Warning: Lua top is " + std::to_string(height));
        popAboveHandler(L);
    }
    if (!lua::checkStack(L, 4)) throw brimvane::InternalError("Lua stack overflow while preparing a run");
    lua::getGlobal(L, kStoredFunctionGlobal);
    pushStringMap(L, pairs);
    lua::pushByteString(L, page);
    lua::setField(L, -2, "text");
}

std::vector<ScriptValue> collectResults(lua_State* L) {
    std::vector<ScriptValue> results;
    for (int i = kHandlerIndex + 1; i <= getTop(L); ++i) {
        if (lua::isString(L, i)) results.emplace_back(lua::toByteString(L, i));
        else results.emplace_back(std::nullopt);
    }
    popAboveHandler(L);
    return results;
}

int heapKb(lua_State* L) { return lua::gcControl(L, lua::GCCONTROL::GCCOUNT, 0); }

// A kept instance would otherwise hold a large page's texts (the argument, a
// page the script fetched, their edited copies, the results) as garbage
// until its collector next runs. Run before the results are copied out too,
// so that the copies never meet the garbage. The script's finalizers run
// here: one that raises is reported like a script's error and leaves the
// run's outcome as it is (a collection frees the garbage before it runs any
// finalizer).
void releaseLargePageCopies(lua_State* L, int heapKbBefore) {
    if (heapKb(L) - heapKbBefore < kLargeRunGrowthKb) return;
    if (lua::collectGarbage(L, kHandlerIndex) == 0) return;
    reportWithTraceback(L, "lua finalizer error", "finalizer-traceback: ");
    lua::pop(L, 1);
}

ScriptFailure callFailure(lua_State* L, const std::string& scriptPath) {
    ScriptFailure failure = reportWithTraceback(L, "lua-call error", "call-traceback: ");
    popAboveHandler(L);
    return ScriptFailure{"error running code (" + scriptPath + "):\n" + failure.message, failure.traceback};
}

}  // namespace

LoadedChunk loadLuaChunk(const brimvane::RefType& ref, lua::LuaState state, const std::string& scriptText) {
    BoundContext bound(ref);
    lua::registerHostFunction(state, kDebugPrintGlobal, [bound](std::string text) {
        logLuaLine(bound.ref(), "brimvane_debug_print: " + text, [] {});
    });
    // The handler chunk is fixed and cannot fail short of memory; its value
    // (or error) sits at index 1 either way.
    if (lua::loadString(state, kErrorHandlerChunk) == 0) lua::pcall(state, 0, 1, 0);
    int status = lua::loadString(state, scriptText);
    return LoadedChunk{std::move(state), status};
}

std::variant<LuaInstance, ScriptFailure> setupLuaInstance(const brimvane::RefType& ref, const std::string& scriptPath,
                                                          LoadedChunk loaded) {
    lua_State* L = loaded.state;
    if (loaded.status != 0) {
        std::string message = reportFailure(L, "luaload error");
        return ScriptFailure{"error " + std::to_string(loaded.status) + " loading code (" + scriptPath + "):\n" +
                                 message,
                             ""};
    }
    int status = logTimeInterval(ref, "do lua loading code: " + scriptPath,
                                 [&] { return lua::pcall(L, 0, lua::multret, kHandlerIndex); });
    if (status != 0) {
        ScriptFailure failure = reportWithTraceback(L, "lua error", "traceback: ");
        return ScriptFailure{"error running loading code (" + scriptPath + "):\n" + failure.message,
                             failure.traceback};
    }
    // A chunk that returned nothing stores the handler itself, which must
    // still stay at index 1.
    if (getTop(L) == kHandlerIndex) lua::pushValue(L, kHandlerIndex);
    lua::setGlobal(L, kStoredFunctionGlobal);
    return LuaInstance(std::move(loaded.state));
}

RunResult runLuaCode(const brimvane::RefType& ref, const std::string& scriptPath, const brimvane::Params& pairs,
                     const std::string& page, LuaInstance& instance) {
    lua_State* L = instance.state();
    int heapKbBefore = heapKb(L);
    logRunStart(ref, scriptPath, pairs);
    logTimeInterval(ref, "prepare for lua code", [&] { prepareCall(L, pairs, page); });
    int status = logTimeInterval(ref, "run lua code: " + scriptPath,
                                 [&] { return lua::pcall(L, 1, lua::multret, kHandlerIndex); });
    RunResult result = logTimeInterval(ref, "retrieving results", [&]() -> RunResult {
        if (status != 0) return callFailure(L, scriptPath);
        releaseLargePageCopies(L, heapKbBefore);  // the results are on the stack
        return collectResults(L);
    });
    releaseLargePageCopies(L, heapKbBefore);
    return result;
}

}  // namespace brimvane
