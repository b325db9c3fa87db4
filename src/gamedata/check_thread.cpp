// The data-file check thread.
#include "gamedata/check_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/console.h"
#include "core/thread_tools.h"
#include "gamedata/data_files.h"

namespace brimvane {

namespace {
constexpr std::chrono::seconds kIdleWaitStep{1};
// Checks start at least this far apart; a request within that time is run
// when it is up, so page requests in quick succession wake nobody.
constexpr std::chrono::seconds kCheckSpacing{1};
}  // namespace

struct CheckThread::Shared {
    using Clock = std::chrono::steady_clock;

    std::function<void()> check;
    std::mutex mutex;
    std::condition_variable asked;
    bool pending = false;
    bool running = false;
    bool spacing = false;  // the thread waits out the time after a check
    bool stopping = false;
    Clock::time_point lastStart;

    // Waits for a request or the end; true when a check is to run.
    bool waitForRequest() {
        std::unique_lock<std::mutex> lock(mutex);
        spacing = true;
        asked.wait_until(lock, lastStart + kCheckSpacing, [&] { return stopping; });
        spacing = false;
        while (!pending && !stopping) asked.wait_for(lock, kIdleWaitStep);
        if (stopping) return false;
        pending = false;
        running = true;
        lastStart = Clock::now();
        return true;
    }
    void runCheck() {
        try {
            check();
        } catch (...) {
            consoleLine("Failed to update data files: " + brimvane::currentExceptionText());
        }
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    void serve() {
        while (waitForRequest()) runCheck();
    }
};

CheckThread::CheckThread(std::function<void()> check) : shared_(std::make_shared<Shared>()) {
    shared_->check = std::move(check);
    brimvane::startThread("data-file check", [shared = shared_] { shared->serve(); });
}

CheckThread::~CheckThread() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->asked.notify_all();
}

bool CheckThread::request() {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->pending || shared_->running) return false;
        shared_->pending = true;
        wake = !shared_->spacing;  // a spacing thread looks once its time is up
    }
    if (wake) shared_->asked.notify_one();
    return true;
}

void requestDataFileCheck() {
    // Kept for the whole run: never destroyed, so no exit waits for it.
    static auto* checker = new CheckThread([] { dataFileUpdateCheck(); });
    checker->request();
}

}  // namespace brimvane
