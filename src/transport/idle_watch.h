// The idle watch of the connection channels, private to transport/: one
// thread for the whole process that sees the server close a connection
// nobody reads. Safe from any thread; a check runs on the watch thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <poll.h>

namespace brimvane {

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

    static IdleWatch& shared();

    void add(uint64_t key, Check check);
    void drop(uint64_t key);
    void arm(uint64_t key, int fd);
    void disarm(uint64_t key);

private:
    IdleWatch() = default;

    void run();
    // After the pause, the armed sockets; false (and the thread's end) once no
    // check is left.
    bool takeArmed(std::vector<uint64_t>& keys, std::vector<pollfd>& sockets);
    // The check of a socket that spoke, disarmed as it runs; nothing when the
    // connection was disarmed or dropped since.
    Check firedCheck(uint64_t key, int fd);

    std::mutex mutex_;
    std::unordered_map<uint64_t, Check> checks_;
    std::unordered_map<uint64_t, int> armed_;  // socket by key, while armed
    bool running_ = false;
};

// A key for IdleWatch, never given twice in the process.
uint64_t nextWatchKey();

}  // namespace brimvane
