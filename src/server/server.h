// The local HTTP server: runProxyServer creates the server-wide queues, maps
// and threads in their fixed order, listens on 127.0.0.1, runs the start-up
// task (data-file check, readiness, browser) and then the accept loop on the
// calling thread; each browser connection is served on a pooled thread. It never
// returns: it ends only with a failure (the port cannot be used, accept
// fails, or the console interrupt "user interrupt").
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

using ConnectionHandler = std::function<void(qel::BrowserStream&, const ServerValues&)>;

// The body of a connection thread: before `ready` the request is read and
// answered 503; after it `handle` serves it. Failures print "proxyError IO: "
// (input/output failures) or "proxyError Some: " and end only this
// connection, which is closed in every case.
void serveConnection(qel::BrowserStream& stream, const ServerValues& server, bool ready,
                     const ConnectionHandler& handle = handleConnection);

// Serves for the rest of the run. With `interrupt`, raising it ends the run
// with UserInterrupt, once the database writers have run what is queued
// (for at most 5 seconds).
[[noreturn]] void runProxyServer(RequestHandler pageHandler, RequestHandler chatHandler, int port,
                                 const InterruptSignal* interrupt = nullptr);

}  // namespace brimvane
