// The console interrupt: SIGINT and SIGTERM end the run as Ctrl-C does, with
// the failure "user interrupt". The signal handler only writes one byte to a
// close-on-exec pipe, which the server's main thread waits on (the acceptors
// serve the connections meanwhile); so no thread is stopped in the middle of
// its work and the signal mask of every thread (and of the programs they
// start) stays as it was. One watched interrupt per process.
#pragma once

#include <stdexcept>

namespace brimvane {

// The failure that a console interrupt ends the run with.
class UserInterrupt : public std::runtime_error {
public:
    UserInterrupt() : std::runtime_error("user interrupt") {}
};

class InterruptSignal {
public:
    InterruptSignal();  // throws std::system_error when no pipe can be made
    ~InterruptSignal();
    InterruptSignal(const InterruptSignal&) = delete;
    InterruptSignal& operator=(const InterruptSignal&) = delete;

    // Readable once the interrupt has been raised.
    int fd() const { return readFd_; }
    // Async-signal-safe.
    void raise() const noexcept;
    bool raised() const;

private:
    friend void routeInterruptSignals(const InterruptSignal& signal);
    int readFd_ = -1;
    int writeFd_ = -1;
};

// Installs the SIGINT and SIGTERM handlers that raise `signal`. The signal
// object must outlive the process's run (the handlers are never removed).
void routeInterruptSignals(const InterruptSignal& signal);

}  // namespace brimvane
