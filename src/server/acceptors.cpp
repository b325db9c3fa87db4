// The leader and standby acceptors on the listening socket, and the wait
// for the end of the run.
#include "server/acceptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/console.h"
#include "core/thread_tools.h"

namespace brimvane {

namespace {

constexpr std::chrono::milliseconds kShortageRetryPause{100};

// The two places an idle acceptor can hold. The leader takes every
// connection that comes while it waits; the standby takes only those that
// come while no leader waits. A thread that has served a connection takes
// the leader's place again when it is free, so connections that come one
// after the other are served by one thread, on a processor still awake from
// the last one, and nobody else is woken.
enum class Place { Leader, Standby };

// An epoll instance of one place, watching the listening socket for a
// connection with an exclusive wake. The kernel wakes the first of the
// socket's exclusive waiters that has a thread waiting, and the leader's
// instance is registered first: a connection wakes the standby only when no
// thread waits on the leader's. (On the kernels we run on, Debian 12's and
// later, a woken thread leaves the instance's wait queue at once, so a
// second connection before it runs wakes the standby.) Which thread is
// woken only decides who serves: a connection ready when no one waits stays
// ready for the next thread to wait on either instance.
class PlaceWait {
public:
    explicit PlaceWait(const brimvane::Socket& listening) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (!epoll_.valid()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        epoll_event watched{};
        watched.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listening.get(), &watched) != 0)
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }

    // Until a connection waits to be taken, the socket fails, or it is shut
    // down at the end (which wakes every waiter); accept tells which.
    void waitForAConnection() const {
        epoll_event ready;
        while (::epoll_wait(epoll_.get(), &ready, 1, -1) < 0 && errno == EINTR) {
        }
    }

private:
    const brimvane::Socket epoll_;  // the descriptor's owner, as for any socket
};

// What the acceptors of one run share.
struct Acceptors {
    Acceptors(brimvane::Socket socket, AcceptedConnectionBody body)
        : listening(std::move(socket)), leaderWait(listening), standbyWait(listening), serve(std::move(body)) {}

    const brimvane::Socket listening;  // non-blocking: an acceptor must not block on a connection another took
    const PlaceWait leaderWait;   // registered first
    const PlaceWait standbyWait;
    const AcceptedConnectionBody serve;
    brimvane::Doorbell failed;  // rung once `failure` is set

    std::mutex mutex;
    std::condition_variable stopped;  // ends the pauses of a shortage
    // Guarded by `mutex`. A place is held from the moment a thread is meant
    // for it (started, or back from serving) until it takes a connection.
    bool leaderWaiting = false;
    bool standbyWaiting = false;
    bool stopping = false;
    bool shortageReported = false;
    std::exception_ptr failure;

    bool& holder(Place place) { return place == Place::Leader ? leaderWaiting : standbyWaiting; }
    const PlaceWait& waitOf(Place place) const { return place == Place::Leader ? leaderWait : standbyWait; }
};
using AcceptorsPtr = std::shared_ptr<Acceptors>;

// The acceptors and their listening descriptor live until the process ends,
// so no thread on its way back to accept can take a connection of a
// descriptor number used again for something else.
AcceptorsPtr newAcceptors(brimvane::Socket listening, AcceptedConnectionBody serve) {
    static auto* kept = new brimvane::LockedCell<std::vector<AcceptorsPtr>>();
    auto group = std::make_shared<Acceptors>(std::move(listening), std::move(serve));
    kept->with([&](auto& groups) { groups.push_back(group); });
    return group;
}

// Out of descriptors or memory: connections that end give them back.
bool isShortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// A connection the browser dropped before it was taken, or one another
// acceptor took first, is no failure of the server.
bool isPassing(int err) { return err == EINTR || err == ECONNABORTED || err == EAGAIN; }

// Prints a line and never throws: an acceptor must not leave by a failure
// to report (short of memory too), or it could take the last place that
// accepts with it.
template <typename MakeLine>
void printQuietly(MakeLine makeLine) noexcept {
    try {
        consoleLine(makeLine());
    } catch (...) {
    }
}

// After a failed accept, with the lock held: true when accepting is to be
// tried again (a dropped connection, or a shortage, once the pause is over);
// false after a fatal failure, which is stored for the main thread.
bool acceptsAgainAfter(Acceptors& group, int err, std::unique_lock<std::mutex>& lock) {
    if (isPassing(err)) return true;
    if (!isShortOfResources(err)) {
        if (!group.failure) group.failure = std::make_exception_ptr(std::system_error(err, std::generic_category(), "accept"));
        group.failed.ring();
        return false;
    }
    if (!group.shortageReported) {
        group.shortageReported = true;
        lock.unlock();
        printQuietly([err] {
            return "accept: " + std::generic_category().message(err) + "; trying again when connections close";
        });
        lock.lock();
    }
    group.stopped.wait_for(lock, kShortageRetryPause, [&] { return group.stopping; });
    return true;
}

// Waits in `place` until a connection comes (the caller then leaves the
// place) or the acceptors stop or fail (nothing; the caller then ends).
std::optional<brimvane::Socket> acceptNext(Acceptors& group, Place place) {
    for (;;) {
        group.waitOf(place).waitForAConnection();
        int fd = ::accept4(group.listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
        int err = errno;
        std::unique_lock<std::mutex> lock(group.mutex);
        if (fd >= 0) group.shortageReported = false;  // a shortage ends with the first connection taken
        else if (!group.stopping && acceptsAgainAfter(group, err, lock)) continue;
        group.holder(place) = false;
        if (fd < 0) return std::nullopt;
        return brimvane::Socket(fd);
    }
}

void runAcceptor(const AcceptorsPtr& group, Place place);

// Starts an acceptor for a place the caller has already marked held; a
// failure to start it frees the place again and is raised.
void launchAcceptor(const AcceptorsPtr& group, Place place) {
    try {
        brimvane::runPooled("acceptor", [group, place] { runAcceptor(group, place); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(group->mutex);
        group->holder(place) = false;
        throw;
    }
}

// Before a connection is served: when neither place is held any more, a
// standby is started (it takes connections at once, as no leader waits).
// When none can be started, the failure is printed and this thread serves
// and then goes back to accepting, so the server goes on.
void keepAnAcceptorWaiting(const AcceptorsPtr& group) {
    {
        std::lock_guard<std::mutex> lock(group->mutex);
        if (group->leaderWaiting || group->standbyWaiting || group->stopping) return;
        group->standbyWaiting = true;
    }
    try {
        launchAcceptor(group, Place::Standby);
    } catch (...) {
        printQuietly([] { return "proxyError Some: " + brimvane::currentExceptionText(); });
    }
}

void serveGuarded(const Acceptors& group, brimvane::Socket connection) {
    try {
        group.serve(std::move(connection));
    } catch (...) {
        printQuietly([] { return "proxyError Some: " + brimvane::currentExceptionText(); });
    }
}

// After a connection is served: the leader's place when it is free, else the
// standby's, else nothing (the thread ends, as does every one once the
// acceptors stop).
std::optional<Place> placeAfterServing(Acceptors& group) {
    std::lock_guard<std::mutex> lock(group.mutex);
    if (group.stopping) return std::nullopt;
    for (Place place : {Place::Leader, Place::Standby}) {
        if (group.holder(place)) continue;
        group.holder(place) = true;
        return place;
    }
    return std::nullopt;
}

// A failure while waiting (out of memory) frees the caller's place before
// it ends the thread, so the other acceptor does not leave connections to it.
// It can only come while the place is still held: what acceptNext does
// after freeing it cannot throw.
std::optional<brimvane::Socket> acceptNextOrLeave(Acceptors& group, Place place) {
    try {
        return acceptNext(group, place);
    } catch (...) {
        std::lock_guard<std::mutex> lock(group.mutex);
        group.holder(place) = false;
        throw;
    }
}

void runAcceptor(const AcceptorsPtr& group, Place place) {
    for (;;) {
        auto connection = acceptNextOrLeave(*group, place);
        if (!connection) return;
        keepAnAcceptorWaiting(group);
        serveGuarded(*group, std::move(*connection));
        auto next = placeAfterServing(*group);
        if (!next) return;
        place = *next;
    }
}

// Waits for the interrupt or a fatal accept failure and gives the failure
// the run ends with.
std::exception_ptr waitForTheEnd(Acceptors& group, const InterruptSignal* interrupt) {
    for (;;) {
        pollfd watched[2] = {{group.failed.fd(), POLLIN, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::make_exception_ptr(std::system_error(errno, std::generic_category(), "poll"));
        }
        if (interrupt && interrupt->raised()) return std::make_exception_ptr(UserInterrupt());
        std::lock_guard<std::mutex> lock(group.mutex);
        if (group.failure) return group.failure;
    }
}

void makeNonBlocking(const brimvane::Socket& listening) {
    int flags = ::fcntl(listening.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listening.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "fcntl");
}

// No acceptor takes a connection from now on, and the port refuses them:
// shutting the listening socket down wakes every acceptor waiting on it.
void stopAccepting(Acceptors& group) {
    {
        std::lock_guard<std::mutex> lock(group.mutex);
        group.stopping = true;
    }
    group.stopped.notify_all();
    (void)::shutdown(group.listening.get(), SHUT_RDWR);
}

}  // namespace

void serveAcceptedConnections(brimvane::Socket listening, AcceptedConnectionBody serve, const InterruptSignal* interrupt) {
    makeNonBlocking(listening);
    AcceptorsPtr group = newAcceptors(std::move(listening), std::move(serve));
    {
        std::lock_guard<std::mutex> lock(group->mutex);
        group->leaderWaiting = true;
    }
    try {
        launchAcceptor(group, Place::Leader);
    } catch (...) {
        stopAccepting(*group);
        throw;
    }
    std::exception_ptr end = waitForTheEnd(*group, interrupt);
    stopAccepting(*group);
    std::rethrow_exception(end);
}

}  // namespace brimvane
