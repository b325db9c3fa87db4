// Browser connections and game sessions: the server-wide values every
// connection thread shares, the session table (one game session per PHPSESSID
// and upstream target, created on first use and kept for the run), and
// handleConnection, which serves one browser request: a page request through
// the page lane (on the calling thread when the lane is idle, else by the
// page worker), a chat request through the chat worker's queue. Any number
// of connection threads may run handleConnection at once; the table's lock
// is held only to look up or create a session.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/request_context.h"
#include "core/thread_tools.h"
#include "server/requests.h"
#include "server/taken_requests.h"
#include "transport/transport.h"

namespace brimvane {

// The game server used when BRIMVANE_SERVER is not set: a name under the
// reserved ".invalid" domain, so no cookie or login leaves the machine until
// the player names the real server.
inline const std::string kDefaultGameServer = "http://game.brimvane.invalid/";

// The paths whose requests take the chat road.
bool isChatPath(const std::string& path);

// versionTag + " (" + platform + ")", the browser's agent after a blank, and
// the workaround text for agents naming "Safari" but not "Chrome".
std::string upstreamUserAgent(const std::optional<std::string>& browserAgent);

// Where a request's game session goes, read from the environment per request.
struct UpstreamSettings {
    std::string serverBase;  // BRIMVANE_SERVER or the default
    std::string target;      // "proxy://" + BRIMVANE_USE_PROXY_SERVER + "/", or serverBase
};
UpstreamSettings upstreamSettings();

// The request URI of a browser request: leading "//" reduced to "/", parsed
// as a URI reference (InternalError when it does not parse).
brimvane::Uri browserRequestUri(const brimvane::Uri& received);

struct SessionKey {
    std::optional<std::string> sessid;
    std::string upstreamTarget;
    friend auto operator<=>(const SessionKey&, const SessionKey&) = default;
};
using SessionMap = brimvane::LockedCell<std::map<SessionKey, brimvane::ServerSessionType>>;

// The values that runProxyServer creates and every connection thread shares.
struct ServerValues {
    brimvane::ActionQueuePtr logQueue;        // the log writer's queue
    brimvane::ActionQueuePtr chatLogChannel;  // drained without running
    brimvane::IntervalDepth intervalDepth;    // shared by every page request
    // One page request at a time, for every game session, in arrival order;
    // its worker thread is the page worker.
    std::shared_ptr<brimvane::SerialLane> pageLane;
    RequestHandler pageHandler;
    brimvane::RefType backgroundContext;  // see backgroundContextFor
    RequestQueuePtr chatQueue;
    std::shared_ptr<SessionMap> sessionMap;
    brimvane::DbRunner logDbRunner;
    brimvane::DbRunner stateDbRunner;
    brimvane::DbFileRunner logDbFileRunner;
    // The requests read and not yet done with, which the end of the run lets finish.
    std::shared_ptr<TakenRequests> takenRequests = std::make_shared<TakenRequests>();
};

// The server's own context, for the lines written around each page request:
// the log writer's queue for both log channels and the shared depth cell;
// nothing else is set.
brimvane::RefType backgroundContextFor(const ServerValues& server);

// The session under the key, created (channel opened, fresh session data)
// when missing. A failed creation inserts nothing.
brimvane::ServerSessionType findOrCreateSession(const ServerValues& server, const SessionKey& key);

// The context the connection thread builds: the chat or page log queue, the
// session's channel and data, a fresh depth cell for chat, stateValid false.
brimvane::RefType browserRequestContext(const ServerValues& server, const brimvane::ServerSessionType& session, bool chat,
                                   brimvane::ConnectionType connection);

// Serves the connection's one request: "recverror " for an unreadable
// request, the test answer for "/brimvane-test", otherwise the handler's
// answer (500 for a failure). A page request takes its place in `pageLane`
// where it arrives, is served there (here when the lane is idle, else on the
// page worker) and waits for its result cell; the turn ends before the
// answer is written, and the wakes of work nobody waits for (the page's
// logger, the log writer) come after it. A request read once the run is
// ending is not served, and the answer is not written once the end's bound
// has run out (see TakenRequests). Closes the connection. Other failures are
// raised to the connection thread's guards.
void handleConnection(brimvane::BrowserStream& stream, const ServerValues& server);

}  // namespace brimvane
