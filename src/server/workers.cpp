// The page step, the chat worker and the log threads.
#include "server/workers.h"

#include "core/console.h"
#include "core/logging.h"

namespace brimvane {

// The answer's wake is put off like the other wakes of this thread: on the
// page worker that is to its next wait (see AfterAnswer).
void servePageRequest(RequestItem item, const RequestHandler& handler, const brimvane::RefType& background) {
    item.intervalDepth->store(0);
    item.result->fillQuietlyFrom([&] {
        logPageRequestMarker(background, item.uri, item.fields);
        std::string uriText = maskedUriText(item.uri);
        timeAction(background, "request", uriText);
        return logTimeInterval(background, "creating response for: " + uriText,
                               [&] { return handler(item.uri, item.fields, item.context); });
    });
    brimvane::afterAnswer([result = item.result] { result->wakeWaiters(); });
}

void startChatRequest(RequestItem item, const RequestHandler& handler) {
    brimvane::startThread("chat request", [item = std::move(item), handler] {
        item.result->fillFrom([&] { return handler(item.uri, item.fields, item.context); });
    });
}

void runLogAction(const brimvane::LogAction& action) {
    try {
        action();
    } catch (...) {
        consoleLine(kWriteLogErrorPrefix + brimvane::currentExceptionText());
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

void writeLogBatch(brimvane::ActionQueue& queue) {
    queue.runBatch([](const brimvane::ActionQueue::Batch& batch) {
        LogFileBatch files;
        for (const auto& action : batch) runLogAction(action);
    });
}

void logWriter(brimvane::ActionQueuePtr queue) {
    for (;;) writeLogBatch(*queue);
}

void discardLogActions(brimvane::ActionQueuePtr queue) {
    for (;;) queue->runBatch([](const brimvane::ActionQueue::Batch&) {});
}

}  // namespace brimvane
