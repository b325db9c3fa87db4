// submit_page, async_submit_page and get_api_itemid_info with their callbacks.
#include "scripts/page_requests.h"

#include <optional>
#include <string>

#include "core/console.h"
#include "core/logging.h"
#include "core/request_context.h"
#include "core/value_text.h"
#include "game/api.h"
#include "game/network.h"
#include "scripts/href.h"
#include "scripts/raw_functions.h"
#include "scripts/script_values.h"

namespace brimvane {

namespace {

// What a page call asked for, after the argument checks.
struct PageCall {
    std::string method;
    std::string url;
    // Empty when the third argument is missing or nil. A GET then uses the bare path, while a POST
    // is refused.
    brimvane::OptParams params;
};

// The request target: a path (or path and query) and the form fields of a POST.
struct PageTarget {
    std::string uriText;
    // Empty for a GET, whose parameters are already in uriText; set for a POST. submitPage picks
    // the GET or POST call by this alone.
    brimvane::OptParams fields;
};

PageCall readPageCall(lua_State* L, const std::string& name) {
    // The count includes an explicit nil, so a third argument of nil gives 3 here and needs its
    // own test below.
    int given = lua::getTop(L);
    if (given < 2) throw brimvane::UserError("Not enough parameters to " + name);
    auto method = lua::peek<std::string>(L, 1);
    auto url = lua::peek<std::string>(L, 2);
    if (!method || !url) throw brimvane::UserError("Wrong parameters to " + name);
    PageCall call{*method, *url, std::nullopt};
    if (given >= 3 && !lua::isNil(L, 3)) {
        if (!lua::isTable(L, 3)) throw brimvane::UserError(name + " parameter 3 is not a table");
        call.params = readParamTable(L, 3);
    }
    return call;
}

// The URL's path: it must parse and have a path from "/" without a query.
// The refusal shows the URL with its secret query fields masked (it reaches
// the console).
std::string checkedPath(const std::string& name, const std::string& url) {
    auto parsed = brimvane::Uri::parseReference(url);
    if (!parsed) throw brimvane::UserError(name + " error: unknown url " + brimvane::showText(maskedReferenceText(url)));
    // "/main.php" passes; "main.php", an empty path and "/main.php?a=1" are refused. A GET's
    // parameters belong in the table, which getTargetText turns into the query. Only the path is
    // returned, so nothing else of the reference goes on.
    if (parsed->path.rfind('/', 0) != 0 || !parsed->query.empty())
        throw brimvane::UserError(name + " error: unknown url " + maskedUriText(*parsed));
    return parsed->path;
}

std::string getTargetText(const std::string& name, const std::string& path, const brimvane::OptParams& params) {
    if (!params) return path;
    std::string built = pathWithParams(path, *params);
    // The built text is parsed again so that a result that is no valid reference fails here,
    // before a request, and the caller gets the URI's own spelling.
    auto parsed = brimvane::Uri::parseReference(built);
    if (!parsed) throw brimvane::UserError(name + " error: uri " + brimvane::showText(built) + " not recognized.");
    return parsed->text();
}

// The timed call that covers the choice of the method; GET and POST give
// their target to `use` inside it.
template <class Use>
auto withTarget(const brimvane::RefType& ref, const std::string& name, const PageCall& call, const std::string& path,
                Use&& use) {
    // The comparison is exact, so "get" ends at the unknown-method error. The empty second member
    // marks the target as having no form fields.
    if (call.method == "GET")
        return logLuaLine(ref, name + " GET", [&] { return use(PageTarget{getTargetText(name, path, call.params), {}}); });
    if (call.method == "POST")
        return logLuaLine(ref, name + " POST", [&] {
            if (!call.params) throw brimvane::UserError(name + " error: parameters Nothing not recognized.");
            return use(PageTarget{path, call.params});
        });
    throw brimvane::UserError(name + " error: unknown method " + brimvane::showText(call.method) + ", should be GET or POST");
}

// The script receives the page first and the URL second. The URL goes to it unmasked; the callers
// mask it only for the log.
int32_t pushPage(lua_State* L, const std::string& page, const brimvane::Uri& uri) {
    lua::pushByteString(L, page);
    lua::pushString(L, uri.text());
    return 2;
}

}  // namespace

int32_t submitPage(lua_State* L, const BoundContext& bound) {
    const std::string name = "submit_page";
    brimvane::RefType ref = bound.ref();
    logLuaLine(ref, "> submit_page_func", [] {});
    PageCall call = readPageCall(L, name);
    auto [page, finalUri] = logLuaLine(ref, name, [&] {
        return logLuaLine(ref, name + " results", [&] {
            std::string path = checkedPath(name, call.url);
            // The fetch happens inside the callback, so the timed line for GET or POST includes
            // waiting for the page.
            return withTarget(ref, name, call, path, [&](const PageTarget& target) {
                if (target.fields) return brimvane::pipelinePost(ref, target.uriText, *target.fields);
                return brimvane::pipelineGet(ref, target.uriText);
            });
        });
    });
    int32_t results = pushPage(L, page, finalUri);
    logLuaLine(ref, "< submit_page_func " + maskedUriText(finalUri), [] {});
    return results;
}

int32_t asyncSubmitPage(lua_State* L, const BoundContext& bound) {
    const std::string name = "async_submit_page";
    brimvane::RefType ref = bound.ref();
    logLuaLine(ref, "> async_submit_page_func", [] {});
    PageCall call = readPageCall(L, name);
    brimvane::Waiter<brimvane::PageOutcome> wait = logLuaLine(ref, name, [&] {
        return logLuaLine(ref, name + " results", [&] {
            std::string path = checkedPath(name, call.url);
            // The callback just hands the target back, so this timed call covers building it, not
            // the fetch. A bad method or missing POST table still fails at this call and not later
            // in the script's callback.
            PageTarget target = withTarget(ref, name, call, path, [](PageTarget t) { return t; });
            return ref.processing().pageFetcher(ref, brimvane::mkuri(target.uriText), target.fields);
        });
    });
    logLuaLine(ref, "< async_submit_page_func requested", [] {});
    // The lambda copies wait and bound because the script may call it long after this function has
    // returned. It pushes on C, the state of that later call, which can be another coroutine than
    // L.
    pushGuardedFunction(
        L,
        [wait, bound](lua_State* C) -> int32_t {
            brimvane::PageOutcome outcome = wait();
            logLuaLine(bound.ref(), "< async_submit_page_func result " + maskedUriText(brimvane::pageUri(outcome)), [] {});
            return pushPage(C, brimvane::pageText(outcome), brimvane::pageUri(outcome));
        },
        "async_submit_page_callback");
    return 1;
}

int32_t getApiItemidInfo(lua_State* L, const BoundContext& bound) {
    brimvane::RefType ref = bound.ref();
    return logLuaLine(ref, "get_api_itemid_info", [&]() -> int32_t {
        std::optional<int32_t> id = lua::peek<int32_t>(L, 1);
        // Without a usable id the script gets no results at all rather than an error, and no
        // request is sent.
        if (!id) return 0;
        brimvane::Waiter<brimvane::Json> answer = brimvane::requestItemInfoObj(*id, ref);
        pushGuardedFunction(
            L,
            [answer](lua_State* C) -> int32_t {
                // answer() waits for the reply on the script's thread; if it throws, the guard
                // raises a Lua error under the callback's name.
                pushJsonValue(C, answer());
                return 1;
            },
            "get_api_itemid_info_callback");
        return 1;
    });
}

}  // namespace brimvane
