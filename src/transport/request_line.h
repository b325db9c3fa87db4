// The request line of a connection channel, private to transport/: the
// queue between the callers that put requests and the channel's dispatcher.
// Safe from any thread; only popOrIdle waits, and only until its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "transport/channel.h"

namespace brimvane {

// The requests put on a channel, in order, and whether a dispatcher thread is
// there to take them: the dispatcher ends when the channel has been put
// nothing for the idle time, and the next request put starts one again. An
// empty optional stops the dispatcher. The line also counts its requests
// until the dispatcher has written (or failed) them, so that a caller knows
// when nothing put before it is still waiting to be written.
class RequestLine {
public:
    using Item = std::optional<ChannelRequest>;
    using Clock = std::chrono::steady_clock;

    // Queues `item`; true when the caller must start a dispatcher for it. A
    // stop with no dispatcher running has nothing to stop and is dropped.
    bool put(Item item);
    // For a caller about to write its own request (holding the channel's
    // lock): true, and the request counts as put, when a dispatcher is
    // running and every request put before has been written.
    bool takeCallersTurn();
    // The dispatcher is done with a request it took: written or failed.
    void settled();
    // The next item, or nothing once `idle` has passed both since `since` and
    // since the last request put.
    std::optional<Item> popOrIdle(Clock::time_point since, std::chrono::milliseconds idle);
    bool quietFor(std::chrono::milliseconds idle);
    std::optional<Item> tryPop();
    void putBackStop();
    // Called by the dispatcher: true (and it must end) when nothing is queued.
    bool endDispatchingIfEmpty();

private:
    Item takeFront();

    std::mutex mutex_;
    std::condition_variable nonEmpty_;
    std::deque<Item> items_;
    int unwritten_ = 0;  // requests put on the line and not yet settled
    Clock::time_point lastPut_ = Clock::now();
    bool dispatching_ = true;  // the channel starts with a dispatcher
};

}  // namespace brimvane
