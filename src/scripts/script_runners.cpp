// runLuaScript, instance creation and the five runners.
#include "scripts/script_runners.h"

#include <stdexcept>

#include "core/logging.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "core/value_text.h"
#include "scripts/fast_gsub.h"
#include "scripts/script_cache.h"

namespace brimvane {

namespace {

using CreatedInstance = std::variant<LuaInstance, ScriptFailure>;

// An unreadable file leaves as an exception and passes through both timing wrappers and the
// runners, whereas a set-up failure travels as a ScriptFailure value.
std::string readScriptFile(const std::string& scriptPath) {
    std::optional<std::string> text = brimvane::readFileBytes(scriptPath);
    if (!text) throw std::runtime_error("Cannot read the script file " + scriptPath);
    return std::move(*text);
}

// Builds a ready instance in two timed stages: the inner one reads the file, prepares the
// interpreter and loads the chunk, the outer one also covers setupLuaInstance. The level goes into
// registerLuaApi, so an instance belongs to the level it was created for and must not be reused
// for another.
CreatedInstance createInstance(RunLevel level, const std::string& scriptPath, const brimvane::RefType& ref) {
    return logTimeInterval(ref, "setup lua instance: " + scriptPath + "|" + runLevelName(level), [&] {
        LoadedChunk loaded = logTimeInterval(ref, "setup lua: " + scriptPath, [&] {
            // Reading comes first, so a missing file throws before an interpreter is made.
            std::string scriptText = readScriptFile(scriptPath);
            lua::LuaState state = lua::newState();
            lua::openLibs(state);
            // Must follow openLibs, which creates the string table whose gsub this replaces, and
            // must precede script code, which could otherwise save the library's gsub in a local.
            installFastGsub(state);
            registerLuaApi(ref, level, state);
            return loadLuaChunk(ref, std::move(state), scriptText);
        });
        return setupLuaInstance(ref, scriptPath, std::move(loaded));
    });
}

// One instance for one run. A failed set-up returns early, so "close lua" is logged just for
// instances that were really set up.
RunResult runFresh(RunLevel level, const std::string& scriptPath, const brimvane::RefType& ref, const brimvane::Params& pairs,
                   const std::string& text) {
    CreatedInstance created = createInstance(level, scriptPath, ref);
    if (auto* failure = std::get_if<ScriptFailure>(&created)) return std::move(*failure);
    LuaInstance& instance = std::get<LuaInstance>(created);
    // The result is taken before the close because the caller goes on reading it after the
    // interpreter is gone.
    RunResult result = runLuaCode(ref, scriptPath, pairs, text, instance);
    logTimeInterval(ref, "close lua", [&] { instance.close(); });
    return result;
}

// Creates the instance on first use and leaves it in the slot, so a script's variables survive
// from run to run: a counter script gives "1", then "2".
RunResult runCached(RunLevel level, const std::string& scriptPath, const brimvane::RefType& ref, const brimvane::Params& pairs,
                    const std::string& text) {
    // The level is part of the key, so one file run at two levels gets two instances. The shared
    // pointer keeps the slot alive if the cache is emptied during the run.
    std::shared_ptr<brimvane::CachedScript> slot =
        scriptCacheSlot(*ref.sessiondata(), brimvane::LuaCacheKey{scriptPath, static_cast<int>(level)});
    // Held through set-up and run: a second caller waits, then finds the finished instance instead
    // of building another. Declared after slot so that it unlocks before the slot reference is
    // dropped; the other order could destroy a locked mutex.
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (!slot->instance) {
        CreatedInstance created = createInstance(level, scriptPath, ref);
        // The slot stays empty on a failure, and likewise on an exception, so the next run tries
        // the set-up again.
        if (auto* failure = std::get_if<ScriptFailure>(&created)) return std::move(*failure);
        slot->instance = std::make_unique<LuaInstance>(std::get<LuaInstance>(std::move(created)));
    }
    return runLuaCode(ref, scriptPath, pairs, text, *slot->instance);
}

// The script ran to its end here, so there is no traceback to give. For kind "process" and no
// values the message is "Lua process call error, return values = []".
ScriptFailure resultFailure(const std::string& kind, const std::vector<ScriptValue>& values) {
    return ScriptFailure{"Lua " + kind + " call error, return values = " + brimvane::showValue(values), ""};
}

// Query of a URI as scripts see it: "" or "?" and the query.
brimvane::Params commonArguments(const brimvane::Uri& requested, const brimvane::Params& pairs) {
    // raw_input_params is one text, not a table: the pair which=2 becomes [("which","2")]. The
    // query keeps its question mark, so /inv.php?which=2 gives "/inv.php" and "?which=2".
    return {{"requestpath", requested.path},
            {"requestquery", requested.query},
            {"raw_input_params", brimvane::showValue(pairs)}};
}

}  // namespace

RunResult runLuaScript(RunLevel level, const std::string& scriptPath, const brimvane::RefType& ref,
                       const brimvane::Params& pairs, const std::string& text) {
    // Asked on every call, because it decides whether the session's cache is touched at all; a
    // fresh run leaves no slot behind.
    bool readable = brimvane::canReadState(ref);
    if (level == RunLevel::Whenever || !readable) return runFresh(level, scriptPath, ref, pairs, text);
    return runCached(level, scriptPath, ref, pairs, text);
}

brimvane::Params interceptArguments(const brimvane::Uri& requested, const brimvane::Params& pairs, const std::string& requestType) {
    brimvane::Params arguments = commonArguments(requested, pairs);
    arguments.emplace_back("request_type", requestType);
    return arguments;
}

// Both addresses are passed since they can differ: with /main.php requested and
// /inventory.php?which=3 retrieved, requestpath is "/main.php" while path is "/inventory.php".
brimvane::Params pageArguments(const brimvane::Uri& requested, const brimvane::Uri& retrieved, const brimvane::Params& pairs) {
    brimvane::Params arguments = commonArguments(requested, pairs);
    arguments.emplace_back("path", retrieved.path);
    arguments.emplace_back("query", retrieved.query);
    return arguments;
}

ScriptResult<InterceptedPage> interceptResult(RunResult run) {
    if (auto* failure = std::get_if<ScriptFailure>(&run)) return std::move(*failure);
    auto& values = std::get<std::vector<ScriptValue>>(run);
    // The size test guards the indexing. An entry is empty for a value without a text form, such
    // as a table, while the number 5 arrives as "5" and passes.
    if (values.size() == 2 && values[0] && values[1]) {
        // The page is moved out only once the URI has parsed, so the failure message below still
        // shows both values intact.
        if (auto url = brimvane::Uri::parseReference(*values[1])) return InterceptedPage{std::move(*values[0]), *url};
    }
    return resultFailure("intercept", values);
}

ScriptResult<std::string> pageResult(const std::string& kind, RunResult run) {
    if (auto* failure = std::get_if<ScriptFailure>(&run)) return std::move(*failure);
    auto& values = std::get<std::vector<ScriptValue>>(run);
    // Extra values are refused, not dropped: returning 'page', 5 is a failure although the first
    // value is a usable page.
    if (values.size() == 1 && values[0]) return std::move(*values[0]);
    return resultFailure(kind, values);
}

ScriptResult<InterceptedPage> LuaScripts::runInterceptScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                             const brimvane::Params& pairs,
                                                             const std::string& requestType) {
    return interceptResult(runLuaScript(RunLevel::Intercept, kInterceptScript, ref,
                                        interceptArguments(requested, pairs, requestType), ""));
}

ScriptResult<std::string> LuaScripts::runProcessPageScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                           const brimvane::Uri& retrieved, const std::string& page,
                                                           const brimvane::Params& pairs) {
    // The kind string only words the failure message; the level and the path select the API and
    // the cached instance.
    return pageResult("process", runLuaScript(RunLevel::Process, kProcessPageScript, ref,
                                              pageArguments(requested, retrieved, pairs), page));
}

ScriptResult<std::string> LuaScripts::runAutomateScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                        const brimvane::Uri& retrieved, const std::string& page,
                                                        const brimvane::Params& pairs) {
    return pageResult("automate", runLuaScript(RunLevel::Automate, kAutomateScript, ref,
                                               pageArguments(requested, retrieved, pairs), page));
}

ScriptResult<std::string> LuaScripts::runPrinterScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                       const brimvane::Uri& retrieved, const std::string& page,
                                                       const brimvane::Params& pairs) {
    return pageResult("printer", runLuaScript(RunLevel::Printer, kPrinterScript, ref,
                                              pageArguments(requested, retrieved, pairs), page));
}

ScriptResult<std::string> LuaScripts::runChatScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                    const brimvane::Uri& retrieved, const std::string& page,
                                                    const brimvane::Params& pairs) {
    // The Whenever level makes each chat run read its file anew, so an edit takes effect at the
    // next run.
    return pageResult("chat", runLuaScript(RunLevel::Whenever, kChatScript, ref,
                                           pageArguments(requested, retrieved, pairs), page));
}

}  // namespace brimvane
