// Browser connections served by the threads that accept them. Acceptor
// threads (pooled) block in accept on the listening socket, the kernel wakes
// one of them per connection, and that thread serves the connection itself:
// no other thread is woken on the way. An acceptor that takes a connection
// and leaves no other acceptor waiting starts one more before it serves;
// after serving it goes back to accepting unless enough others already wait,
// else it ends. The calling thread accepts nothing: it waits for the console
// interrupt or a fatal accept failure. Failures of a connection's body end
// only that connection ("proxyError Some: ").
#pragma once

#include <functional>

#include "server/interrupt.h"
#include "transport/connection.h"

namespace brimvane {

// Serves one accepted (close-on-exec) connection on the acceptor thread that took it.
using AcceptedConnectionBody = std::function<void(qel::Socket)>;

// Acceptors waiting in accept beyond which one that has served a connection ends.
inline constexpr int kEnoughWaitingAcceptors = 2;

// Serves the connections of the listening socket `listening` with `serve` for
// the rest of the run. Ends with UserInterrupt once `interrupt` is raised, or
// with the std::system_error "accept" of a failure other than a dropped
// connection or a shortage of descriptors or memory (which is printed once,
// "accept: <error text>; trying again when connections close", and waited
// out in 100 ms pauses). When it ends, no acceptor takes a connection any
// more and the port refuses them; connections being served go on. The
// listening descriptor stays open until the process ends. A failure to start
// the first acceptor is raised as it is.
[[noreturn]] void serveAcceptedConnections(qel::Socket listening, AcceptedConnectionBody serve,
                                           const InterruptSignal* interrupt);

}  // namespace brimvane
