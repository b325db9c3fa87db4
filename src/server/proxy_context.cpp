// Context completion and the cached game status.
#include "server/proxy_context.h"

#include <mutex>

#include "core/console.h"
#include "game/api.h"
#include "game/state_load.h"
#include "game/upstream.h"
#include "server/proxy_page.h"

namespace brimvane {

namespace {

qel::Waiter<qel::UpstreamResult> sendWithoutRefresh(const qel::RefType& ref, const qel::Uri& uri,
                                                    const qel::OptParams& fields) {
    return qel::pipelinedRequest(ref, uri, fields, false);
}

qel::ProcessingRefStuff pageRoadFunctions() {
    return qel::ProcessingRefStuff{processPage, rawFetchAsync, qel::pipelinedRequest, cachedApiStatus};
}

qel::ProcessingRefStuff chatRoadFunctions() {
    return qel::ProcessingRefStuff{processPageSync, sendWithoutRefresh, qel::pipelinedRequest, cachedApiStatus};
}

}  // namespace

qel::RefType makeRef(const qel::RefType& context) {
    qel::RefType ref = context;
    ref.processingstuff = pageRoadFunctions();
    try {
        qel::prefetchStatus(ref);
        loadStateFromDb(ref);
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

std::function<std::string()> cachedApiStatus(const qel::RefType& ref) {
    std::shared_ptr<qel::StatusCell> cell = ref.sessiondata()->statusCell.get();
    return [cell, ref]() -> std::string {
        std::lock_guard<std::mutex> lock(cell->mutex);  // held across the fetch: one fetch per cell
        if (!cell->status) cell->status = qel::getStatus(ref);
        return *cell->status;
    };
}

qel::RefType loginContext(const qel::RefType& context, const std::string& cookie) {
    qel::RefType ref = context;
    qel::ConnectionType connection = context.connection();
    connection.cookie = cookie;
    ref.otherstuff.connection = std::move(connection);
    auto data = std::make_shared<qel::SessionDataType>();
    data->logDbRunner = context.sessiondata()->logDbRunner;
    data->stateDbRunner = context.sessiondata()->stateDbRunner;
    ref.otherstuff.sessiondata = std::move(data);
    return ref;
}

}  // namespace brimvane
