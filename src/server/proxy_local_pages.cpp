// The four local pages and the pwd check in front of them.
#include "server/proxy_local_pages.h"

#include <map>
#include <optional>

#include "core/console.h"
#include "core/constant_time.h"
#include "core/failures.h"
#include "core/form_fields.h"
#include "core/request_context.h"
#include "game/api.h"
#include "game/state.h"
#include "reports/html_text.h"
#include "reports/logs_page.h"
#include "scripts/script_points.h"
#include "server/answers.h"
#include "server/error_page.h"
#include "server/proxy_pipeline.h"

namespace brimvane {

namespace {

// Holds references only, so it must not outlive the localPage call that builds it on its stack;
// the page actions use it before that call returns.
struct LocalPageRequest {
    const brimvane::Uri& uri;
    const brimvane::OptParams& fields;
    const brimvane::Params& params;  // allParams
    const brimvane::RefType& ref;
};

const std::string kEmptyPage = "Empty page.";

// Empties the cache of the one game session behind the context. The text is answered directly,
// without handleRequest, so the printer script does not run on it.
brimvane::HttpResponse clearScriptCache(const LocalPageRequest& request) {
    // The instances are released here, outside the cache's lock; a run that
    // still holds one (a chat.lua run) keeps it until it ends.
    auto dropped = request.ref.sessiondata()->luaCache.exchange({});
    return htmlResponse("Cleared Lua script cache.");
}

brimvane::HttpResponse logsPage(const LocalPageRequest& request) {
    return htmlResponse(customLogsPage(brimvane::lookupParam(request.params, "which"),
                                       brimvane::lookupParam(request.params, "pwd").value_or(""),
                                       request.ref.sessiondata()->logDbFileRunner));
}

// Without an action the page is merely shown. An unknown action throws before any state is
// touched, and a "set state" that lacks one of its three fields changes nothing and reports
// nothing.
void applySettingsAction(const LocalPageRequest& request) {
    auto action = brimvane::lookupParam(request.params, "action");
    if (!action) return;
    if (*action != "set state") throw brimvane::InternalError("Custom settings action not recognized: " + *action);
    auto set = brimvane::lookupParam(request.params, "stateset");
    auto name = brimvane::lookupParam(request.params, "name");
    auto value = brimvane::lookupParam(request.params, "value");
    if (!set || !name || !value) return;
    // An empty value means unset, so an empty string cannot be stored from here. With stateset
    // "character", name "run automation scripts" and value "no", setState runs and automationPage
    // refuses from then on; the same request with an empty value removes the entry and lets
    // scripts run again.
    if (value->empty()) {
        unsetState(request.ref, *set, *name);
    } else {
        setState(request.ref, *set, *name, *value);
    }
}

brimvane::HttpResponse settingsPage(const LocalPageRequest& request) {
    applySettingsAction(request);
    // Nothing was fetched for this page, so the request's own URI also serves as the retrieved one
    // and a fixed text takes the place of the page.
    return handleRequest(request.ref, request.uri, request.uri, {}, request.fields, kEmptyPage);
}

// The automation script's page and URL; a failing script gives its message
// in red over the placeholder, escaped so that it shows as written.
brimvane::LoadedPage runAutomationScript(const LocalPageRequest& request) {
    // The type follows from whether form fields exist at all: a form without a single pair still
    // counts as "POST". The pairs are allParams, so the script sees the pwd too.
    auto result = installedScripts()->runInterceptScript(request.ref, request.uri, request.params,
                                                         request.fields ? "POST" : "GET");
    if (auto* failure = std::get_if<ScriptFailure>(&result)) {
        std::string text = "intercept.lua error: " + scriptFailureText(*failure);
        // The console gets the message as written; only the copy that goes into the page is
        // escaped.
        consoleLine(text);
        return {errorPage(htmlEscape(text), kAutomationScriptPlaceholder), brimvane::mkuri("/error")};
    }
    auto& page = std::get<InterceptedPage>(result);
    return {std::move(page.page), std::move(page.url)};
}

brimvane::HttpResponse automationPage(const LocalPageRequest& request) {
    // Only the exact value "no" disables the page; an entry that was never set compares unequal
    // and the script runs.
    if (getState(request.ref, "character", "run automation scripts") == std::optional<std::string>("no"))
        return htmlResponse(kAutomationDisabledText);
    brimvane::LoadedPage page = runAutomationScript(request);
    return handleRequest(request.ref, request.uri, page.uri, {}, request.fields, page.page);
}

using PageAction = brimvane::HttpResponse (*)(const LocalPageRequest&);

// Both isLocalPagePath and localPage read this one map, so a path that is recognised has an
// action. A new page needs just an entry here and gets the pwd check with it.
const std::map<std::string, PageAction>& pagesByPath() {
    static const std::map<std::string, PageAction> pages = {
        {"/custom-clear-lua-script-cache", clearScriptCache},
        {"/custom-logs", logsPage},
        {"/custom-settings", settingsPage},
        {"/brimvane-automation-script", automationPage},
    };
    return pages;
}

}  // namespace

bool isLocalPagePath(const std::string& path) { return pagesByPath().count(path) != 0; }

brimvane::HttpResponse checkPwd(const brimvane::Params& allParams, const brimvane::RefType& ref,
                           const std::function<brimvane::HttpResponse()>& pageAction) {
    // The status is read before the pwd is looked at, so a failing status read raises even for a
    // request without a pwd.
    brimvane::ApiInfo info = brimvane::getApiInfo(ref);
    std::optional<std::string> given = brimvane::lookupParam(allParams, "pwd");
    // An empty pwd never passes, even against a status whose pwd is empty.
    if (!given || given->empty() || !brimvane::constantTimeEquals(*given, info.pwd.value()))
        return htmlResponse(kInvalidPwdText);
    return pageAction();
}

brimvane::HttpResponse localPage(const brimvane::Uri& uri, const brimvane::OptParams& fields, const brimvane::Params& allParams,
                            const brimvane::RefType& ref) {
    // at() throws for a path outside the map, so callers ask isLocalPagePath first.
    PageAction action = pagesByPath().at(uri.path);
    LocalPageRequest request{uri, fields, allParams, ref};
    return checkPwd(allParams, ref, [&] { return action(request); });
}

}  // namespace brimvane
