// The channel's public face: its time limits from the environment, put and
// flushHeld, the caller's own answer, and opening a channel.
#include "transport/channel.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/console.h"
#include "core/environment.h"
#include "core/thread_tools.h"
#include "core/value_text.h"
#include "transport/channel_shared.h"

namespace brimvane {

namespace {

constexpr const char* kTimeoutVariable = "BRIMVANE_UPSTREAM_TIMEOUT";

}  // namespace

ChannelTimeLimits ChannelTimeLimits::fromEnvironment() {
    ChannelTimeLimits limits;
    auto text = lookupEnv(kTimeoutVariable);
    if (!text) return limits;
    auto seconds = read_as<int64_t>(*text);
    if (!seconds || *seconds < 1 || *seconds > 86400) {
        brimvane::consoleLine(std::string(kTimeoutVariable) + " is not a whole number of seconds from 1 to 86400: " +
                              showText(*text));
        return limits;
    }
    limits.io = std::chrono::seconds(*seconds);
    limits.replyWait = std::max(limits.replyWait, 5 * limits.io);
    return limits;
}

OwnAnswer::OwnAnswer(std::shared_ptr<Turn> turn) : turn_(std::move(turn)) {}

OwnAnswer::~OwnAnswer() = default;

void OwnAnswer::read(std::chrono::steady_clock::time_point deadline) {
    if (turn_->used.exchange(true)) return;
    turn_->channel->readOwn(*turn_->conn, deadline);
}

namespace {
thread_local bool callerWaitsHere = false;
}  // namespace

CallerWaitsForReplies::CallerWaitsForReplies() : previous_(callerWaitsHere) { callerWaitsHere = true; }
CallerWaitsForReplies::~CallerWaitsForReplies() { callerWaitsHere = previous_; }
bool CallerWaitsForReplies::active() { return callerWaitsHere; }

ConnectionChannel::ConnectionChannel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

namespace {

void startDispatcher(const std::shared_ptr<ConnectionChannel::Shared>& shared) {
    startThread("channel dispatcher", [shared] { shared->dispatch(); });
}

}  // namespace

ConnectionChannel::~ConnectionChannel() { shared_->requests.put(std::nullopt); }

PutOutcome ConnectionChannel::put(ChannelRequest r) {
    PutOutcome outcome;
    if (shared_->writeAtOnce(r, outcome)) return outcome;
    if (shared_->requests.put(std::move(r))) startDispatcher(shared_);
    return outcome;
}

void ConnectionChannel::flushHeld() {
    if (!shared_->lock.lockUnlessSlow(shared_->limits.io)) return;
    std::lock_guard<ChannelLock> guard(shared_->lock, std::adopt_lock);
    if (shared_->current) ConnectionChannel::Shared::sendHeld(*shared_->current);
}

const ChannelTimeLimits& ConnectionChannel::limits() const { return shared_->limits; }

std::shared_ptr<ConnectionChannel> openConnectionChannel(const std::string& targetUrl, ChannelTimeLimits limits) {
    auto shared = std::make_shared<ConnectionChannel::Shared>(targetUrl, limits);
    shared->opening = true;
    startThread("channel opener", [shared] { shared->openFirst(); });
    startDispatcher(shared);
    return std::make_shared<ConnectionChannel>(shared);
}

}  // namespace brimvane
