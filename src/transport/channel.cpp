#include "transport/channel.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/logging.h"
#include "core/platform.h"

namespace qel {

namespace {

// One request handed to a connection, with the outcome of writing it.
struct PendingEntry {
    ChannelRequest request;
    bool written = false;             // on the wire (within the first 80)
    bool last = false;                // the 80th on its connection
    std::exception_ptr writeFailure;  // set when writing failed
};

// One TCP (or TLS) connection of a channel. `pending` holds the entries in
// the order written; an empty optional tells the reader to stop.
struct Connection {
    std::unique_ptr<ConnFunctionsBundle> stream;
    Queue<std::optional<PendingEntry>> pending;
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

std::unique_ptr<ConnFunctionsBundle> connectTo(const std::string& target) {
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
    return {r.uri, response.body, headerPairs(response.headers), response.code, response};
}

}  // namespace

struct ConnectionChannel::Shared : std::enable_shared_from_this<ConnectionChannel::Shared> {
    explicit Shared(std::string t) : target(std::move(t)) {}

    const std::string target;
    Queue<std::optional<ChannelRequest>> requests;  // an empty optional stops the dispatcher

    std::mutex lock;
    std::condition_variable openerDone;
    bool opening = false;             // the opener thread is at work
    std::exception_ptr openerFailure;  // why the opener found no connection
    std::shared_ptr<Connection> current;

    // ---- everything below runs with `lock` held (the opener excepted) ----

    std::shared_ptr<Connection> openConnection() {
        UtcTime openedAt = brimvane::nowUtc();
        auto conn = std::make_shared<Connection>();
        conn->stream = connectTo(target);
        conn->lastActivity = openedAt;
        startThread("channel reader", [self = shared_from_this(), conn] { self->readAnswers(conn); });
        return conn;
    }

    static void send(Connection& conn, ChannelRequest r) {
        PendingEntry entry;
        entry.request = std::move(r);
        int n = ++conn.handed;
        if (n <= kRequestsPerConnection) {
            try {
                conn.stream->connPutStr(printRequest(entry.request.request));
                conn.stream->connPutStr(entry.request.request.body);
                conn.stream->connFlush();
                entry.written = true;
                entry.last = n == kRequestsPerConnection;
            } catch (...) {
                entry.writeFailure = std::current_exception();
            }
        }
        ++conn.outstanding;
        conn.pending.push(std::move(entry));
    }

    static void retire(Connection& conn) {
        conn.retired = true;
        if (conn.outstanding == 0) conn.pending.push(std::nullopt);
    }

    // Fails `first` and every request still queued on the channel: they were
    // all waiting for the connection that could not be opened.
    void failWaiting(ChannelRequest& first, const std::exception_ptr& failure) {
        first.reply->setFailure(failure);
        bool stop = false;
        while (auto item = requests.tryPop()) {
            if (*item) (*item)->reply->setFailure(failure);
            else stop = true;
        }
        if (stop) requests.push(std::nullopt);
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
            std::lock_guard<std::mutex> guard(lock);
            current = conn;
            openerFailure = failure;
            opening = false;
        }
        openerDone.notify_all();
    }

    void dispatch() {
        for (;;) {
            auto item = requests.pop();
            std::unique_lock<std::mutex> guard(lock);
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
        }
    }

    void serve(ChannelRequest r, bool waitedForOpener) {
        try {
            if (!current) {
                std::exception_ptr previous = std::exchange(openerFailure, nullptr);
                if (waitedForOpener && previous) std::rethrow_exception(previous);
                current = openConnection();
            } else if (moreThanSecondsAfter(brimvane::nowUtc(), current->lastActivity,
                                            kQuietSecondsBeforeNewConnection)) {
                retire(*current);
                current.reset();
                current = openConnection();
            }
        } catch (...) {
            failWaiting(r, std::current_exception());
            return;
        }
        send(*current, std::move(r));
    }

    void readAnswers(const std::shared_ptr<Connection>& conn) {
        for (;;) {
            auto item = conn->pending.pop();
            if (!item) break;
            if (!answerOne(*conn, std::move(*item))) break;
        }
        conn->stream->close();
    }

    // Delivers one reply; false when the connection is done.
    bool answerOne(Connection& conn, PendingEntry entry) {
        if (!entry.written && !entry.writeFailure) {
            // Handed over after the 80th: it goes out on the next connection.
            std::lock_guard<std::mutex> guard(lock);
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
        std::lock_guard<std::mutex> guard(lock);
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

ConnectionChannel::~ConnectionChannel() { shared_->requests.push(std::nullopt); }

void ConnectionChannel::put(ChannelRequest r) { shared_->requests.push(std::move(r)); }

std::shared_ptr<ConnectionChannel> openConnectionChannel(const std::string& targetUrl) {
    auto shared = std::make_shared<ConnectionChannel::Shared>(targetUrl);
    shared->opening = true;
    startThread("channel opener", [shared] { shared->openFirst(); });
    startThread("channel dispatcher", [shared] { shared->dispatch(); });
    return std::make_shared<ConnectionChannel>(shared);
}

}  // namespace qel
