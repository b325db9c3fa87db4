// Leader/follower acceptors on the listening socket and the wait for the
// end of the run.
#include "server/acceptors.h"

#include <poll.h>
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

// What the acceptors of one run share.
struct Acceptors {
    Acceptors(qel::Socket socket, AcceptedConnectionBody body) : listening(std::move(socket)), serve(std::move(body)) {}

    const qel::Socket listening;
    const AcceptedConnectionBody serve;
    qel::Doorbell failed;  // rung once `failure` is set

    std::mutex mutex;
    std::condition_variable stopped;  // ends the pauses of a shortage
    // Guarded by `mutex`:
    int idle = 0;  // acceptors in accept, pausing in a shortage, or started and on their way there
    bool stopping = false;
    bool shortageReported = false;
    std::exception_ptr failure;
};
using AcceptorsPtr = std::shared_ptr<Acceptors>;

// The acceptors and their listening descriptor live until the process ends,
// so no thread on its way back to accept can take a connection of a
// descriptor number used again for something else.
AcceptorsPtr newAcceptors(qel::Socket listening, AcceptedConnectionBody serve) {
    static auto* kept = new qel::LockedCell<std::vector<AcceptorsPtr>>();
    auto group = std::make_shared<Acceptors>(std::move(listening), std::move(serve));
    kept->with([&](auto& groups) { groups.push_back(group); });
    return group;
}

// Out of descriptors or memory: connections that end give them back.
bool isShortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// A connection the browser dropped before it was taken is no failure of the server.
bool isPassing(int err) { return err == EINTR || err == ECONNABORTED || err == EAGAIN; }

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
        consoleLine("accept: " + std::generic_category().message(err) + "; trying again when connections close");
        lock.lock();
    }
    group.stopped.wait_for(lock, kShortageRetryPause, [&] { return group.stopping; });
    return true;
}

// Blocks in accept, as an idle acceptor, until a connection comes (the
// caller is then no longer idle) or the acceptors stop or fail (nothing; the
// caller then ends).
std::optional<qel::Socket> acceptNext(Acceptors& group) {
    for (;;) {
        int fd = ::accept4(group.listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
        int err = errno;
        std::unique_lock<std::mutex> lock(group.mutex);
        if (fd >= 0) group.shortageReported = false;  // a shortage ends with the first connection taken
        else if (!group.stopping && acceptsAgainAfter(group, err, lock)) continue;
        --group.idle;
        if (fd < 0) return std::nullopt;
        return qel::Socket(fd);
    }
}

void runAcceptor(const AcceptorsPtr& group);

// Starts an acceptor that the caller has already counted idle; a failure to
// start it takes it off the count again and is raised.
void launchAcceptor(const AcceptorsPtr& group) {
    try {
        qel::runPooled("acceptor", [group] { runAcceptor(group); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(group->mutex);
        --group->idle;
        throw;
    }
}

// Before a connection is served: when no other acceptor is left idle, one
// more is started. When none can be started, the failure is printed and
// this thread serves and then goes back to accepting (as no other waits), so
// the server goes on.
void keepAnAcceptorWaiting(const AcceptorsPtr& group) {
    {
        std::lock_guard<std::mutex> lock(group->mutex);
        if (group->idle > 0 || group->stopping) return;
        ++group->idle;
    }
    try {
        launchAcceptor(group);
    } catch (...) {
        consoleLine("proxyError Some: " + qel::currentExceptionText());
    }
}

void serveGuarded(const Acceptors& group, qel::Socket connection) {
    try {
        group.serve(std::move(connection));
    } catch (...) {
        consoleLine("proxyError Some: " + qel::currentExceptionText());
    }
}

// After a connection is served: back to accepting (counted idle again)
// unless the acceptors stop or enough of them already wait.
bool returnsToAccepting(Acceptors& group) {
    std::lock_guard<std::mutex> lock(group.mutex);
    if (group.stopping || group.idle >= kEnoughWaitingAcceptors) return false;
    ++group.idle;
    return true;
}

void runAcceptor(const AcceptorsPtr& group) {
    while (auto connection = acceptNext(*group)) {
        keepAnAcceptorWaiting(group);
        serveGuarded(*group, std::move(*connection));
        if (!returnsToAccepting(*group)) return;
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

// No acceptor takes a connection from now on, and the port refuses them:
// shutting the listening socket down wakes every accept blocked on it.
void stopAccepting(Acceptors& group) {
    {
        std::lock_guard<std::mutex> lock(group.mutex);
        group.stopping = true;
    }
    group.stopped.notify_all();
    (void)::shutdown(group.listening.get(), SHUT_RDWR);
}

}  // namespace

void serveAcceptedConnections(qel::Socket listening, AcceptedConnectionBody serve, const InterruptSignal* interrupt) {
    AcceptorsPtr group = newAcceptors(std::move(listening), std::move(serve));
    {
        std::lock_guard<std::mutex> lock(group->mutex);
        ++group->idle;
    }
    try {
        launchAcceptor(group);
    } catch (...) {
        stopAccepting(*group);
        throw;
    }
    std::exception_ptr end = waitForTheEnd(*group, interrupt);
    stopAccepting(*group);
    std::rethrow_exception(end);
}

}  // namespace brimvane
