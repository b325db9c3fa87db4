// Thread start-up and failure texts.
#include "core/thread_tools.h"

#include <algorithm>

#include "core/console.h"

namespace brimvane {

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

namespace {

// Runs `body`; a failure is shown as "thread <name><outcome><its text>" and
// goes no further.
void runReporting(const std::function<void()>& body, const std::string& name, const char* outcome) {
    try {
        body();
    } catch (...) {
        try {
            brimvane::errorLine("thread " + name + outcome + currentExceptionText());
        } catch (...) {
            // Not even the report could be made (out of memory); the thread goes on quietly.
        }
    }
}

void runGuarded(const std::string& name, const std::function<void()>& body) {
    runReporting(body, name, " ended with: ");
}

struct PooledJob {
    uint64_t id;
    std::string name;
    std::function<void()> body;
};

// The pool: jobs wait here only until an idle thread takes them; a job put
// while fewer threads are idle than jobs wait starts a new thread, so a job
// never waits for a busy thread.
struct ThreadPool {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idled;  // a thread has come back for work
    std::deque<PooledJob> jobs;
    size_t idle = 0;
    size_t threads = 0;
    uint64_t nextId = 0;

    void put(std::string name, std::function<void()> body, bool wakeAfterAnswer = false) {
        bool startOne;
        uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            id = nextId++;
            jobs.push_back(PooledJob{id, std::move(name), std::move(body)});
            startOne = idle < jobs.size();
            if (startOne) ++threads;
        }
        if (!startOne) {
            // A page worker's held work can wait a whole page: a pooled
            // thread, whose work may be waited for, is woken at once there.
            if (wakeAfterAnswer && !AfterAnswer::holdsUntilNextWait()) afterAnswer([this] { work.notify_one(); });
            else work.notify_one();
            return;
        }
        try {
            startThread("pooled", [this] { serve(); });
        } catch (...) {
            if (withdraw(id)) throw;
            // A thread that came free meanwhile has taken the job: it runs.
        }
    }

    // After a failed start: takes the job back unless a thread has taken it.
    bool withdraw(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        --threads;
        idled.notify_all();  // the threads left may now all be idle
        for (auto job = jobs.begin(); job != jobs.end(); ++job) {
            if (job->id == id) {
                jobs.erase(job);
                return true;
            }
        }
        return false;
    }

    std::optional<PooledJob> next() {
        std::unique_lock<std::mutex> lock(mutex);
        ++idle;
        idled.notify_all();
        bool found = work.wait_for(lock, kPooledThreadIdleLimit, [&] { return !jobs.empty(); });
        --idle;
        if (!found) {
            --threads;
            return std::nullopt;
        }
        PooledJob job = std::move(jobs.front());
        jobs.pop_front();
        return job;
    }

    void serve() {
        while (auto job = next()) runGuarded(job->name, job->body);
    }
};

ThreadPool& pool() {
    static ThreadPool* shared = new ThreadPool;  // lives as long as its detached threads
    return *shared;
}

}  // namespace

// The order rule: the decision to run a job on its submitting thread and
// both marks ("serving" and the queue) are taken under the one mutex, and a
// job runs at once only when nothing is queued and nothing is running. So
// a job never overtakes one that arrived before it: an earlier job is
// either finished, running (serving), or queued ahead of it.
struct SerialLane::State {
    const std::string workerName;
    mutable std::mutex mutex;
    std::condition_variable handedOn;
    std::deque<Job> queued;
    bool serving = false;
    bool stopping = false;
    uint64_t arrivals = 0;

    explicit State(std::string name) : workerName(std::move(name)) {}

    // Ends a turn: clears the mark and wakes the worker when jobs queued
    // up meanwhile (the worker then serves them without another wake).
    void endTurn() {
        bool handOn;
        {
            std::lock_guard<std::mutex> lock(mutex);
            serving = false;
            handOn = !queued.empty();
        }
        if (handOn) handedOn.notify_one();
    }

    // Takes the next queued job once no turn runs; nothing when the lane
    // is stopping and nothing is left. The worker never sleeps on work it
    // has put off.
    std::optional<Job> nextQueued() {
        std::unique_lock<std::mutex> lock(mutex);
        while (serving || queued.empty()) {
            if (stopping && queued.empty()) return std::nullopt;
            lock.unlock();
            AfterAnswer::runNow();
            lock.lock();
            if (!serving && !queued.empty()) break;
            handedOn.wait_for(lock, kIdleWaitStep);
        }
        Job job = std::move(queued.front());
        queued.pop_front();
        serving = true;
        return job;
    }

    void runReported(const Job& job) const { runReporting(job, workerName, " job failed with: "); }

    // What a job put off (its answer's wake among it) goes at the next
    // job's first wait, or before the worker sleeps.
    void serveQueued() {
        AfterAnswer wakesPutOff(AfterAnswer::Holds::UntilNextWait);
        while (auto job = nextQueued()) {
            runReported(*job);
            job.reset();  // the job's captures go before the turn passes on
            endTurn();
        }
    }
};

SerialLane::SerialLane(std::string workerName) : state_(std::make_shared<State>(workerName)) {
    startThread(std::move(workerName), [state = state_] { state->serveQueued(); });
}

SerialLane::~SerialLane() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->handedOn.notify_one();
}

uint64_t SerialLane::submit(Job job) {
    std::shared_ptr<State> kept = state_;  // the turn's end must find it
    State& state = *kept;
    uint64_t place;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        place = state.arrivals++;
        if (state.serving || !state.queued.empty()) {
            state.queued.push_back(std::move(job));
            return place;
        }
        state.serving = true;
    }
    struct TurnEnd {
        State& state;
        ~TurnEnd() { state.endTurn(); }
    } turnEnd{state};
    job();
    return place;
}

size_t SerialLane::pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queued.size() + (state_->serving ? 1 : 0);
}

void startThread(std::string name, std::function<void()> body) {
    std::thread([name = std::move(name), body = std::move(body)] { runGuarded(name, body); }).detach();
}

void runPooled(std::string name, std::function<void()> body) { pool().put(std::move(name), std::move(body)); }

void runPooledAfterAnswer(std::string name, std::function<void()> body) {
    pool().put(std::move(name), std::move(body), true);
}

namespace {
thread_local AfterAnswer* openScope = nullptr;  // the scope that runs what is put off, if any

void runPutOff(std::vector<std::function<void()>>& work) {
    std::vector<std::function<void()>> taken;
    taken.swap(work);
    for (auto& piece : taken) runReporting(piece, "after answer", " work failed with: ");
}
}  // namespace

AfterAnswer::AfterAnswer(Holds holds) : owns_(openScope == nullptr), holds_(holds) {
    if (owns_) openScope = this;
}

AfterAnswer::~AfterAnswer() {
    if (!owns_) return;
    openScope = nullptr;  // what the work itself puts off runs at once
    runPutOff(work_);
}

void AfterAnswer::runNow() {
    if (!openScope) return;
    openScope->keys_.clear();
    runPutOff(openScope->work_);
}

bool AfterAnswer::holdsUntilNextWait() { return openScope && openScope->holds_ == Holds::UntilNextWait; }

void AfterAnswer::runAtWait() {
    if (holdsUntilNextWait() && !openScope->work_.empty()) runNow();
}

void afterAnswer(std::function<void()> work) {
    if (!openScope) {
        runReporting(work, "after answer", " work failed with: ");
        return;
    }
    openScope->work_.push_back(std::move(work));
}

void afterAnswerOnce(const void* key, std::function<void()> work) {
    if (openScope) {
        auto& keys = openScope->keys_;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
        keys.push_back(key);
    }
    afterAnswer(std::move(work));
}

size_t pooledThreadCount() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().threads;
}

bool waitUntilPooledThreadsIdle(std::chrono::steady_clock::time_point deadline) {
    ThreadPool& shared = pool();
    std::unique_lock<std::mutex> lock(shared.mutex);
    return shared.idled.wait_until(lock, deadline, [&] { return shared.idle == shared.threads; });
}

}  // namespace brimvane
