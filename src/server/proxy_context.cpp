// Context completion: the page and chat roads, and the context of a login.
#include "server/proxy_context.h"

#include "core/console.h"
#include "game/api.h"
#include "game/state_load.h"
#include "game/upstream.h"
#include "server/proxy_page.h"

namespace brimvane {

namespace {

// The raw page fetcher is called with three arguments, so the fourth argument of pipelinedRequest
// is fixed to false here.
qel::Waiter<qel::UpstreamResult> sendWithoutRefresh(const qel::RefType& ref, const qel::Uri& uri,
                                                    const qel::OptParams& fields) {
    return qel::pipelinedRequest(ref, uri, fields, false);
}

qel::ProcessingRefStuff pageRoadFunctions() {
    return qel::ProcessingRefStuff{processPage, loadPageNow, rawFetchAsync, qel::pipelinedRequest,
                                   qel::cachedApiStatus};
}

qel::ProcessingRefStuff chatRoadFunctions() {
    // The null second slot means that a chat context has no loadPageNow; code that wants it must
    // test the slot before calling.
    return qel::ProcessingRefStuff{processPageSync, nullptr, sendWithoutRefresh, qel::pipelinedRequest,
                                   qel::cachedApiStatus};
}

}  // namespace

qel::RefType makeRef(const qel::RefType& context) {
    qel::RefType ref = context;
    ref.processingstuff = pageRoadFunctions();
    try {
        qel::prefetchStatus(ref);
        loadStateFromDb(ref);
        // Reached only when both calls above returned. The copied context may carry true from
        // before, so the catch has to write false itself.
        ref.stateValid = true;
    } catch (...) {
        consoleLine("loadstate exception: " + qel::currentExceptionText());
        ref.stateValid = false;
    }
    return ref;
}

qel::RefType makeChatRef(const qel::RefType& context) {
    qel::RefType ref = context;
    ref.processingstuff = chatRoadFunctions();
    return ref;
}

qel::RefType loginContext(const qel::RefType& context, const std::string& cookie) {
    qel::RefType ref = context;
    // The connection is changed as a copy and put into the new context, so the caller's context
    // keeps its old cookie.
    qel::ConnectionType connection = context.connection();
    connection.cookie = cookie;
    ref.otherstuff.connection = std::move(connection);
    // Copying a context copies only the pointer to its session data, so without a new object both
    // logins would share one status and state.
    auto data = std::make_shared<qel::SessionDataType>();
    data->logDbRunner = context.sessiondata()->logDbRunner;
    data->stateDbRunner = context.sessiondata()->stateDbRunner;
    ref.otherstuff.sessiondata = std::move(data);
    return ref;
}

}  // namespace brimvane
