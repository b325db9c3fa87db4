// The steps of the request roads and the log threads: one page request served
// in its turn of the page lane (so one page request runs at a time, on its
// connection thread or the page worker), the chat worker (one thread per chat
// request), the log writer (text-log actions in queue order, taken in
// batches) and the discarding chat log thread. The loop bodies never return
// and never let a failure escape; the single steps are exposed for tests.
#pragma once

#include "core/request_context.h"
#include "core/thread_tools.h"
#include "server/requests.h"

namespace brimvane {

// Serves one page request on the calling thread: resets its depth cell,
// writes its marker lines through `background`, runs the handler inside the
// "creating response for: " section, and fills the item's result cell with
// the answer or the failure. Its waiter's wake is put off (see AfterAnswer),
// so the waiter must also look by itself now and then.
void servePageRequest(RequestItem item, const RequestHandler& handler, const brimvane::RefType& background);
// Runs the chat handler on a thread of its own and fills the result cell.
void startChatRequest(RequestItem item, const RequestHandler& handler);
// Runs one log action; a failure prints "writelog error: " and is dropped.
void runLogAction(const brimvane::LogAction& action);
// Takes the queued log actions as one batch and runs them in queue order,
// each text-log file opened once for the whole batch.
void writeLogBatch(brimvane::ActionQueue& queue);

[[noreturn]] void chatWorker(RequestQueuePtr queue, RequestHandler handler);
[[noreturn]] void logWriter(brimvane::ActionQueuePtr queue);
// Takes every action of the chat log queue and drops it unrun.
[[noreturn]] void discardLogActions(brimvane::ActionQueuePtr queue);

}  // namespace brimvane
