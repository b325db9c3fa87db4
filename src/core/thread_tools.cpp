// Thread start-up and failure texts.
#include "core/thread_tools.h"

#include "core/console.h"

namespace qel {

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

void runGuarded(const std::string& name, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        try {
            brimvane::errorLine("thread " + name + " ended with: " + currentExceptionText());
        } catch (...) {
            // Not even the report could be made (out of memory); the thread still ends quietly.
        }
    }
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
    std::deque<PooledJob> jobs;
    size_t idle = 0;
    size_t threads = 0;
    uint64_t nextId = 0;

    void put(std::string name, std::function<void()> body) {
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
            work.notify_one();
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

void startThread(std::string name, std::function<void()> body) {
    std::thread([name = std::move(name), body = std::move(body)] { runGuarded(name, body); }).detach();
}

void runPooled(std::string name, std::function<void()> body) { pool().put(std::move(name), std::move(body)); }

size_t pooledThreadCount() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().threads;
}

}  // namespace qel
