// Browser connections served by the threads that accept them. At most two
// pooled acceptors wait for connections at a time: the leader, which takes
// every connection that comes while it waits, and the standby, which takes
// only those that come while no leader waits. A thread serves the connection
// it took itself: no other thread is woken on the way. One that took a
// connection and left neither acceptor waiting starts a standby before it
// serves; after serving, it takes the leader's place when it is free (so
// connections one after the other are served by one thread), else the
// standby's, else it ends. The calling thread accepts nothing: it waits for
// the console interrupt or a fatal accept failure. Failures of a
// connection's body end only that connection ("proxyError Some: ").
#pragma once

#include <functional>

#include "server/interrupt.h"
#include "transport/connection.h"

namespace brimvane {

// Serves one accepted (close-on-exec) connection on the acceptor thread that took it.
using AcceptedConnectionBody = std::function<void(brimvane::Socket)>;

// Serves the connections of the listening socket `listening` with `serve` for
// the rest of the run. Ends with UserInterrupt once `interrupt` is raised, or
// with the std::system_error "accept" of a failure other than a dropped
// connection or a shortage of descriptors or memory (which is printed once,
// "accept: <error text>; trying again when connections close", and waited
// out in 100 ms pauses). When it ends, no acceptor takes a connection any
// more and the port refuses them; connections being served go on. The
// listening descriptor is made non-blocking and stays open until the
// process ends. A failure to make it so, or to watch it, is raised as the
// std::system_error "fcntl", "epoll_create1" or "epoll_ctl"; a failure to
// start the first acceptor is raised as it is.
[[noreturn]] void serveAcceptedConnections(brimvane::Socket listening, AcceptedConnectionBody serve,
                                           const InterruptSignal* interrupt);

}  // namespace brimvane
