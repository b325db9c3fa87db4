// The request pipeline.
#include "server/proxy_pipeline.h"

#include "core/console.h"
#include "core/failures.h"
#include "core/form_fields.h"
#include "core/logging.h"
#include "core/request_context.h"
#include "game/state.h"
#include "gamedata/check_thread.h"
#include "scripts/script_points.h"
#include "server/answers.h"
#include "server/error_page.h"
#include "server/proxy_context.h"
#include "server/proxy_local_pages.h"
#include "server/proxy_login.h"
#include "server/proxy_page.h"

namespace brimvane {

namespace {

// One page request on its way through the pipeline.
struct PageRequest {
    // The URI as the browser asked for it, secrets included; anything written to a log or the
    // console uses uriText instead.
    brimvane::Uri uri;
    brimvane::OptParams fields;
    brimvane::RefType connectionRef;  // as the connection thread built it
    brimvane::RefType firstRef;       // after the first makeRef
    brimvane::Params params;          // allParams
    // Taken once per request, so intercept.lua and automate.lua come from the same installed set
    // even if another set is installed meanwhile.
    std::shared_ptr<ScriptPoints> scripts;
    std::string uriText;         // for section labels and console lines

    const std::string& path() const { return uri.path; }
    // Only the presence of a form decides, so a form without any fields still counts as POST.
    std::string requestType() const { return fields ? "POST" : "GET"; }
};

// The flag is tested first, so getState never runs on a context whose state cannot be read. Only
// the exact value "no" switches automation off; an unset value or any other text leaves it on.
bool automationAllowed(const brimvane::RefType& ref, bool stateReadable) {
    if (!stateReadable) return false;
    return getState(ref, "character", "run automation scripts") != std::optional<std::string>("no");
}

brimvane::PageOutcome getpage(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields) {
    return brimvane::loadPage(ref, uri, fields);
}

// ---- the default pipeline's steps ------------------------------------------

brimvane::PageOutcome intercept(const PageRequest& request) {
    auto result = logTimeInterval(request.firstRef, "intercepting: " + request.uriText, [&] {
        return request.scripts->runInterceptScript(request.firstRef, request.uri, request.params,
                                                   request.requestType());
    });
    // No page has been fetched that could be shown, so the error page carries a placeholder and
    // the made-up address /error. As a FailedPage it ends the pipeline: neither automate.lua nor
    // printer.lua runs after it.
    if (auto* failure = std::get_if<ScriptFailure>(&result)) {
        std::string text = "intercept.lua error: " + scriptFailureText(*failure);
        consoleLine(text);
        return brimvane::FailedPage{errorPage(text, kNoPageLoadedPlaceholder), brimvane::mkuri("/error")};
    }
    auto& page = std::get<InterceptedPage>(result);
    return brimvane::LoadedPage{std::move(page.page), std::move(page.url)};
}

// The script gets both addresses, the one requested and the one the page came from, since a
// redirect can make them differ.
brimvane::PageOutcome automate(const PageRequest& request, const brimvane::RefType& ref, const brimvane::LoadedPage& loaded) {
    auto result = logTimeInterval(ref, "automating: " + request.uriText, [&] {
        return request.scripts->runAutomateScript(ref, request.uri, loaded.uri, loaded.page, request.params);
    });
    if (auto* failure = std::get_if<ScriptFailure>(&result)) {
        std::string text = "automate.lua error: " + scriptFailureText(*failure);
        consoleLine(text);
        // The error page includes the page as it was before automate.lua, so the player still sees
        // the result of a request the game has already carried out.
        return brimvane::FailedPage{errorPage(text, loaded.page), loaded.uri};
    }
    // The script returns text only, so the address of the loaded page is carried over for
    // printer.lua.
    return brimvane::LoadedPage{std::get<std::string>(std::move(result)), loaded.uri};
}

// The context of the answer: a second makeRef after a page that intercept.lua
// fetched (it may have changed the day or ascension), unless it ended in the afterlife.
brimvane::RefType contextAfterPage(const PageRequest& request, bool intercepted, const brimvane::LoadedPage& loaded) {
    if (!intercepted || loaded.uri.path == "/afterlife.php") return request.firstRef;
    // Built from connectionRef, not from firstRef, so the context is completed afresh and not
    // layered on the one made before the page.
    return logTimeInterval(request.firstRef, "make ref-2 for: " + request.uriText,
                           [&] { return makeRef(request.connectionRef); });
}

brimvane::HttpResponse answerPage(const PageRequest& request, const brimvane::RefType& ref, const brimvane::PageOutcome& outcome) {
    // A failed page is already a finished error page and goes out as it is, without printer.lua.
    if (auto* failed = std::get_if<brimvane::FailedPage>(&outcome)) return htmlResponse(failed->page);
    const auto& loaded = std::get<brimvane::LoadedPage>(outcome);
    return logTimeInterval(ref, "run handle request for: " + request.uriText, [&] {
        return handleRequest(ref, request.uri, loaded.uri, {}, request.fields, loaded.page);
    });
}

brimvane::HttpResponse defaultPipeline(const PageRequest& request) {
    bool readable = brimvane::canReadState(request.firstRef);
    // The state must be stored before the logout is forwarded, while the session can still write
    // to the server. If storing throws, the request ends here and the player stays logged in.
    if (readable && request.path() == "/logout.php") storeStateOnServer(request.firstRef);

    // Decides two things: who fetches the page, intercept.lua or getpage, and whether
    // contextAfterPage makes a second context.
    bool intercepted = automationAllowed(request.firstRef, readable);
    brimvane::PageOutcome outcome =
        intercepted ? intercept(request)
                    : logTimeInterval(request.firstRef, "run getpage for: " + request.uriText,
                                      [&] { return getpage(request.firstRef, request.uri, request.fields); });
    // Has to come before the std::get below, which would throw on a FailedPage.
    if (std::holds_alternative<brimvane::FailedPage>(outcome)) return answerPage(request, request.firstRef, outcome);

    // automate's outcome is built in whole before it replaces the one `loaded` is part of.
    const brimvane::LoadedPage& loaded = std::get<brimvane::LoadedPage>(outcome);
    brimvane::RefType second = contextAfterPage(request, intercepted, loaded);
    // Asked again on the second context, because the page or intercept.lua may have changed the
    // setting or made the state unreadable. When automation is off, the loaded page goes on to the
    // printer untouched.
    if (automationAllowed(second, brimvane::canReadState(second))) outcome = automate(request, second, loaded);
    return answerPage(request, second, outcome);
}

// ---- local roads ---------------------------------------------------------------

// What a local road does when the state cannot be read: the path is fetched
// like any page, and a fight or choice gets the red block instead of printer.lua.
brimvane::HttpResponse stateGateFallback(const PageRequest& request) {
    consoleLine(kCantReadStateLine);
    brimvane::PageOutcome outcome = getpage(request.firstRef, request.uri, request.fields);
    if (auto* failed = std::get_if<brimvane::FailedPage>(&outcome)) return htmlResponse(failed->page);
    const auto& loaded = std::get<brimvane::LoadedPage>(outcome);
    // The address the page came from counts, not the one requested: a request for /custom-settings
    // that the game redirects to /fight.php gets the red block.
    if (loaded.uri.path == "/fight.php" || loaded.uri.path == "/choice.php")
        return htmlResponse(errorPage("Error: brimvane can't read state!", loaded.page));
    return handleRequest(request.firstRef, request.uri, loaded.uri, {}, request.fields, loaded.page);
}

template <class Action>
brimvane::HttpResponse localRoad(const PageRequest& request, Action&& action) {
    // The login is let through without state because a browser that is not logged in yet has none
    // to read.
    if (brimvane::canReadState(request.firstRef) || request.path() == "/login.php") return action();
    return stateGateFallback(request);
}

brimvane::HttpResponse dispatch(const PageRequest& request) {
    // Local paths are tested before anything else, so the game server never sees them while the
    // state is readable.
    if (isLocalPagePath(request.path()))
        return localRoad(request, [&] { return localPage(request.uri, request.fields, request.params, request.firstRef); });
    // Only a submitted form is a login. A plain GET of /login.php takes the default pipeline like
    // any other page.
    if (request.path() == "/login.php" && request.fields)
        return localRoad(request,
                         [&] { return login(request.uri, *request.fields, request.connectionRef, request.firstRef); });
    return defaultPipeline(request);
}

}  // namespace

// Duplicates are kept in order: ?a=1 with a form field a=2 gives a=1, a=2. A URI that yields no
// query pairs contributes nothing.
brimvane::Params allParams(const brimvane::Uri& uri, const brimvane::OptParams& fields) {
    brimvane::Params params = brimvane::uriParams(uri).value_or(brimvane::Params{});
    if (fields) params.insert(params.end(), fields->begin(), fields->end());
    return params;
}

void requireGameServerBase(const brimvane::RefType& ref) {
    if (!ref.connection().baseUri.isAbsolute())
        throw brimvane::InternalError("The game server address (BRIMVANE_SERVER) is not an absolute URI");
}

brimvane::HttpResponse proxyHandler(const brimvane::Uri& uri, const brimvane::OptParams& fields, const brimvane::RefType& connectionRef) {
    // Checked before makeRef, which needs the game server to complete the context.
    requireGameServerBase(connectionRef);
    requestDataFileCheck();
    // firstRef starts as a copy of the connection's context and is replaced just below;
    // request.uriText is needed for that step's label, so the request is built first.
    PageRequest request{uri, fields, connectionRef, connectionRef, allParams(uri, fields), installedScripts(),
                        maskedUriText(uri)};
    request.firstRef = logTimeInterval(connectionRef, "make ref for: " + request.uriText,
                                       [&] { return makeRef(connectionRef); });
    return logTimeInterval(request.firstRef, "run handler for: " + request.uriText, [&] { return dispatch(request); });
}

brimvane::HttpResponse handleRequest(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::Uri& retrieved,
                                const brimvane::HeaderPairs& extraHeaders, const brimvane::OptParams& fields,
                                const std::string& page) {
    std::string uriText = maskedUriText(uri);
    // Unlike allParams, this includes the retrieved URI's query too, so /main.php?x=1 fetched
    // without a redirect gives x=1 twice.
    brimvane::Params params = pageScriptParams(uri, retrieved, fields);
    auto scripts = installedScripts();
    auto printed = logTimeInterval(ref, "printing: " + uriText, [&] {
        return scripts->runPrinterScript(ref, uri, retrieved, page, params);
    });
    std::string body;
    // The answer stays a 200 with the unprinted page inside the error page. Unlike the intercept
    // and automate steps, this one writes no console line.
    if (auto* failure = std::get_if<ScriptFailure>(&printed)) {
        body = errorPage("printer.lua error: " + scriptFailureText(*failure), page);
    } else {
        body = std::get<std::string>(std::move(printed));
    }
    return logTimeInterval(ref, "making response", [&] { return htmlResponse(std::move(body), extraHeaders); });
}

}  // namespace brimvane
