// The proxy's own pages: "/custom-clear-lua-script-cache" (drops the game
// session's cached script instances), "/custom-logs" (the logs page),
// "/custom-settings" (sets or unsets one state value) and
// "/brimvane-automation-script" (runs intercept.lua as the automation script).
// The pipeline routes them here only when the request's state can be read.
// Every page first checks the request's "pwd" against the game status's and
// changes nothing for a request that fails the check.
// Runs in the page turn (on a connection thread or the page worker, see
// sessions.h). A failing script gives a red
// block; every other failure (status, state set name, unknown settings
// action, the logs page) escapes to the page step, which answers 500.
#pragma once

#include <functional>
#include <string>

#include "core/request_context.h"
#include "transport/transport.h"

namespace brimvane {

inline const std::string kInvalidPwdText = "Invalid pwd field";
inline const std::string kAutomationDisabledText =
    "Automation is currently disabled (scripts are not allowed to download pages). Go to the brimvane settings "
    "to change it.";

bool isLocalPagePath(const std::string& path);

// Runs the page action when allParams' "pwd" is present, not empty and the
// same as the game status's "pwd"; otherwise answers "Invalid pwd field".
brimvane::HttpResponse checkPwd(const brimvane::Params& allParams, const brimvane::RefType& ref,
                           const std::function<brimvane::HttpResponse()>& pageAction);

// The local page of the URI's path, behind checkPwd.
brimvane::HttpResponse localPage(const brimvane::Uri& uri, const brimvane::OptParams& fields, const brimvane::Params& allParams,
                            const brimvane::RefType& ref);

}  // namespace brimvane
