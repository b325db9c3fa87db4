// What travels between the connection threads and the handlers: the handler
// type, the request item with its one-shot result cell, and the chat request
// queue. The queue and the cells are safe for any number of threads.
#pragma once

#include <functional>
#include <memory>

#include "core/request_context.h"
#include "core/thread_tools.h"
#include "transport/transport.h"

namespace brimvane {

// A page or chat handler: (request URI, optional form fields, context) -> answer.
using RequestHandler =
    std::function<brimvane::HttpResponse(const brimvane::Uri&, const brimvane::OptParams&, const brimvane::RefType&)>;

// One browser request on its way to a handler. Whoever runs the handler (the
// connection thread or the page worker for a page, a chat thread for chat)
// fills `result` with its answer or the failure that escaped it.
struct RequestItem {
    brimvane::Uri uri;
    brimvane::OptParams fields;
    brimvane::RefType context;
    brimvane::ResultCellPtr<brimvane::HttpResponse> result;
    brimvane::IntervalDepth intervalDepth;  // the same cell as the context's
};

using RequestQueue = brimvane::Queue<RequestItem>;
using RequestQueuePtr = std::shared_ptr<RequestQueue>;

}  // namespace brimvane
