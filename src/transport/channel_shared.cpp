// The work of a connection channel: opening connections, writing requests,
// reading answers in turn, refreshing and retiring connections, and the
// dispatcher's loop.
#include "transport/channel_shared.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/logging.h"
#include "core/platform.h"
#include "core/thread_tools.h"

namespace brimvane {

namespace {

// A request up to this size (head and body) the socket takes without waiting,
// so its caller may write it; a larger one goes through the dispatcher.
constexpr size_t kCallerWriteBytes = 64 * 1024;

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

}  // namespace

// ---- with the channel's lock held (the opener excepted) ----

std::shared_ptr<Connection> ConnectionChannel::Shared::openConnection() {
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

void ConnectionChannel::Shared::sendHeld(Connection& conn) {
    if (!conn.holding) return;
    conn.holding = false;
    try {
        conn.stream->connFlush();
    } catch (...) {
        // The answers to what was held cannot come: their reads fail and replace the connection.
    }
}

void ConnectionChannel::Shared::watchIdle(Connection& conn) {
    if (conn.closing) return;
    IdleWatch::shared().arm(conn.watchKey, conn.stream->socketFd());
    conn.watched = true;
}

void ConnectionChannel::Shared::stopWatching(Connection& conn) {
    if (conn.watched) IdleWatch::shared().disarm(conn.watchKey);
    conn.watched = false;
}

bool ConnectionChannel::Shared::beginClose(Connection& conn) {
    if (conn.closing) return false;
    stopWatching(conn);
    conn.closing = true;
    conn.handedToReader.notify_one();
    return true;
}

void ConnectionChannel::Shared::finishClose(Connection& conn) {
    conn.stream->close();
    IdleWatch::shared().drop(conn.watchKey);
}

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

void ConnectionChannel::Shared::send(const std::shared_ptr<Connection>& conn, ChannelRequest r) {
    std::string head = printRequest(r.request);
    send(conn, std::move(r), head, false);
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

void ConnectionChannel::Shared::retire(Connection& conn) {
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

void ConnectionChannel::Shared::failWaiting(ChannelRequest& first, const std::exception_ptr& failure) {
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

void ConnectionChannel::Shared::replace(Connection& conn, std::vector<ChannelRequest> resend) {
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

bool ConnectionChannel::Shared::nextAnswerArriving(Connection& conn) {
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

TurnEnd ConnectionChannel::Shared::endOfAnswer(Connection& conn, bool readOn, bool nextArriving) {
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

void ConnectionChannel::Shared::openFirst() {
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

void ConnectionChannel::Shared::dispatch() {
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

bool ConnectionChannel::Shared::releaseWhenIdle() {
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

void ConnectionChannel::Shared::serve(ChannelRequest r, bool waitedForOpener) {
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

bool ConnectionChannel::Shared::stillUsable(Connection& conn) {
    return !moreThanSecondsAfter(brimvane::nowUtc(), conn.lastActivity, kQuietSecondsBeforeNewConnection) &&
           !closedWhileIdle(conn);
}

bool ConnectionChannel::Shared::closedWhileIdle(Connection& conn) {
    return conn.outstanding == 0 && conn.stream->unusableWhileIdle();
}

bool ConnectionChannel::Shared::writeAtOnce(ChannelRequest& r, PutOutcome& outcome) {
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

void ConnectionChannel::Shared::readWhenHanded(const std::shared_ptr<Connection>& conn) {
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

void ConnectionChannel::Shared::readTurn(Connection& conn, bool readOn,
                                         std::optional<BufferedConnection::TimePoint> deadline) {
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

void ConnectionChannel::Shared::readOwn(Connection& conn, BufferedConnection::TimePoint deadline) {
    readTurn(conn, false, deadline);
}

void ConnectionChannel::Shared::giveUpOwn(Connection& conn) {
    std::lock_guard<std::mutex> readGuard(conn.readMutex);
    if (conn.turn != ReadTurn::Caller) return;
    conn.turn = ReadTurn::Reader;
    conn.handedToReader.notify_one();
}

void ConnectionChannel::Shared::idleConnectionSpoke(Connection& conn) {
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

TurnEnd ConnectionChannel::Shared::answerOne(Connection& conn, PendingEntry entry, bool readOn,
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

}  // namespace brimvane
