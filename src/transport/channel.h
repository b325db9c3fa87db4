// The connection channel of a game session: callers put requests on it and
// wait on their own reply cells; a dispatcher thread writes them, pipelined,
// on a persistent keep-alive connection (at most 80 requests per connection,
// a new one after more than 60 quiet seconds) and a reader thread per
// connection hands each answer to its caller, re-sending in order the
// requests that a replaced connection left unanswered. No wait is endless:
// every read and write of a connection has a time limit, and a connection the
// server closed while idle is given up before anything is written to it.
// A channel that is put nothing for `idle` (ten minutes) closes its
// connection and lets its threads end, once every answer is in; the next
// request starts them again on a new connection.
// put() is safe from any thread and never waits for a connection: a small
// request that can go out at once is written by its caller, any other is left
// to the dispatcher. Failures arrive in the reply cell, never raised.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/thread_tools.h"
#include "core/util_types.h"
#include "transport/message.h"

namespace qel {

inline constexpr int kRequestsPerConnection = 80;
inline constexpr int kQuietSecondsBeforeNewConnection = 60;

// How long a channel waits for the game server. Each read (so the time
// between two successive reads) and each write of a connection waits at most
// `io`; on expiry the request in hand fails and the connection is replaced.
// A caller waits at most `replyWait` for its reply, well beyond `io`, so that
// bound never fires first in normal operation. After `idle` with no request
// put the channel holds no thread and no connection.
struct ChannelTimeLimits {
    std::chrono::milliseconds io{std::chrono::seconds(60)};
    std::chrono::milliseconds replyWait{std::chrono::seconds(300)};
    std::chrono::milliseconds idle{std::chrono::minutes(10)};

    // The defaults, or BRIMVANE_UPSTREAM_TIMEOUT (whole seconds) for `io`,
    // with `replyWait` then at least five times that.
    static ChannelTimeLimits fromEnvironment();
};

// An answer as a channel caller gets it.
struct ChannelAnswer {
    Uri uri;
    std::string body;
    HeaderPairs headers;
    int status = 0;
    HttpResponse response;  // its head; the body is `body` alone
};

struct ChannelRequest {
    Uri uri;
    HttpRequest request;  // built by makeRequest with forProxy set
    ResultCellPtr<ChannelAnswer> reply;
    RefType context;
};

// A failed channel reply when the answer could not be read.
class ChannelReadError : public IoError {
public:
    explicit ChannelReadError(const MessageReadError& error) : IoError(error.printed()), error_(error) {}
    const MessageReadError& error() const { return error_; }

private:
    MessageReadError error_;
};

class ConnectionChannel {
public:
    struct Shared;
    explicit ConnectionChannel(std::shared_ptr<Shared> shared);
    // Stops the dispatcher; requests already put are still written and answered.
    ~ConnectionChannel();
    ConnectionChannel(const ConnectionChannel&) = delete;
    ConnectionChannel& operator=(const ConnectionChannel&) = delete;

    // True when the request was written on the caller's thread before put
    // returned; false when it waits for the dispatcher.
    bool put(ChannelRequest r);
    const ChannelTimeLimits& limits() const;

private:
    std::shared_ptr<Shared> shared_;
};

// Opens the channel at once; the first connection opens in the background.
// The target's host and port are used ("proxy://host:port/" for the outgoing
// proxy); an "https:" target is spoken to over TLS.
std::shared_ptr<ConnectionChannel> openConnectionChannel(const std::string& targetUrl,
                                                         ChannelTimeLimits limits = ChannelTimeLimits::fromEnvironment());

}  // namespace qel
