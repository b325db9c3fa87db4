// The page step, the chat worker and the log threads.
#include "server/workers.h"

#include "core/console.h"
#include "core/logging.h"

namespace brimvane {

// The answer's wake is put off like the other wakes of this thread: on the
// page worker that is to its next wait (see AfterAnswer).
void servePageRequest(RequestItem item, const RequestHandler& handler, const qel::RefType& background) {
    item.intervalDepth->store(0);
    item.result->fillQuietlyFrom([&] {
        logPageRequestMarker(background, item.uri, item.fields);
        std::string uriText = maskedUriText(item.uri);
        timeAction(background, "request", uriText);
        return logTimeInterval(background, "creating response for: " + uriText,
                               [&] { return handler(item.uri, item.fields, item.context); });
    });
    qel::afterAnswer([result = item.result] { result->wakeWaiters(); });
}

void startChatRequest(RequestItem item, const RequestHandler& handler) {
    qel::startThread("chat request", [item = std::move(item), handler] {
        item.result->fillFrom([&] { return handler(item.uri, item.fields, item.context); });
    });
}

void runLogAction(const qel::LogAction& action) {
    try {
        action();
    } catch (...) {
        consoleLine(kWriteLogErrorPrefix + qel::currentExceptionText());
    }
}

void chatWorker(RequestQueuePtr queue, RequestHandler handler) {
    for (;;) {
        RequestItem item = queue->pop();
        auto result = item.result;
        try {
            startChatRequest(std::move(item), handler);
        } catch (...) {
            // The thread could not be started: the waiting connection gets a 500.
            result->setFailure(std::current_exception());
        }
    }
}

void writeLogBatch(qel::ActionQueue& queue) {
    queue.runBatch([](const qel::ActionQueue::Batch& batch) {
        LogFileBatch files;
        for (const auto& action : batch) runLogAction(action);
    });
}

void logWriter(qel::ActionQueuePtr queue) {
    for (;;) writeLogBatch(*queue);
}

void discardLogActions(qel::ActionQueuePtr queue) {
    for (;;) queue->runBatch([](const qel::ActionQueue::Batch&) {});
}

}  // namespace brimvane
