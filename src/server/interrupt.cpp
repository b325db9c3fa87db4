// Interrupt signals routed to a pipe.
#include "server/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace brimvane {

namespace {

// Write end of the routed pipe, or -1 while none is routed. A signal handler gets no context
// pointer, so it finds the pipe through this global.
std::atomic<int> interruptWriteFd{-1};

void onInterrupt(int) {
    // The write may change errno while the interrupted code still needs its own value.
    int savedErrno = errno;
    int fd = interruptWriteFd.load();
    if (fd >= 0) {
        char byte = 'x';
        (void)!::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

InterruptSignal::InterruptSignal() {
    int fds[2];
    // A full pipe makes a non-blocking write fail at once instead of stalling the handler, and the
    // bytes already in it keep the read end readable.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "interrupt pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
}

InterruptSignal::~InterruptSignal() {
    int expected = writeFd_;
    // Clears the route only if it still names this object's pipe, and before closing, so a later
    // signal finds -1.
    interruptWriteFd.compare_exchange_strong(expected, -1);
    ::close(readFd_);
    ::close(writeFd_);
}

void InterruptSignal::raise() const noexcept {
    char byte = 'x';
    (void)!::write(writeFd_, &byte, 1);
}

bool InterruptSignal::raised() const {
    pollfd p{readFd_, POLLIN, 0};
    // The zero timeout never waits, and the byte is left unread, so a raised interrupt stays
    // raised.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void routeInterruptSignals(const InterruptSignal& signal) {
    interruptWriteFd.store(signal.writeFd_);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace brimvane
