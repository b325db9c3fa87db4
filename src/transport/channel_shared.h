// What a connection channel shares among its callers and threads, private to
// transport/: its connections with their state flags, the current one, the
// request line, the lock, and the work of the opener, the dispatcher, the
// reader threads and the callers that write or read for themselves. Every
// field says which lock guards it; failures of one request reach its reply
// cell, never the thread that serves it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/value_text.h"
#include "transport/channel.h"
#include "transport/channel_lock.h"
#include "transport/connection.h"
#include "transport/idle_watch.h"
#include "transport/request_line.h"

namespace brimvane {

// One request handed to a connection, with the outcome of writing it.
struct PendingEntry {
    ChannelRequest request;
    bool written = false;             // on the wire (within the first 80)
    bool last = false;                // the 80th on its connection
    std::exception_ptr writeFailure;  // set when writing failed
};

// Who reads a connection's answers next: nobody (nothing is outstanding),
// the caller that wrote the first unread request, or the reader thread.
enum class ReadTurn { Free, Caller, Reader };

// How a turn of reading ended for the thread that had it.
enum class TurnEnd { ReadOn, Done, Close };

// One TCP (or TLS) connection of a channel. `unread` holds the entries in the
// order written; the turn's holder reads their answers in that order.
//
// How the flags move together (between holds of the locks):
// - A connection opens idle: `turn` Free, `watched`, nothing handed.
// - send() counts each request in `handed` (the first 80 are written, the
//   rest wait to go out on the next connection) and in `outstanding`, and
//   adds its entry to `unread`. The entry that finds the turn Free gives it
//   to its writing caller (OwnAnswer) or to the reader thread, and the idle
//   watch lets the socket go: `watched` is false while the turn is taken.
// - Each answer delivered takes one from `outstanding`. When `unread` is
//   empty after it the turn is Free again and the socket `watched` again;
//   so `unread` holds entries only while the turn is taken, and `watched`
//   only while the turn is Free, nothing is outstanding and the connection is
//   not retired.
// - `holding` marks requests written into the stream's buffer but not yet
//   sent (a `moreFollows` request); a later write that is not held back
//   sends them, and so does sendHeld (from flushHeld, and from retire before
//   the writing stops).
// - `retired` is set once and never cleared: nothing more is written, and the
//   connection closes once `outstanding` is 0, at once or by the turn's
//   holder after the last answer. A refresh (replace) takes the unread
//   entries along to resend them and sets `outstanding` to 0.
// - `closing` is set once, by the one that is then to close the stream
//   (beginClose); it comes only after `retired` and stops the watch, and the
//   reader thread ends once it holds no turn.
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

    std::shared_ptr<Connection> openConnection();

    // Sends the requests held back on `conn`. A failure leaves them to fail
    // on the reading side, as any write to a broken connection does.
    static void sendHeld(Connection& conn);

    // With readMutex held.
    static void watchIdle(Connection& conn);
    static void stopWatching(Connection& conn);
    // With readMutex held: true for the one caller that is to close the stream.
    static bool beginClose(Connection& conn);
    // Without readMutex, once beginClose said so.
    static void finishClose(Connection& conn);

    // Adds the entry to those whose answers are due. With nothing due before
    // it, the reading goes to `callerTurn` (when given) or to the reader.
    static void handOver(Connection& conn, PendingEntry entry, OwnAnswer::Turn* callerTurn);

    void send(const std::shared_ptr<Connection>& conn, ChannelRequest r);

    // `head` is the printed head of `r`'s request. With `callerReads`, the
    // caller's turn to read the answer when it is the first one due.
    // With `holdBack`, the request stays in the stream's buffer until the
    // next write or sendHeld.
    std::shared_ptr<OwnAnswer::Turn> send(const std::shared_ptr<Connection>& conn, ChannelRequest r,
                                          const std::string& head, bool callerReads, bool holdBack = false);

    static void retire(Connection& conn);

    // Fails `first` and every request still queued on the channel: they were
    // all waiting for the connection that could not be opened.
    void failWaiting(ChannelRequest& first, const std::exception_ptr& failure);

    // Takes `conn` out of use: `resend` and its unanswered requests are written
    // again, in order, to the current connection when `conn` was already
    // replaced, else to a newly opened one; when none opens they get the
    // failure and the next request tries again.
    void replace(Connection& conn, std::vector<ChannelRequest> resend);

    // For a caller whose answer was read: whether the next due answer's
    // bytes come at once. Looked at before the channel's lock is taken, as
    // the stream may wait a short spin for them.
    static bool nextAnswerArriving(Connection& conn);

    // After an answer was delivered: the turn's holder reads on (`readOn`),
    // or hands the reading to the reader, or the turn ends with nothing due.
    // A caller also reads on while the next answer has begun to arrive:
    // that costs it less than waking the reader (and, for the status behind
    // a page, than the wake of the caller that soon waits for it).
    static TurnEnd endOfAnswer(Connection& conn, bool readOn, bool nextArriving = false);

    // ---- threads ----

    void openFirst();

    void dispatch();

    // Nothing was put for the idle time (on the line or written by its
    // caller): once every answer is in, the connection closes (its reader
    // ends with it) and, unless a request came meanwhile, the dispatcher ends
    // too (true). Its next request opens a new connection, as after the
    // quiet-time rule.
    bool releaseWhenIdle();

    void serve(ChannelRequest r, bool waitedForOpener);

    // Whether a request may still be written to `conn`: it has not been quiet
    // for more than the quiet time, nor closed by the server while idle.
    static bool stillUsable(Connection& conn);

    // With nothing outstanding nobody reads the connection, so the server's
    // close (or stray bytes) can be looked at without waiting.
    static bool closedWhileIdle(Connection& conn);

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
    bool writeAtOnce(ChannelRequest& r, PutOutcome& outcome);

    // The reader thread of `conn`: reads whenever the reading is handed to
    // it, until the connection closes.
    void readWhenHanded(const std::shared_ptr<Connection>& conn);

    // Reads the due answers in order while the turn is this thread's: all of
    // them (`readOn`), or only the first before handing the rest on.
    void readTurn(Connection& conn, bool readOn, std::optional<BufferedConnection::TimePoint> deadline = {});

    // The caller's own answer; its turn then passes on.
    void readOwn(Connection& conn, BufferedConnection::TimePoint deadline);

    // An own answer given up unread: the reader reads it.
    static void giveUpOwn(Connection& conn);

    // The idle watch saw the socket of a connection with nothing due become
    // readable: the server closed it (or sent what nobody asked for), so it is
    // out of use and its socket released at once rather than left half-closed.
    void idleConnectionSpoke(Connection& conn);

    // Delivers one reply and says how the turn goes on. `deadline` bounds the
    // reading of an answer whose caller reads it.
    TurnEnd answerOne(Connection& conn, PendingEntry entry, bool readOn,
                      std::optional<BufferedConnection::TimePoint> deadline);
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

}  // namespace brimvane
