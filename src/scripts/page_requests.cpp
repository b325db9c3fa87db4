// submit_page, async_submit_page and get_api_itemid_info with their callbacks.
#include "scripts/page_requests.h"

#include <optional>
#include <string>

#include "core/console.h"
#include "core/logging.h"
#include "core/util.h"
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
    // Empty when the script gave no third argument or nil, which a POST refuses and a GET accepts.
    qel::OptParams params;
};

// The request target: a path (or path and query) and the form fields of a POST.
struct PageTarget {
    std::string uriText;
    // Set for a POST and empty for a GET, whose parameters are already in the query of uriText.
    // submitPage picks the request by this.
    qel::OptParams fields;
};

// Checks count, then types, then the optional table, and throws at the first mismatch, before any
// request is made.
PageCall readPageCall(lua_State* L, const std::string& name) {
    int given = scripting::getTop(L);
    if (given < 2) throw qel::UserError("Not enough parameters to " + name);
    auto method = scripting::peek<std::string>(L, 1);
    auto url = scripting::peek<std::string>(L, 2);
    if (!method || !url) throw qel::UserError("Wrong parameters to " + name);
    PageCall call{*method, *url, std::nullopt};
    if (given >= 3 && !scripting::isNil(L, 3)) {
        if (!scripting::isTable(L, 3)) throw qel::UserError(name + " parameter 3 is not a table");
        call.params = readParamTable(L, 3);
    }
    return call;
}

// The URL's path: it must parse and have a path from "/" without a query.
std::string checkedPath(const std::string& name, const std::string& url) {
    // "inventory.php" fails for lack of a leading slash and "/x?y=1" for its query; parameters
    // have to come in the table. Just the path part is handed on.
    auto parsed = qel::Uri::parseReference(url);
    if (!parsed) throw qel::UserError(name + " error: unknown url " + qel::showText(url));
    if (parsed->path.rfind('/', 0) != 0 || !parsed->query.empty())
        throw qel::UserError(name + " error: unknown url " + parsed->text());
    return parsed->path;
}

// The path with its query is parsed again, and the parsed form's text is what gets requested.
std::string getTargetText(const std::string& name, const std::string& path, const qel::OptParams& params) {
    if (!params) return path;
    std::string built = pathWithParams(path, *params);
    auto parsed = qel::Uri::parseReference(built);
    if (!parsed) throw qel::UserError(name + " error: uri " + qel::showText(built) + " not recognized.");
    return parsed->text();
}

// The timed call that covers the choice of the method; GET and POST give
// their target to `use` inside it.
template <class Use>
auto withTarget(const qel::RefType& ref, const std::string& name, const PageCall& call, const std::string& path,
                Use&& use) {
    // The comparison is exact, so "get" is refused. `use` runs inside the logged call, which
    // therefore also covers the work done there.
    if (call.method == "GET")
        return logLuaLine(ref, name + " GET", [&] { return use(PageTarget{getTargetText(name, path, call.params), {}}); });
    if (call.method == "POST")
        return logLuaLine(ref, name + " POST", [&] {
            if (!call.params) throw qel::UserError(name + " error: parameters Nothing not recognized.");
            return use(PageTarget{path, call.params});
        });
    throw qel::UserError(name + " error: unknown method " + qel::showText(call.method) + ", should be GET or POST");
}

// The return value tells Lua how many results were pushed: the page bytes, then the URI text.
int32_t pushPage(lua_State* L, const std::string& page, const qel::Uri& uri) {
    scripting::pushByteString(L, page);
    scripting::pushString(L, uri.text());
    return 2;
}

}  // namespace

// Fetches the page before returning to the script. The "> submit_page_func" line is written ahead
// of the argument checks, so a refused call leaves it without a matching "<" line.
int32_t submitPage(lua_State* L, const BoundContext& bound) {
    const std::string name = "submit_page";
    qel::RefType ref = bound.ref();
    logLuaLine(ref, "> submit_page_func", [] {});
    PageCall call = readPageCall(L, name);
    auto [page, finalUri] = logLuaLine(ref, name, [&] {
        return logLuaLine(ref, name + " results", [&] {
            std::string path = checkedPath(name, call.url);
            return withTarget(ref, name, call, path, [&](const PageTarget& target) {
                if (target.fields) return qel::pipelinePost(ref, target.uriText, *target.fields);
                return qel::pipelineGet(ref, target.uriText);
            });
        });
    });
    int32_t results = pushPage(L, page, finalUri);
    logLuaLine(ref, "< submit_page_func " + maskedUriText(finalUri), [] {});
    return results;
}

// Starts the request and returns a function; the script calls that function to get the page and
// its URI. Argument errors are raised here, not in the callback.
int32_t asyncSubmitPage(lua_State* L, const BoundContext& bound) {
    const std::string name = "async_submit_page";
    qel::RefType ref = bound.ref();
    logLuaLine(ref, "> async_submit_page_func", [] {});
    PageCall call = readPageCall(L, name);
    qel::Waiter<qel::PageOutcome> wait = logLuaLine(ref, name, [&] {
        return logLuaLine(ref, name + " results", [&] {
            std::string path = checkedPath(name, call.url);
            // Taken by value, because the target handed to the lambda is a temporary that ends
            // with the call.
            PageTarget target = withTarget(ref, name, call, path, [](PageTarget t) { return t; });
            return ref.processing().pageFetcher(ref, qel::mkuri(target.uriText), target.fields);
        });
    });
    logLuaLine(ref, "< async_submit_page_func requested", [] {});
    // The callback runs after this function has returned, so it holds its own copies of the waiter
    // and the context.
    pushGuardedFunction(
        L,
        [wait, bound](lua_State* C) -> int32_t {
            qel::PageOutcome outcome = wait();
            logLuaLine(bound.ref(), "< async_submit_page_func result " + maskedUriText(qel::pageUri(outcome)), [] {});
            // Results go to C, the state that calls the callback. It can differ from L when the
            // script calls from another coroutine.
            return pushPage(C, qel::pageText(outcome), qel::pageUri(outcome));
        },
        "async_submit_page_callback");
    return 1;
}

// Without a usable integer id the script gets no result and nothing is requested. Otherwise the
// request is made at once and one function is returned.
int32_t getApiItemidInfo(lua_State* L, const BoundContext& bound) {
    qel::RefType ref = bound.ref();
    return logLuaLine(ref, "get_api_itemid_info", [&]() -> int32_t {
        std::optional<int32_t> id = scripting::peek<int32_t>(L, 1);
        if (!id) return 0;
        qel::Waiter<qel::Json> answer = qel::requestItemInfoObj(*id, ref);
        pushGuardedFunction(
            L,
            [answer](lua_State* C) -> int32_t {
                // The answer becomes a Lua value here, on the state making the call, and not when
                // it was requested.
                pushJsonValue(C, answer());
                return 1;
            },
            "get_api_itemid_info_callback");
        return 1;
    });
}

}  // namespace brimvane
