// The four local pages and the pwd check in front of them.
#include "server/proxy_local_pages.h"

#include <map>
#include <optional>

#include "core/console.h"
#include "core/util.h"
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

// Holds references only, so it is valid just while localPage's arguments live; an action must not
// keep it for work that outlasts the call.
struct LocalPageRequest {
    const qel::Uri& uri;
    const qel::OptParams& fields;
    const qel::Params& params;  // allParams
    const qel::RefType& ref;
};

const std::string kEmptyPage = "Empty page.";

qel::HttpResponse clearScriptCache(const LocalPageRequest& request) {
    // The instances are released here, outside the cache's lock; a run that
    // still holds one (a chat.lua run) keeps it until it ends.
    auto dropped = request.ref.sessiondata()->luaCache.exchange({});
    return htmlResponse("Cleared Lua script cache.");
}

qel::HttpResponse logsPage(const LocalPageRequest& request) {
    return htmlResponse(customLogsPage(qel::lookupParam(request.params, "which"),
                                       qel::lookupParam(request.params, "pwd").value_or(""),
                                       request.ref.sessiondata()->logDbFileRunner));
}

// Without an action the page is only shown, and a "set state" that lacks stateset, name or value
// changes nothing. With stateset=character, name=run automation scripts and value=no, setState
// stores "no", and automationPage then answers with the disabled text; the same request with an
// empty value unsets the entry.
void applySettingsAction(const LocalPageRequest& request) {
    auto action = qel::lookupParam(request.params, "action");
    if (!action) return;
    if (*action != "set state") throw qel::InternalError("Custom settings action not recognized: " + *action);
    auto set = qel::lookupParam(request.params, "stateset");
    auto name = qel::lookupParam(request.params, "name");
    auto value = qel::lookupParam(request.params, "value");
    if (!set || !name || !value) return;
    if (value->empty()) {
        unsetState(request.ref, *set, *name);
    } else {
        setState(request.ref, *set, *name, *value);
    }
}

qel::HttpResponse settingsPage(const LocalPageRequest& request) {
    // The change comes before handleRequest, so whatever that runs on the placeholder page reads
    // the new value. An unknown action throws here and no page is built.
    applySettingsAction(request);
    return handleRequest(request.ref, request.uri, request.uri, {}, request.fields, kEmptyPage);
}

// The automation script's page and URL; a failing script gives its message
// in red over the placeholder, escaped so that it shows as written.
qel::LoadedPage runAutomationScript(const LocalPageRequest& request) {
    // The type follows from whether form fields are present, not from how many there are: an empty
    // field list still counts as "POST".
    auto result = installedScripts()->runInterceptScript(request.ref, request.uri, request.params,
                                                         request.fields ? "POST" : "GET");
    if (auto* failure = std::get_if<ScriptFailure>(&result)) {
        std::string text = "intercept.lua error: " + failure->message + "\n" + failure->traceback;
        consoleLine(text);
        // The address becomes "/error", so handleRequest gets the failure as a page retrieved from
        // there while the requested URI stays the script's own.
        return {errorPage(htmlEscape(text), kAutomationScriptPlaceholder), qel::mkuri("/error")};
    }
    auto& page = std::get<InterceptedPage>(result);
    return {std::move(page.page), std::move(page.url)};
}

qel::HttpResponse automationPage(const LocalPageRequest& request) {
    // Only a stored "no" switches automation off. An unset entry is an empty optional, which
    // differs from "no", so the script runs by default.
    if (getState(request.ref, "character", "run automation scripts") == std::optional<std::string>("no"))
        return htmlResponse(kAutomationDisabledText);
    qel::LoadedPage page = runAutomationScript(request);
    return handleRequest(request.ref, request.uri, page.uri, {}, request.fields, page.page);
}

using PageAction = qel::HttpResponse (*)(const LocalPageRequest&);

const std::map<std::string, PageAction>& pagesByPath() {
    // Built once at first use and constant afterwards, so connection threads can read it without a
    // lock. Routing and dispatch both use this table, so a new local page needs just one entry
    // here.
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

qel::HttpResponse checkPwd(const qel::Params& allParams, const qel::RefType& ref,
                           const std::function<qel::HttpResponse()>& pageAction) {
    // The status is read before the given pwd is looked at, so a failing status read escapes even
    // for a request that has no pwd.
    qel::ApiInfo info = qel::getApiInfo(ref);
    std::optional<std::string> given = qel::lookupParam(allParams, "pwd");
    // An empty pwd never passes, even against a status whose pwd is empty.
    if (!given || given->empty() || !qel::constantTimeEquals(*given, info.pwd.value()))
        return htmlResponse(kInvalidPwdText);
    return pageAction();
}

qel::HttpResponse localPage(const qel::Uri& uri, const qel::OptParams& fields, const qel::Params& allParams,
                            const qel::RefType& ref) {
    // Throws for a path that is not in the table, so callers ask isLocalPagePath first.
    PageAction action = pagesByPath().at(uri.path);
    LocalPageRequest request{uri, fields, allParams, ref};
    // Capturing by reference is fine because checkPwd runs the action, if at all, before it
    // returns.
    return checkPwd(allParams, ref, [&] { return action(request); });
}

}  // namespace brimvane
