// The connection channel of a game session: callers put requests on it and
// wait on their own reply cells; a dispatcher thread writes them, pipelined,
// on a persistent keep-alive connection (at most 80 requests per connection,
// a new one after more than 60 quiet seconds), and the answers are read in
// order and handed to their callers, re-sending in order the requests that a
// replaced connection left unanswered. No wait is endless: every read and
// write of a connection has a time limit, and a connection the server closed
// while idle is given up before anything is written to it.
// Who reads the answers: each connection has a reader thread, handed the
// reading when answers are due that nobody else reads. A caller that writes
// its request itself on a connection with nothing outstanding, and says it
// waits for the answer at once, reads that answer itself (see OwnAnswer).
// While a connection has nothing outstanding, one watch thread for the whole
// process sees the server close it.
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

#include "core/request_context.h"
#include "core/thread_tools.h"
#include "transport/message.h"

namespace brimvane {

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
    // Its caller waits for the reply right after put, so it may read the
    // answer itself (put then returns its OwnAnswer).
    bool callerWaits = false;
    // Its caller puts another request right behind it: when the caller
    // writes this one itself, it is held back to go out in one write with
    // the next, or at the caller's flushHeld().
    bool moreFollows = false;
};

// The turn to read one answer, kept for the caller that wrote the request:
// no other thread reads anything on that connection until the caller has
// read its answer, or given the turn up by dropping this object (the reader
// thread then reads it). Hold it only while going straight to the wait.
class OwnAnswer {
public:
    struct Turn;
    explicit OwnAnswer(std::shared_ptr<Turn> turn);
    ~OwnAnswer();  // an unused turn goes to the reader thread
    OwnAnswer(const OwnAnswer&) = delete;
    OwnAnswer& operator=(const OwnAnswer&) = delete;

    // Reads the answer into the reply cell (whose hooks run on this thread),
    // giving up as a read past its time limit does at `deadline`; then hands
    // the reading of the answers behind it to the reader thread. Once only.
    void read(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<Turn> turn_;
};
using OwnAnswerPtr = std::shared_ptr<OwnAnswer>;

// What put did with a request.
struct PutOutcome {
    bool writtenByCaller = false;  // written on the caller's thread before put returned
    OwnAnswerPtr ownAnswer;        // set when the caller is to read the answer itself
    bool heldBack = false;         // a moreFollows request written but held back (see flushHeld)
};

// While alive, the requests that the pipelined road puts on a channel from
// this thread are marked `callerWaits`: for code that waits for each reply
// right after sending it. Scopes nest.
class CallerWaitsForReplies {
public:
    CallerWaitsForReplies();
    ~CallerWaitsForReplies();
    CallerWaitsForReplies(const CallerWaitsForReplies&) = delete;
    CallerWaitsForReplies& operator=(const CallerWaitsForReplies&) = delete;
    static bool active();

private:
    bool previous_;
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

    PutOutcome put(ChannelRequest r);
    // Sends what a `moreFollows` request left held back, if anything still is.
    // Whoever was told `heldBack` calls this once the next request is put (or
    // could not be), so nothing stays held back. When the channel's lock is
    // held for connecting or writing, its holder sends (or sends again) what
    // is held, and this returns at once.
    void flushHeld();
    const ChannelTimeLimits& limits() const;

private:
    std::shared_ptr<Shared> shared_;
};

// Opens the channel at once; the first connection opens in the background.
// The target's host and port are used ("proxy://host:port/" for the outgoing
// proxy); an "https:" target is spoken to over TLS.
std::shared_ptr<ConnectionChannel> openConnectionChannel(const std::string& targetUrl,
                                                         ChannelTimeLimits limits = ChannelTimeLimits::fromEnvironment());

}  // namespace brimvane
