// The local HTTP server: runProxyServer creates the server-wide queues, maps
// and threads in their fixed order, listens on 127.0.0.1, runs the start-up
// task (data-file check, readiness, browser) and hands the listening socket to
// the acceptors (server/acceptors.h): pooled threads that each serve the
// connection they accept. The calling thread then only waits for the end of
// the run. It never returns: it ends only with a failure (the port cannot be
// used, accept fails, or the console interrupt "user interrupt").
#pragma once

#include <functional>

#include "server/interrupt.h"
#include "server/requests.h"
#include "server/sessions.h"
#include "transport/transport.h"

namespace brimvane {

inline constexpr int kDefaultPort = 18481;

// BRIMVANE_PORT as a whole number from 1 to 65535, or the default when unset;
// any other value fails with a runtime_error naming the setting.
int portSetting();

using ConnectionHandler = std::function<void(brimvane::BrowserStream&, const ServerValues&)>;

// The body of a browser connection, on the thread that accepted it: before `ready` the request is read and
// answered 503; after it `handle` serves it. Failures print "proxyError IO: "
// (input/output failures) or "proxyError Some: " and end only this
// connection, which is closed in every case.
void serveConnection(brimvane::BrowserStream& stream, const ServerValues& server, bool ready,
                     const ConnectionHandler& handle = handleConnection);

// Serves for the rest of the run. With `interrupt`, raising it ends the run
// with UserInterrupt, in this order: the port refuses connections at once and
// a request read from then on is not served; the requests already read are finished, answer
// and page-load row (for at most 5 seconds; one still unfinished then gets no
// answer); then the page loggers and the database writers run what is queued
// (for at most 5 seconds more), and the log writer writes its queued lines
// (for at most 2).
[[noreturn]] void runProxyServer(RequestHandler pageHandler, RequestHandler chatHandler, int port,
                                 const InterruptSignal* interrupt = nullptr);

}  // namespace brimvane
