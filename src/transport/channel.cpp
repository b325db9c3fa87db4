#include "transport/channel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/console.h"
#include "core/environment.h"
#include "core/logging.h"
#include "core/params.h"
#include "core/platform.h"
#include "core/thread_tools.h"
#include "core/uri.h"
#include "core/value_text.h"

namespace brimvane {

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

// One thread for the whole process watches the connections that have
// nothing outstanding, so that a server's close of an idle connection is seen
// with no thread per connection waiting for it. Each connection adds its
// check once; while armed, its socket becoming readable (or closed) runs the
// check once on the watch thread, which must then arm it again or drop it.
// The thread looks at the armed sockets every kSweepPause, all in one poll:
// arming and disarming, once per page on a busy connection, stay in memory.
// A socket number closed and used again meanwhile can give a check for
// nothing, which each check rules out by looking at its connection itself.
// The thread ends once no check is left and starts again with the next.
class IdleWatch {
public:
    using Check = std::function<void()>;
    static constexpr std::chrono::milliseconds kSweepPause{100};

    static IdleWatch& shared() {
        static IdleWatch* watch = new IdleWatch;  // lives as long as its detached thread
        return *watch;
    }

    void add(uint64_t key, Check check) {
        bool start = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            checks_[key] = std::move(check);
            start = !running_;
            running_ = true;
        }
        if (!start) return;
        try {
            startThread("idle watch", [this] { run(); });
        } catch (...) {
            // No thread: idle connections are still looked at before each write.
            std::lock_guard<std::mutex> guard(mutex_);
            running_ = false;
        }
    }
    void drop(uint64_t key) {
        std::lock_guard<std::mutex> guard(mutex_);
        checks_.erase(key);
        armed_.erase(key);
    }
    void arm(uint64_t key, int fd) {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_[key] = fd;
    }
    void disarm(uint64_t key) {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_.erase(key);
    }

private:
    IdleWatch() = default;

    void run() {
        for (;;) {
            std::vector<uint64_t> keys;
            std::vector<pollfd> sockets;
            if (!takeArmed(keys, sockets)) return;
            if (sockets.empty()) continue;
            if (::poll(sockets.data(), sockets.size(), 0) <= 0) continue;
            for (size_t i = 0; i < sockets.size(); ++i)
                if (sockets[i].revents != 0)
                    if (auto check = firedCheck(keys[i], sockets[i].fd)) check();
        }
    }
    // After the pause, the armed sockets; false (and the thread's end) once no
    // check is left.
    bool takeArmed(std::vector<uint64_t>& keys, std::vector<pollfd>& sockets) {
        std::this_thread::sleep_for(kSweepPause);
        std::lock_guard<std::mutex> guard(mutex_);
        if (checks_.empty()) {
            running_ = false;
            return false;
        }
        for (const auto& [key, fd] : armed_) {
            keys.push_back(key);
            sockets.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
        }
        return true;
    }
    // The check of a socket that spoke, disarmed as it runs; nothing when the
    // connection was disarmed or dropped since.
    Check firedCheck(uint64_t key, int fd) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto armed = armed_.find(key);
        if (armed == armed_.end() || armed->second != fd) return Check();
        armed_.erase(armed);
        auto found = checks_.find(key);
        return found == checks_.end() ? Check() : found->second;
    }

    std::mutex mutex_;
    std::unordered_map<uint64_t, Check> checks_;
    std::unordered_map<uint64_t, int> armed_;  // socket by key, while armed
    bool running_ = false;
};

uint64_t nextWatchKey() {
    static std::atomic<uint64_t> next{1};
    return next++;
}

// Who reads a connection's answers next: nobody (nothing is outstanding),
// the caller that wrote the first unread request, or the reader thread.
enum class ReadTurn { Free, Caller, Reader };

// How a turn of reading ended for the thread that had it.
enum class TurnEnd { ReadOn, Done, Close };

// One TCP (or TLS) connection of a channel. `unread` holds the entries in the
// order written; the turn's holder reads their answers in that order.
struct Connection {
    std::unique_ptr<BufferedConnection> stream;
    const uint64_t watchKey = nextWatchKey();
    // Guarded by readMutex (taken after the channel's lock, never before it):
    std::mutex readMutex;
    std::condition_variable handedToReader;
    std::deque<PendingEntry> unread;
    ReadTurn turn = ReadTurn::Free;
    bool watched = false;  // in the idle watch's set
    bool closing = false;  // closed or being closed: the reader thread ends
    // Guarded by the channel's lock:
    int handed = 0;       // requests handed to this connection
    int outstanding = 0;  // handed and not yet answered
    UtcTime lastActivity;
    bool retired = false;  // no longer written to; closes once its answers are in
    bool holding = false;  // written requests held back in the stream, not yet sent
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
        startThread("channel reader", [self = shared_from_this(), conn] { self->readWhenHanded(conn); });
        std::weak_ptr<Shared> weakSelf = shared_from_this();
        std::weak_ptr<Connection> weakConn = conn;
        IdleWatch::shared().add(conn->watchKey, [weakSelf, weakConn] {
            auto self = weakSelf.lock();
            auto watched = weakConn.lock();
            if (self && watched) self->idleConnectionSpoke(*watched);
        });
        std::lock_guard<std::mutex> readGuard(conn->readMutex);
        watchIdle(*conn);
        return conn;
    }

    // Sends the requests held back on `conn`. A failure leaves them to fail
    // on the reading side, as any write to a broken connection does.
    static void sendHeld(Connection& conn) {
        if (!conn.holding) return;
        conn.holding = false;
        try {
            conn.stream->connFlush();
        } catch (...) {
            // The answers to what was held cannot come: their reads fail and replace the connection.
        }
    }

    // With readMutex held.
    static void watchIdle(Connection& conn) {
        if (conn.closing) return;
        IdleWatch::shared().arm(conn.watchKey, conn.stream->socketFd());
        conn.watched = true;
    }
    static void stopWatching(Connection& conn) {
        if (conn.watched) IdleWatch::shared().disarm(conn.watchKey);
        conn.watched = false;
    }
    // With readMutex held: true for the one caller that is to close the stream.
    static bool beginClose(Connection& conn) {
        if (conn.closing) return false;
        stopWatching(conn);
        conn.closing = true;
        conn.handedToReader.notify_one();
        return true;
    }
    // Without readMutex, once beginClose said so.
    static void finishClose(Connection& conn) {
        conn.stream->close();
        IdleWatch::shared().drop(conn.watchKey);
    }

    // Adds the entry to those whose answers are due. With nothing due before
    // it, the reading goes to `callerTurn` (when given) or to the reader.
    static void handOver(Connection& conn, PendingEntry entry, OwnAnswer::Turn* callerTurn);

    void send(const std::shared_ptr<Connection>& conn, ChannelRequest r) {
        std::string head = printRequest(r.request);
        send(conn, std::move(r), head, false);
    }

    // `head` is the printed head of `r`'s request. With `callerReads`, the
    // caller's turn to read the answer when it is the first one due.
    // With `holdBack`, the request stays in the stream's buffer until the
    // next write or sendHeld.
    std::shared_ptr<OwnAnswer::Turn> send(const std::shared_ptr<Connection>& conn, ChannelRequest r,
                                          const std::string& head, bool callerReads, bool holdBack = false);

    static void retire(Connection& conn) {
        sendHeld(conn);
        conn.retired = true;
        if (conn.outstanding > 0) return;  // the turn's holder closes it after the last answer
        bool close;
        {
            std::lock_guard<std::mutex> readGuard(conn.readMutex);
            close = beginClose(conn);
        }
        if (close) finishClose(conn);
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
        {
            std::lock_guard<std::mutex> readGuard(conn.readMutex);
            for (auto& entry : conn.unread) resend.push_back(std::move(entry.request));
            conn.unread.clear();
        }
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
        for (auto& r : resend) send(current, std::move(r));
    }

    // For a caller whose answer was read: whether the next due answer's
    // bytes come at once. Looked at before the channel's lock is taken, as
    // the stream may wait a short spin for them.
    static bool nextAnswerArriving(Connection& conn) {
        {
            std::lock_guard<std::mutex> readGuard(conn.readMutex);
            if (conn.unread.empty()) return false;
        }
        try {
            return conn.stream->bytesArriveSoon();
        } catch (...) {
            return false;  // the reader's read meets the failure and reports it
        }
    }

    // After an answer was delivered: the turn's holder reads on (`readOn`),
    // or hands the reading to the reader, or the turn ends with nothing due.
    // A caller also reads on while the next answer has begun to arrive:
    // that costs it less than waking the reader (and, for the status behind
    // a page, than the wake of the caller that soon waits for it).
    static TurnEnd endOfAnswer(Connection& conn, bool readOn, bool nextArriving = false) {
        std::lock_guard<std::mutex> readGuard(conn.readMutex);
        if (!conn.unread.empty()) {
            if (readOn || (!conn.retired && (nextArriving || conn.stream->holdsUnreadBytes()))) return TurnEnd::ReadOn;
            conn.turn = ReadTurn::Reader;
            conn.handedToReader.notify_one();
            return TurnEnd::Done;
        }
        conn.turn = ReadTurn::Free;
        if (conn.retired) return beginClose(conn) ? TurnEnd::Close : TurnEnd::Done;
        watchIdle(conn);
        return TurnEnd::Done;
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
        send(current, std::move(r));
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
    bool writeAtOnce(ChannelRequest& r, PutOutcome& outcome) {
        if (r.request.body.size() > kCallerWriteBytes) return false;
        if (!lock.lockUnlessSlow(limits.io)) return false;
        std::unique_lock<ChannelLock> guard(lock, std::adopt_lock);
        if (opening || !current || current->handed >= kRequestsPerConnection || !stillUsable(*current)) return false;
        std::string head = printRequest(r.request);
        if (head.size() + r.request.body.size() > kCallerWriteBytes) return false;
        if (!requests.takeCallersTurn()) return false;
        bool callerReads = r.callerWaits;
        bool holdBack = r.moreFollows;
        auto turn = send(current, std::move(r), head, callerReads, holdBack);
        guard.unlock();
        outcome.writtenByCaller = true;
        outcome.heldBack = holdBack;
        if (turn) outcome.ownAnswer = std::make_shared<OwnAnswer>(std::move(turn));
        return true;
    }

    // The reader thread of `conn`: reads whenever the reading is handed to
    // it, until the connection closes.
    void readWhenHanded(const std::shared_ptr<Connection>& conn) {
        for (;;) {
            {
                std::unique_lock<std::mutex> readGuard(conn->readMutex);
                while (conn->turn != ReadTurn::Reader && !conn->closing)
                    conn->handedToReader.wait_for(readGuard, std::chrono::seconds(1));
                if (conn->turn != ReadTurn::Reader) break;
            }
            readTurn(*conn, true);
        }
    }

    // Reads the due answers in order while the turn is this thread's: all of
    // them (`readOn`), or only the first before handing the rest on.
    void readTurn(Connection& conn, bool readOn, std::optional<BufferedConnection::TimePoint> deadline = {}) {
        for (;;) {
            PendingEntry entry;
            {
                std::lock_guard<std::mutex> readGuard(conn.readMutex);
                if (conn.unread.empty()) {  // a turn is only ever given with an answer due
                    conn.turn = ReadTurn::Free;
                    return;
                }
                entry = std::move(conn.unread.front());
                conn.unread.pop_front();
            }
            TurnEnd end = answerOne(conn, std::move(entry), readOn, deadline);
            if (end == TurnEnd::ReadOn) continue;
            if (end == TurnEnd::Close) finishClose(conn);
            return;
        }
    }

    // The caller's own answer; its turn then passes on.
    void readOwn(Connection& conn, BufferedConnection::TimePoint deadline) { readTurn(conn, false, deadline); }

    // An own answer given up unread: the reader reads it.
    static void giveUpOwn(Connection& conn) {
        std::lock_guard<std::mutex> readGuard(conn.readMutex);
        if (conn.turn != ReadTurn::Caller) return;
        conn.turn = ReadTurn::Reader;
        conn.handedToReader.notify_one();
    }

    // The idle watch saw the socket of a connection with nothing due become
    // readable: the server closed it (or sent what nobody asked for), so it is
    // out of use and its socket released at once rather than left half-closed.
    void idleConnectionSpoke(Connection& conn) {
        bool close = false;
        {
            std::lock_guard<ChannelLock> guard(lock);
            std::lock_guard<std::mutex> readGuard(conn.readMutex);
            if (!conn.watched || conn.turn != ReadTurn::Free || conn.closing) return;  // in use again
            if (!closedWhileIdle(conn)) {
                watchIdle(conn);
                return;
            }
            conn.retired = true;
            if (current.get() == &conn) current.reset();
            close = beginClose(conn);
        }
        if (close) finishClose(conn);
    }

    // Delivers one reply and says how the turn goes on. `deadline` bounds the
    // reading of an answer whose caller reads it.
    TurnEnd answerOne(Connection& conn, PendingEntry entry, bool readOn,
                      std::optional<BufferedConnection::TimePoint> deadline) {
        if (!entry.written && !entry.writeFailure) {
            // Handed over after the 80th: it goes out on the next connection.
            std::lock_guard<ChannelLock> guard(lock);
            --conn.outstanding;
            std::vector<ChannelRequest> resend;
            resend.push_back(std::move(entry.request));
            replace(conn, std::move(resend));
            return endOfAnswer(conn, readOn);
        }
        bool refresh = true;
        bool nextArriving = false;
        if (entry.writeFailure) {
            entry.request.reply->setFailure(entry.writeFailure);
        } else {
            try {
                conn.stream->setReadDeadline(deadline);
                ChannelAnswer answer = readAnswer(*conn.stream, entry.request);
                conn.stream->setReadDeadline(std::nullopt);
                // A body read to the end of the stream leaves nothing to read
                // the next answers from: replace the connection as for "close".
                refresh = entry.last || asksToClose(answer) || bodyRunsToEndOfStream(answer.response, entry.request.request);
                entry.request.reply->setValue(std::move(answer));
                nextArriving = !readOn && !refresh;  // looked at below
            } catch (...) {
                conn.stream->setReadDeadline(std::nullopt);
                entry.request.reply->setFailure(std::current_exception());
            }
        }
        nextArriving = nextArriving && nextAnswerArriving(conn);
        std::lock_guard<ChannelLock> guard(lock);
        --conn.outstanding;
        if (refresh) replace(conn, {});
        else conn.lastActivity = brimvane::nowUtc();
        return endOfAnswer(conn, readOn, nextArriving);
    }
};

struct OwnAnswer::Turn {
    Turn(std::shared_ptr<ConnectionChannel::Shared> c, std::shared_ptr<Connection> n)
        : channel(std::move(c)), conn(std::move(n)) {}
    ~Turn() {
        if (granted && !used.load()) ConnectionChannel::Shared::giveUpOwn(*conn);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    std::shared_ptr<ConnectionChannel::Shared> channel;
    std::shared_ptr<Connection> conn;
    bool granted = false;  // the connection gave this caller the turn (set under its readMutex)
    std::atomic<bool> used{false};
};

void ConnectionChannel::Shared::handOver(Connection& conn, PendingEntry entry, OwnAnswer::Turn* callerTurn) {
    std::lock_guard<std::mutex> readGuard(conn.readMutex);
    conn.unread.push_back(std::move(entry));
    if (conn.turn != ReadTurn::Free) return;
    stopWatching(conn);
    if (callerTurn) {
        conn.turn = ReadTurn::Caller;
        callerTurn->granted = true;
        return;
    }
    conn.turn = ReadTurn::Reader;
    conn.handedToReader.notify_one();
}

std::shared_ptr<OwnAnswer::Turn> ConnectionChannel::Shared::send(const std::shared_ptr<Connection>& connection,
                                                                 ChannelRequest r, const std::string& head,
                                                                 bool callerReads, bool holdBack) {
    Connection& conn = *connection;
    // Made before anything is handed, so that nothing can fail between the
    // grant of the turn and its holder.
    std::shared_ptr<OwnAnswer::Turn> turn;
    if (callerReads) turn = std::make_shared<OwnAnswer::Turn>(shared_from_this(), connection);
    PendingEntry entry;
    entry.request = std::move(r);
    int n = ++conn.handed;
    if (n <= kRequestsPerConnection) {
        ChannelLock::SlowWork writing(lock);
        try {
            conn.stream->connPutStr(head);
            conn.stream->connPutStr(entry.request.request.body);
            conn.holding = holdBack;
            if (!holdBack) conn.stream->connFlush();  // with whatever was held back before
            entry.written = true;
            entry.last = n == kRequestsPerConnection;
        } catch (...) {
            entry.writeFailure = std::current_exception();
        }
    }
    ++conn.outstanding;
    handOver(conn, std::move(entry), turn.get());
    if (turn && !turn->granted) turn.reset();
    return turn;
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
