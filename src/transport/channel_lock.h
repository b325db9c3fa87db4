// The lock of a connection channel, private to transport/. Safe from any
// thread; its holder must not take it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brimvane {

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

}  // namespace brimvane
