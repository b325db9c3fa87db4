// The script runners: the five script kinds with their argument tables and
// result checks, and runLuaScript, which runs a script once on a fresh
// instance or on the session's cached one. LuaScripts offers them to the
// pipeline as its ScriptPoints.
// Safe on any thread: a cached instance serves one run at a time under its
// slot's lock, a fresh one belongs to its run. A script that fails or returns
// the wrong values gives a ScriptFailure; only a script file that cannot be
// read (and host-side failures) throw.
#pragma once

#include <string>

#include "core/request_context.h"
#include "scripts/lua_api.h"
#include "scripts/lua_instance.h"
#include "scripts/script_points.h"

namespace brimvane {

inline constexpr const char* kInterceptScript = "scripts/intercept.lua";
inline constexpr const char* kProcessPageScript = "scripts/process-page.lua";
inline constexpr const char* kAutomateScript = "scripts/automate.lua";
inline constexpr const char* kPrinterScript = "scripts/printer.lua";
inline constexpr const char* kChatScript = "scripts/chat.lua";

// Fresh road for "whenever" and while the state cannot be read (the
// instance is closed after the run), the cached road otherwise.
RunResult runLuaScript(RunLevel level, const std::string& scriptPath, const brimvane::RefType& ref,
                       const brimvane::Params& pairs, const std::string& text);

// The argument pairs of an intercept run, and of the four page runs.
brimvane::Params interceptArguments(const brimvane::Uri& requested, const brimvane::Params& pairs, const std::string& requestType);
brimvane::Params pageArguments(const brimvane::Uri& requested, const brimvane::Uri& retrieved, const brimvane::Params& pairs);

// The result checks: exactly (page text, URI reference) for intercept,
// exactly one text for the others; else "Lua <kind> call error, return values = ...".
ScriptResult<InterceptedPage> interceptResult(RunResult run);
ScriptResult<std::string> pageResult(const std::string& kind, RunResult run);

class LuaScripts : public ScriptPoints {
public:
    ScriptResult<InterceptedPage> runInterceptScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                     const brimvane::Params& pairs,
                                                     const std::string& requestType) override;
    ScriptResult<std::string> runProcessPageScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                   const brimvane::Uri& retrieved, const std::string& page,
                                                   const brimvane::Params& pairs) override;
    ScriptResult<std::string> runAutomateScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                const brimvane::Uri& retrieved, const std::string& page,
                                                const brimvane::Params& pairs) override;
    ScriptResult<std::string> runPrinterScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                               const brimvane::Uri& retrieved, const std::string& page,
                                               const brimvane::Params& pairs) override;
    ScriptResult<std::string> runChatScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                            const brimvane::Uri& retrieved, const std::string& page,
                                            const brimvane::Params& pairs) override;
};

}  // namespace brimvane
