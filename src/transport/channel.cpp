#include "transport/channel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/util.h"
#include "core/value_text.h"

namespace qel {

namespace {

// One request handed to a connection, with the outcome of writing it.
struct PendingEntry {
    ChannelRequest request;
    bool written = false;             // on the wire (within the first 80)
    bool last = false;                // the 80th on its connection
    std::exception_ptr writeFailure;  // set when writing failed
};

constexpr const char* kTimeoutVariable = "BRIMVANE_UPSTREAM_TIMEOUT";

// A request up to this size (head and body) the socket takes without waiting,
// so its caller may write it; a larger one goes through the dispatcher.
constexpr size_t kCallerWriteBytes = 64 * 1024;

// The channel's lock. Whoever holds it marks the stretches in which it
// connects or writes; a caller that wants to write its own request waits
// through the short bookkeeping holds but never through those.
class ChannelLock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        released_.wait(guard, [&] { return !held_; });
        take();
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = slow_ = false;
        }
        released_.notify_all();
    }
    // Takes the lock unless its holder is (or starts) connecting or writing,
    // or is this very thread, or `limit` passes first.
    bool lockUnlessSlow(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (held_ && owner_ == std::this_thread::get_id()) return false;
        if (!released_.wait_for(guard, limit, [&] { return !held_ || slow_; }) || held_) return false;
        take();
        return true;
    }

    // Marks, for its life, that the holder connects or writes.
    class SlowWork {
    public:
        explicit SlowWork(ChannelLock& lock) : lock_(lock) { lock_.markSlow(true); }
        ~SlowWork() { lock_.markSlow(false); }
        SlowWork(const SlowWork&) = delete;
        SlowWork& operator=(const SlowWork&) = delete;

    private:
        ChannelLock& lock_;
    };

private:
    void take() {
        held_ = true;
        owner_ = std::this_thread::get_id();
    }
    void markSlow(bool slow) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            slow_ = slow;
        }
        if (slow) released_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool slow_ = false;
    std::thread::id owner_;
};

// One TCP (or TLS) connection of a channel. `pending` holds the entries in
// the order written; an empty optional tells the reader to stop. Everything
// put on `pending` rings `bell`.
struct Connection {
    std::unique_ptr<BufferedConnection> stream;
    Queue<std::optional<PendingEntry>> pending;
    Doorbell bell;  // wakes the reader while it waits, with nothing outstanding, for the server to close
    // Guarded by the channel's lock:
    int handed = 0;       // requests handed to this connection
    int outstanding = 0;  // handed and not yet answered
    UtcTime lastActivity;
    bool retired = false;  // no longer written to; closes once its answers are in
};

bool moreThanSecondsAfter(const UtcTime& now, const UtcTime& then, int64_t seconds) {
    int64_t whole = now.seconds - then.seconds;
    if (whole != seconds) return whole > seconds;
    return now.picos > then.picos;
}

std::unique_ptr<BufferedConnection> connectTo(const std::string& target) {
    auto uri = Uri::parseAbsolute(target);
    if (uri && uri->scheme == "https:") {
        HostPort hp = hostPortOf(target, 443);
        return openTLSConnection(hp.host, hp.port);
    }
    return openTCPConnection(target);
}

bool asksToClose(const ChannelAnswer& answer) {
    for (const auto& [name, value] : answer.headers)
        if (name == "Connection" && value == "close") return true;
    return false;
}

ChannelAnswer readAnswer(ConnFunctionsBundle& stream, const ChannelRequest& r) {
    auto head = brimvane::logHttpInterval(r.context, "HTTP head", [&] { return readResponseHead(stream); });
    auto answer = brimvane::logHttpInterval(r.context, "HTTP body",
                                            [&] { return switchResponse(stream, std::move(head), r.request); });
    if (auto* e = std::get_if<MessageReadError>(&answer)) throw ChannelReadError(*e);
    auto& response = std::get<HttpResponse>(answer);
    std::string body = std::move(response.body);  // the answer carries the body once
    HeaderPairs headers = headerPairs(response.headers);
    int code = response.code;
    return {r.uri, std::move(body), std::move(headers), code, std::move(response)};
}

void handOver(Connection& conn, std::optional<PendingEntry> entry) {
    conn.pending.push(std::move(entry));
    conn.bell.ring();
}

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
    bool put(Item item) {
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
    // For a caller about to write its own request (holding the channel's
    // lock): true, and the request counts as put, when a dispatcher is
    // running and every request put before has been written.
    bool takeCallersTurn() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!dispatching_ || unwritten_ > 0) return false;
        lastPut_ = Clock::now();
        return true;
    }
    // The dispatcher is done with a request it took: written or failed.
    void settled() {
        std::lock_guard<std::mutex> guard(mutex_);
        --unwritten_;
    }
    // The next item, or nothing once `idle` has passed both since `since` and
    // since the last request put.
    std::optional<Item> popOrIdle(Clock::time_point since, std::chrono::milliseconds idle) {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            if (!items_.empty()) return takeFront();
            auto deadline = std::max(since, lastPut_) + idle;
            if (Clock::now() >= deadline) return std::nullopt;
            nonEmpty_.wait_until(guard, deadline);
        }
    }
    bool quietFor(std::chrono::milliseconds idle) {
        std::lock_guard<std::mutex> guard(mutex_);
        return Clock::now() - lastPut_ >= idle;
    }
    std::optional<Item> tryPop() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (items_.empty()) return std::nullopt;
        return takeFront();
    }
    void putBackStop() {
        std::lock_guard<std::mutex> guard(mutex_);
        items_.push_back(std::nullopt);
    }
    // Called by the dispatcher: true (and it must end) when nothing is queued.
    bool endDispatchingIfEmpty() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!items_.empty()) return false;
        dispatching_ = false;
        return true;
    }

private:
    Item takeFront() {
        Item item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable nonEmpty_;
    std::deque<Item> items_;
    int unwritten_ = 0;  // requests put on the line and not yet settled
    Clock::time_point lastPut_ = Clock::now();
    bool dispatching_ = true;  // the channel starts with a dispatcher
};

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

struct ConnectionChannel::Shared : std::enable_shared_from_this<ConnectionChannel::Shared> {
    Shared(std::string t, ChannelTimeLimits l) : target(std::move(t)), limits(l) {}

    const std::string target;
    const ChannelTimeLimits limits;
    RequestLine requests;

    ChannelLock lock;
    std::condition_variable_any openerDone;
    bool opening = false;             // the opener thread is at work
    std::exception_ptr openerFailure;  // why the opener found no connection
    std::shared_ptr<Connection> current;

    // ---- everything below runs with `lock` held (the opener excepted) ----

    std::shared_ptr<Connection> openConnection() {
        UtcTime openedAt = brimvane::nowUtc();
        auto conn = std::make_shared<Connection>();
        ConnectionTimeLimit eachReadAndWrite(limits.io);
        conn->stream = connectTo(target);
        conn->lastActivity = openedAt;
        startThread("channel reader", [self = shared_from_this(), conn] { self->readAnswers(conn); });
        return conn;
    }

    void send(Connection& conn, ChannelRequest r) {
        std::string head = printRequest(r.request);
        send(conn, std::move(r), head);
    }

    // `head` is the printed head of `r`'s request.
    void send(Connection& conn, ChannelRequest r, const std::string& head) {
        PendingEntry entry;
        entry.request = std::move(r);
        int n = ++conn.handed;
        if (n <= kRequestsPerConnection) {
            ChannelLock::SlowWork writing(lock);
            try {
                conn.stream->connPutStr(head);
                conn.stream->connPutStr(entry.request.request.body);
                conn.stream->connFlush();
                entry.written = true;
                entry.last = n == kRequestsPerConnection;
            } catch (...) {
                entry.writeFailure = std::current_exception();
            }
        }
        ++conn.outstanding;
        handOver(conn, std::move(entry));
    }

    static void retire(Connection& conn) {
        conn.retired = true;
        if (conn.outstanding == 0) handOver(conn, std::nullopt);
    }

    // Fails `first` and every request still queued on the channel: they were
    // all waiting for the connection that could not be opened.
    void failWaiting(ChannelRequest& first, const std::exception_ptr& failure) {
        first.reply->setFailure(failure);
        bool stop = false;
        while (auto item = requests.tryPop()) {
            if (*item) {
                (*item)->reply->setFailure(failure);
                requests.settled();
            } else {
                stop = true;
            }
        }
        if (stop) requests.putBackStop();
    }

    // Takes `conn` out of use: `resend` and its unanswered requests are written
    // again, in order, to the current connection when `conn` was already
    // replaced, else to a newly opened one; when none opens they get the
    // failure and the next request tries again.
    void replace(Connection& conn, std::vector<ChannelRequest> resend) {
        while (auto item = conn.pending.tryPop())
            if (*item) resend.push_back(std::move((*item)->request));
        conn.outstanding = 0;
        conn.retired = true;
        if (!current || current.get() == &conn) {
            current.reset();
            try {
                ChannelLock::SlowWork connecting(lock);
                current = openConnection();
            } catch (...) {
                for (auto& r : resend) r.reply->setFailure(std::current_exception());
                return;
            }
        }
        for (auto& r : resend) send(*current, std::move(r));
    }

    // ---- threads ----

    void openFirst() {
        std::shared_ptr<Connection> conn;
        std::exception_ptr failure;
        try {
            conn = openConnection();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<ChannelLock> guard(lock);
            current = conn;
            openerFailure = failure;
            opening = false;
        }
        openerDone.notify_all();
    }

    void dispatch() {
        auto since = RequestLine::Clock::now();
        for (;;) {
            auto next = requests.popOrIdle(since, limits.idle);
            if (!next) {
                if (releaseWhenIdle()) return;
                since = RequestLine::Clock::now();
                continue;
            }
            auto& item = *next;
            std::unique_lock<ChannelLock> guard(lock);
            bool waitedForOpener = opening;
            openerDone.wait(guard, [&] { return !opening; });
            if (!item) {
                if (current) retire(*current);
                current.reset();
                return;
            }
            try {
                serve(std::move(*item), waitedForOpener);
            } catch (...) {
                // A failure while serving one request concerns that request only.
            }
            requests.settled();
        }
    }

    // Nothing was put for the idle time (on the line or written by its
    // caller): once every answer is in, the connection closes (its reader
    // ends with it) and, unless a request came meanwhile, the dispatcher ends
    // too (true). Its next request opens a new connection, as after the
    // quiet-time rule.
    bool releaseWhenIdle() {
        {
            std::unique_lock<ChannelLock> guard(lock);
            openerDone.wait(guard, [&] { return !opening; });
            if (!requests.quietFor(limits.idle)) return false;
            if (current && current->outstanding > 0) return false;
            if (current) retire(*current);
            current.reset();
            openerFailure = nullptr;
        }
        return requests.endDispatchingIfEmpty();
    }

    void serve(ChannelRequest r, bool waitedForOpener) {
        try {
            if (!current) {
                std::exception_ptr previous = std::exchange(openerFailure, nullptr);
                if (waitedForOpener && previous) std::rethrow_exception(previous);
                ChannelLock::SlowWork connecting(lock);
                current = openConnection();
            } else if (!stillUsable(*current)) {
                retire(*current);
                current.reset();
                ChannelLock::SlowWork connecting(lock);
                current = openConnection();
            }
        } catch (...) {
            failWaiting(r, std::current_exception());
            return;
        }
        send(*current, std::move(r));
    }

    // Whether a request may still be written to `conn`: it has not been quiet
    // for more than the quiet time, nor closed by the server while idle.
    static bool stillUsable(Connection& conn) {
        return !moreThanSecondsAfter(brimvane::nowUtc(), conn.lastActivity, kQuietSecondsBeforeNewConnection) &&
               !closedWhileIdle(conn);
    }

    // With nothing outstanding nobody reads the connection, so the server's
    // close (or stray bytes) can be looked at without waiting.
    static bool closedWhileIdle(Connection& conn) {
        return conn.outstanding == 0 && conn.stream->unusableWhileIdle();
    }

    // Writes `r` on the caller's thread when it can go out at once just as
    // the dispatcher would write it: a usable connection is open, it takes
    // the request within its 80, the request is small, and nothing put before
    // it is still unwritten. The line counts each of its requests from put
    // until the dispatcher has written or failed it, and that count is read
    // holding the lock under which every write happens; so a caller overtakes
    // neither a queued request nor one the dispatcher holds, and whatever is
    // put after the check is written after this request. Never connects; when
    // the lock is held for connecting or writing the request takes the line.
    // False (and `r` untouched) when the request must take the line.
    bool writeAtOnce(ChannelRequest& r) {
        if (r.request.body.size() > kCallerWriteBytes) return false;
        if (!lock.lockUnlessSlow(limits.io)) return false;
        std::unique_lock<ChannelLock> guard(lock, std::adopt_lock);
        if (opening || !current || current->handed >= kRequestsPerConnection || !stillUsable(*current)) return false;
        std::string head = printRequest(r.request);
        if (head.size() + r.request.body.size() > kCallerWriteBytes) return false;
        if (!requests.takeCallersTurn()) return false;
        send(*current, std::move(r), head);
        return true;
    }

    void readAnswers(const std::shared_ptr<Connection>& conn) {
        for (;;) {
            auto item = conn->pending.tryPop();
            if (!item) {
                if (!waitForWork(*conn)) break;
                continue;
            }
            if (!*item) break;
            if (!answerOne(*conn, std::move(**item))) break;
        }
        conn->stream->close();
    }

    // Waits until something is handed to the connection (true) or the server
    // closed it while nothing was outstanding (false: it is out of use, and
    // its socket is released at once rather than left half-closed).
    bool waitForWork(Connection& conn) {
        pollfd watched[2] = {{conn.bell.fd(), POLLIN, 0}, {conn.stream->socketFd(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) return true;  // interrupted: look again
        conn.bell.quiet();
        if (watched[1].revents == 0) return true;
        std::lock_guard<ChannelLock> guard(lock);
        if (conn.pending.size() > 0 || !closedWhileIdle(conn)) return true;
        conn.retired = true;
        if (current.get() == &conn) current.reset();
        return false;
    }

    // Delivers one reply; false when the connection is done.
    bool answerOne(Connection& conn, PendingEntry entry) {
        if (!entry.written && !entry.writeFailure) {
            // Handed over after the 80th: it goes out on the next connection.
            std::lock_guard<ChannelLock> guard(lock);
            --conn.outstanding;
            std::vector<ChannelRequest> resend;
            resend.push_back(std::move(entry.request));
            replace(conn, std::move(resend));
            return false;
        }
        bool refresh = true;
        if (entry.writeFailure) {
            entry.request.reply->setFailure(entry.writeFailure);
        } else {
            try {
                ChannelAnswer answer = readAnswer(*conn.stream, entry.request);
                // A body read to the end of the stream leaves nothing to read
                // the next answers from: replace the connection as for "close".
                refresh = entry.last || asksToClose(answer) || bodyRunsToEndOfStream(answer.response, entry.request.request);
                entry.request.reply->setValue(std::move(answer));
            } catch (...) {
                entry.request.reply->setFailure(std::current_exception());
            }
        }
        std::lock_guard<ChannelLock> guard(lock);
        --conn.outstanding;
        if (refresh) {
            replace(conn, {});
            return false;
        }
        conn.lastActivity = brimvane::nowUtc();
        return !(conn.retired && conn.outstanding == 0);
    }
};

ConnectionChannel::ConnectionChannel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

namespace {

void startDispatcher(const std::shared_ptr<ConnectionChannel::Shared>& shared) {
    startThread("channel dispatcher", [shared] { shared->dispatch(); });
}

}  // namespace

ConnectionChannel::~ConnectionChannel() { shared_->requests.put(std::nullopt); }

bool ConnectionChannel::put(ChannelRequest r) {
    if (shared_->writeAtOnce(r)) return true;
    if (shared_->requests.put(std::move(r))) startDispatcher(shared_);
    return false;
}

const ChannelTimeLimits& ConnectionChannel::limits() const { return shared_->limits; }

std::shared_ptr<ConnectionChannel> openConnectionChannel(const std::string& targetUrl, ChannelTimeLimits limits) {
    auto shared = std::make_shared<ConnectionChannel::Shared>(targetUrl, limits);
    shared->opening = true;
    startThread("channel opener", [shared] { shared->openFirst(); });
    startDispatcher(shared);
    return std::make_shared<ConnectionChannel>(shared);
}

}  // namespace qel
