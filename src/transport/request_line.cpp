// The request line's queue and its count of requests not yet written.
#include "transport/request_line.h"

#include <algorithm>

namespace brimvane {

// The flag is tested and set under one lock, so of several callers that find no dispatcher just
// one gets true and starts it. A stop is queued without being counted or moving lastPut_.
bool RequestLine::put(Item item) {
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!dispatching_) {
            if (!item) return false;
            dispatching_ = start = true;
        }
        if (item) {
            ++unwritten_;
            lastPut_ = Clock::now();
        }
        items_.push_back(std::move(item));
    }
    nonEmpty_.notify_one();
    return start;
}

bool RequestLine::takeCallersTurn() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!dispatching_ || unwritten_ > 0) return false;
    lastPut_ = Clock::now();
    return true;
}

void RequestLine::settled() {
    std::lock_guard<std::mutex> guard(mutex_);
    --unwritten_;
}

// Queued items are handed out even after the deadline. It is worked out anew on each round because
// a put may have moved lastPut_: with since at 0 s, a put at 4 s and idle of 10 s, it is 14 s.
std::optional<RequestLine::Item> RequestLine::popOrIdle(Clock::time_point since, std::chrono::milliseconds idle) {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        if (!items_.empty()) return takeFront();
        auto deadline = std::max(since, lastPut_) + idle;
        if (Clock::now() >= deadline) return std::nullopt;
        nonEmpty_.wait_until(guard, deadline);
    }
}

bool RequestLine::quietFor(std::chrono::milliseconds idle) {
    std::lock_guard<std::mutex> guard(mutex_);
    return Clock::now() - lastPut_ >= idle;
}

std::optional<RequestLine::Item> RequestLine::tryPop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (items_.empty()) return std::nullopt;
    return takeFront();
}

void RequestLine::putBackStop() {
    std::lock_guard<std::mutex> guard(mutex_);
    items_.push_back(std::nullopt);
}

// Checking and clearing under one lock loses no request: a put is either seen here or finds the
// flag cleared and starts a new dispatcher.
bool RequestLine::endDispatchingIfEmpty() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!items_.empty()) return false;
    dispatching_ = false;
    return true;
}

// The caller holds mutex_ and has checked that the queue is not empty.
RequestLine::Item RequestLine::takeFront() {
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
}

}  // namespace brimvane
