// The idle watch's thread and its set of checks.
#include "transport/idle_watch.h"

#include <atomic>
#include <thread>

#include "core/thread_tools.h"

namespace brimvane {

IdleWatch& IdleWatch::shared() {
    static IdleWatch* watch = new IdleWatch;  // lives as long as its detached thread
    return *watch;
}

void IdleWatch::add(uint64_t key, Check check) {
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

void IdleWatch::drop(uint64_t key) {
    std::lock_guard<std::mutex> guard(mutex_);
    checks_.erase(key);
    armed_.erase(key);
}

void IdleWatch::arm(uint64_t key, int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_[key] = fd;
}

void IdleWatch::disarm(uint64_t key) {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_.erase(key);
}

void IdleWatch::run() {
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

bool IdleWatch::takeArmed(std::vector<uint64_t>& keys, std::vector<pollfd>& sockets) {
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

IdleWatch::Check IdleWatch::firedCheck(uint64_t key, int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto armed = armed_.find(key);
    if (armed == armed_.end() || armed->second != fd) return Check();
    armed_.erase(armed);
    auto found = checks_.find(key);
    return found == checks_.end() ? Check() : found->second;
}

uint64_t nextWatchKey() {
    static std::atomic<uint64_t> next{1};
    return next++;
}

}  // namespace brimvane
