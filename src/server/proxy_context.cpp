// Context completion: the page and chat roads, and the context of a login.
#include "server/proxy_context.h"

#include "core/console.h"
#include "game/api.h"
#include "game/state_load.h"
#include "game/upstream.h"
#include "server/proxy_login.h"
#include "server/proxy_page.h"

namespace brimvane {

namespace {

// Fixes the last argument to false, which gives the chat road its fetch without a status refresh
// in the slot where the page road has rawFetchAsync.
brimvane::Waiter<brimvane::UpstreamResult> sendWithoutRefresh(const brimvane::RefType& ref, const brimvane::Uri& uri,
                                                    const brimvane::OptParams& fields) {
    return brimvane::pipelinedRequest(ref, uri, fields, false);
}

brimvane::ProcessingRefStuff pageRoadFunctions() {
    return brimvane::ProcessingRefStuff{processPage, loadPageNow, rawFetchAsync, brimvane::pipelinedRequest,
                                   brimvane::cachedApiStatus};
}

// The functions are matched to their slots by position. The second one is null here, where the
// page road has loadPageNow, so it must not be called on a chat context without a check.
brimvane::ProcessingRefStuff chatRoadFunctions() {
    return brimvane::ProcessingRefStuff{processPageSync, nullptr, sendWithoutRefresh, brimvane::pipelinedRequest,
                                   brimvane::cachedApiStatus};
}

}  // namespace

// Works on a copy and returns it even when the state cannot be loaded: the failure is printed and
// stateValid tells the caller.
brimvane::RefType makeRef(const brimvane::RefType& context) {
    brimvane::RefType ref = context;
    ref.processingstuff = pageRoadFunctions();
    try {
        brimvane::prefetchStatus(ref);
        bool awaitsFill = loadStateFromDb(ref);
        ref.stateValid = true;
        // Runs with stateValid already true; if filling throws, the catch below sets it back to
        // false.
        if (awaitsFill) fillNewStateDatabase(ref);
    } catch (...) {
        consoleLine("loadstate exception: " + brimvane::currentExceptionText());
        ref.stateValid = false;
    }
    return ref;
}

// Loads no state, so stateValid stays as it was in the given context.
brimvane::RefType makeChatRef(const brimvane::RefType& context) {
    brimvane::RefType ref = context;
    ref.processingstuff = chatRoadFunctions();
    return ref;
}

brimvane::RefType loginContext(const brimvane::RefType& context, const std::string& cookie) {
    brimvane::RefType ref = context;
    brimvane::ConnectionType connection = context.connection();
    connection.cookie = cookie;
    ref.otherstuff.connection = std::move(connection);
    // A new object, because the copied context still shares its session data with the original.
    // Only the two database runners are carried over; everything else starts fresh for the new
    // cookie.
    auto data = std::make_shared<brimvane::SessionDataType>();
    data->logDbRunner = context.sessiondata()->logDbRunner;
    data->stateDbRunner = context.sessiondata()->stateDbRunner;
    ref.otherstuff.sessiondata = std::move(data);
    return ref;
}

}  // namespace brimvane
