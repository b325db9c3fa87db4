// Thread tools shared by every subsystem: a locked cell, a run-once gate, a one-shot result
// cell that can be waited on any number of times (and may hold a failure),
// an unbounded queue, the batching queue behind a writer thread, a lane that runs
// jobs one at a time in arrival order, and the one way threads are started.
// All of them are safe for concurrent use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace brimvane {

// A value behind its own mutex. `with` runs a function while holding the lock.
template <class T>
class LockedCell {
public:
    LockedCell() = default;
    explicit LockedCell(T initial) : value_(std::move(initial)) {}

    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(v);
    }
    // Replaces the value and returns the previous one, atomically.
    T exchange(T v) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(value_, v);
        return v;
    }
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Runs a function once, as std::call_once does: a caller that comes while it
// runs waits for it, and one whose function throws leaves the gate closed for
// the next caller. Unlike call_once, the run's end makes no system call when
// nobody waited for it.
class OnceGate {
public:
    template <class F>
    void run(F&& once) {
        if (done_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_.load(std::memory_order_relaxed)) return;
        std::forward<F>(once)();
        done_.store(true, std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::atomic<bool> done_{false};
};

// The wakes a connection thread puts off until its answer is on its way to
// the browser: waking a sleeping thread costs the waker some dozen
// microseconds, which the page's road need not wait for when the woken
// thread's work is nobody's to wait for (a page's logger, the log writer).
// The page worker, which hands its answers to waiting connection threads,
// puts off their wakes too (and its log writer's) to the next moment it would
// only wait: for the game server's answer to the next page's request, for a
// result, or for its next page. A pooled thread it wakes at once: work such
// as a page's logger may be waited for.
// A scope opened inside another leaves the work to the outer one; work put
// off without a scope runs at once.
// The scope's end, or runNow, runs what was put off, in order; a failure of
// a piece is shown as an error line and goes no further.
class AfterAnswer {
public:
    // Until when the scope holds the work put off: until its end (or runNow),
    // or also until its thread waits for a peer (runAtWait).
    enum class Holds { UntilAnswerOut, UntilNextWait };

    explicit AfterAnswer(Holds holds = Holds::UntilAnswerOut);
    ~AfterAnswer();
    AfterAnswer(const AfterAnswer&) = delete;
    AfterAnswer& operator=(const AfterAnswer&) = delete;

    // Runs what this thread has put off so far (a write about to wait for a
    // slow browser calls it first).
    static void runNow();
    // For a thread about to wait for a peer's answer or a result: runs what
    // was put off when the scope holds it only until then.
    static void runAtWait();
    // True in a scope that holds its work only until the next wait.
    static bool holdsUntilNextWait();

private:
    friend void afterAnswer(std::function<void()> work);
    friend void afterAnswerOnce(const void* key, std::function<void()> work);
    std::vector<std::function<void()>> work_;
    std::vector<const void*> keys_;  // of the work put off once per key
    bool owns_;  // false for a scope opened inside another: the outer one runs the work
    Holds holds_;
};
void afterAnswer(std::function<void()> work);
// As afterAnswer, but within one scope only the first work for `key` is put
// off (the same wake asked for by each of many log lines is made once).
void afterAnswerOnce(const void* key, std::function<void()> work);

// Filled exactly once, with a value or a failure; read without emptying it.
// A second fill is ignored (the first outcome stands). Functions given to
// `whenFilled` run on the filling thread right after the fill, in the order
// given; they must not block.
template <class T>
class ResultCell {
public:
    using FillHook = std::function<void(ResultCell&)>;

    // Returns false when the cell was already filled.
    bool setValue(T v) { return fill(std::move(v)); }
    bool setFailure(std::exception_ptr e) { return fill(std::move(e)); }

    // Blocks until filled; returns the value or rethrows the stored failure.
    const T& wait() const {
        std::unique_lock<std::mutex> lock(mutex_);
        beforeWaiting(lock);
        filled_.wait(lock, [&] { return outcome_.index() != 0; });
        if (auto* e = std::get_if<std::exception_ptr>(&outcome_)) std::rethrow_exception(*e);
        return std::get<T>(outcome_);
    }
    // As wait(), but moves the value out: for a cell with one reader, which
    // takes it once (a later wait or take sees what is left of it).
    T take() {
        std::unique_lock<std::mutex> lock(mutex_);
        beforeWaiting(lock);
        filled_.wait(lock, [&] { return outcome_.index() != 0; });
        if (auto* e = std::get_if<std::exception_ptr>(&outcome_)) std::rethrow_exception(*e);
        return std::move(std::get<T>(outcome_));
    }
    bool isFilled() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_.index() != 0;
    }
    // Waits at most `limit` for the cell to be filled; false when it was not.
    template <class Rep, class Period>
    bool waitFilledFor(std::chrono::duration<Rep, Period> limit) const {
        return waitFilledUntil(std::chrono::steady_clock::now() + limit);
    }
    template <class Clock, class Duration>
    bool waitFilledUntil(std::chrono::time_point<Clock, Duration> deadline) const {
        std::unique_lock<std::mutex> lock(mutex_);
        beforeWaiting(lock);
        return filled_.wait_until(lock, deadline, [&] { return outcome_.index() != 0; });
    }
    // Runs `hook` once the cell is filled: at once when it already is, else on
    // the thread that fills it.
    void whenFilled(FillHook hook) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outcome_.index() == 0) {
                hooks_.push_back(std::move(hook));
                return;
            }
        }
        hook(*this);
    }
    // Runs `f` and stores what it returns or throws.
    template <class F>
    void fillFrom(F&& f) {
        try {
            setValue(std::forward<F>(f)());
        } catch (...) {
            setFailure(std::current_exception());
        }
    }
    // As fillFrom, but a thread already waiting sleeps on until wakeWaiters
    // (or the end of a bounded wait of its own).
    template <class F>
    void fillQuietlyFrom(F&& f) {
        try {
            fill(std::forward<F>(f)(), false);
        } catch (...) {
            fill(std::current_exception(), false);
        }
    }
    void wakeWaiters() { filled_.notify_all(); }

private:
    // A cell not yet filled is a wait: a page worker's held wakes go first.
    void beforeWaiting(std::unique_lock<std::mutex>& lock) const {
        if (outcome_.index() != 0) return;
        lock.unlock();
        AfterAnswer::runAtWait();
        lock.lock();
    }
    template <class V>
    bool fill(V&& v, bool wake = true) {
        std::vector<FillHook> hooks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outcome_.index() != 0) return false;
            outcome_ = std::forward<V>(v);
            hooks.swap(hooks_);
        }
        if (wake) filled_.notify_all();
        for (auto& hook : hooks) hook(*this);
        return true;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable filled_;
    std::variant<std::monostate, T, std::exception_ptr> outcome_;
    std::vector<FillHook> hooks_;
};

template <class T>
using ResultCellPtr = std::shared_ptr<ResultCell<T>>;

template <class T>
ResultCellPtr<T> newResultCell() {
    return std::make_shared<ResultCell<T>>();
}

// Unbounded FIFO queue; `pop` blocks until an item is there.
template <class T>
class Queue {
public:
    void push(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        nonEmpty_.notify_one();
    }
    T pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        nonEmpty_.wait(lock, [&] { return !items_.empty(); });
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    std::optional<T> tryPop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable nonEmpty_;
    std::deque<T> items_;
};

using Action = std::function<void()>;

// The FIFO of actions behind a writer thread that takes them in batches;
// `Item` is the writer's kind of action (see core/log_action.h).
// A push wakes the writer only when it waits for a first action, or when
// enough actions have piled up while it gathers a batch; otherwise the
// writer comes back by itself after a short gathering pause. `finishQueued`
// makes the writer take what is queued at once and waits, within a bound,
// until it has all been run.
template <class Item>
class BatchQueue {
public:
    using Batch = std::deque<Item>;
    static constexpr size_t kWakeAtCount = 256;
    static constexpr std::chrono::milliseconds kGatherPause{5};
    static constexpr std::chrono::seconds kIdleWaitStep{1};

    void push(Item action) {
        if (pushQuietly(std::move(action))) wakeWriter();
    }
    // Queues the action without waking the writer; true when the writer
    // waits to be woken for it (then the caller calls wakeWriter, now or a
    // little later: the writer also comes back by itself within its wait step).
    bool pushQuietly(Item action) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(action));
        return firstWaiters_ > 0 || (gathering_ && items_.size() >= kWakeAtCount);
    }
    void wakeWriter() { ready_.notify_all(); }
    // Blocks until an action is there and takes the first one.
    Item pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        waitForFirst(lock);
        Item action = std::move(items_.front());
        items_.pop_front();
        notifyIfDrained();
        return action;
    }
    std::optional<Item> tryPop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return std::nullopt;
        Item action = std::move(items_.front());
        items_.pop_front();
        notifyIfDrained();
        return action;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    // Waits for a first action, gathers for a short pause, takes every queued
    // action and hands them in queue order to `run` on the calling thread.
    // One thread at a time may call this.
    template <class F>
    void runBatch(F&& run) {
        Batch batch = takeBatch();
        try {
            std::forward<F>(run)(batch);
        } catch (...) {
            endBatch();
            throw;
        }
        endBatch();
    }
    // Makes the writer take the queued actions at once, and waits until
    // they have been run or the deadline has passed; returns how many were
    // still queued or running then.
    size_t finishQueued(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        hurry_ = true;
        ready_.notify_all();
        drained_.wait_until(lock, deadline, [&] { return items_.empty() && running_ == 0; });
        return items_.size() + running_;
    }

private:
    void waitForFirst(std::unique_lock<std::mutex>& lock) {
        ++firstWaiters_;
        while (items_.empty()) ready_.wait_for(lock, kIdleWaitStep);
        --firstWaiters_;
    }
    Batch takeBatch() {
        std::unique_lock<std::mutex> lock(mutex_);
        waitForFirst(lock);
        gathering_ = true;
        ready_.wait_for(lock, kGatherPause, [&] { return hurry_ || items_.size() >= kWakeAtCount; });
        gathering_ = false;
        Batch batch;
        batch.swap(items_);
        running_ = batch.size();
        return batch;
    }
    void endBatch() {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = 0;
        notifyIfDrained();
    }
    void notifyIfDrained() {
        if (items_.empty() && running_ == 0) drained_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable drained_;
    Batch items_;
    int firstWaiters_ = 0;
    bool gathering_ = false;
    bool hurry_ = false;
    size_t running_ = 0;
};

// A count of pieces of work under way, which a thread can wait to see at 0
// (within a bound), as a run's end waits for what it must not lose.
class InFlightCount {
public:
    void added() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    void finished(size_t pieces = 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            count_ -= pieces;
        }
        none_.notify_all();
    }
    // The count at the end: 0, or what is still under way at `deadline`.
    size_t waitUntilNone(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        none_.wait_until(lock, deadline, [&] { return count_ == 0; });
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable none_;
    size_t count_ = 0;
};

// Runs jobs one at a time, in the order they arrive, for any number of
// submitting threads. A job that arrives while nothing is queued or running
// runs at once on the submitting thread, with no handoff; any other job is
// queued and run by the lane's own worker thread, which keeps taking queued
// jobs without sleeping while there are any. A failure of a job run on the
// submitting thread reaches its submitter once the turn has passed on; one
// run on the worker is reported on standard error and the worker goes on.
// Destroying the lane lets the worker run what is queued, then end.
class SerialLane {
public:
    using Job = std::function<void()>;
    static constexpr std::chrono::seconds kIdleWaitStep{1};

    // Starts the worker thread (a failure to start it is raised).
    explicit SerialLane(std::string workerName);
    ~SerialLane();
    SerialLane(const SerialLane&) = delete;
    SerialLane& operator=(const SerialLane&) = delete;

    // Runs `job` here or queues it for the worker (see above); returns the
    // job's place in arrival order, counted from 0. A queued job has not
    // run yet when this returns.
    uint64_t submit(Job job);
    // Jobs queued, plus the one running.
    size_t pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Text of the exception currently being handled (call only inside a catch).
std::string currentExceptionText();

// Starts a detached thread whose body can never let an exception escape:
// anything thrown is reported on standard error with the thread's name.
void startThread(std::string name, std::function<void()> body);

// Runs `body` at once on a pooled thread: an idle one when there is one, else
// a new one, so bodies never wait for each other. A pooled thread that finds
// no work for `kPooledThreadIdleLimit` ends. Failures are reported as for
// startThread. When no idle thread is there and no new one can be started,
// runPooled throws the start's failure and `body` never runs.
inline constexpr std::chrono::seconds kPooledThreadIdleLimit{30};
void runPooled(std::string name, std::function<void()> body);
// As runPooled, for work nobody waits for: when an idle thread takes it, the
// thread is woken only once this thread's answer is out (see AfterAnswer).
void runPooledAfterAnswer(std::string name, std::function<void()> body);

// Threads of the pool (busy or idle) at this moment.
size_t pooledThreadCount();
// Waits until every pooled thread is idle, waiting for work (a body's end is
// not yet its thread's: the thread comes back for work a moment later);
// false when the deadline came first.
bool waitUntilPooledThreadsIdle(std::chrono::steady_clock::time_point deadline);

}  // namespace brimvane
