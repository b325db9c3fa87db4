// The writer maps, the writer threads and the session runners. Built as a
// library of its own (brimvane_dbwriters): the state tests run their statements on it.
#include "server/db_writers.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/database.h"
#include "core/directories.h"
#include "core/failures.h"
#include "core/pageload_log.h"
#include "core/request_context.h"
#include "game/api.h"

namespace brimvane {

namespace {

// The open file a writer thread owns: page-load files are registered as held
// open (so log compression leaves them alone), state files are plain.
struct OpenDbFile {
    std::unique_ptr<HeldPageloadDatabase> pageload;
    std::unique_ptr<brimvane::Database> state;
    brimvane::Database& database() { return pageload ? pageload->database() : *state; }
    // Page-load files run the actions waiting in their queue in one transaction.
    bool batches() const { return pageload != nullptr; }
};

OpenDbFile openDbFile(DbFileKind kind, const std::string& fileName) {
    OpenDbFile file;
    if (kind == DbFileKind::PageLoad) {
        consoleLine("opening log db: " + fileName);
        file.pageload = std::make_unique<HeldPageloadDatabase>(fileName);
    } else {
        consoleLine("opening state db: " + fileName);
        file.state = std::make_unique<brimvane::Database>(brimvane::openDatabase("state", fileName));
    }
    return file;
}

// An action queued with queueAlone: the writer commits the batch so far and
// runs it outside any transaction.
struct RunAlone {
    brimvane::DbAction action;
    void operator()(brimvane::Database& db) const { action(db); }
};

bool runsAlone(const brimvane::DbAction& action) { return action.target<RunAlone>() != nullptr; }

bool inTransaction(brimvane::Database& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

// Runs one action by itself, outside any transaction of the writer's.
void runAction(brimvane::Database& db, const brimvane::DbAction& action) {
    try {
        action(db);
    } catch (...) {
        // Already reported by the statement helpers; a waiting caller
        // learns of it through its own result cell. A transaction the action
        // left open is rolled back, so the actions after it neither join it
        // nor lose their writes with it.
        brimvane::rollBackOpenTransaction(db);
    }
}

// The actions that can share a transaction with `first`: those waiting behind
// it, up to the bound. The stop signal or an action that runs alone ends the
// batch and is handed back in `held`, to run after the batch.
std::vector<brimvane::DbAction> takeBatch(brimvane::DbAction first, brimvane::Queue<brimvane::DbAction>& queue,
                                     std::optional<brimvane::DbAction>& held) {
    std::vector<brimvane::DbAction> batch;
    batch.push_back(std::move(first));
    while (batch.size() < kMaxPageloadBatch) {
        std::optional<brimvane::DbAction> next = queue.tryPop();
        if (!next) break;
        if (!*next || runsAlone(*next)) {
            held = std::move(next);
            break;
        }
        batch.push_back(std::move(*next));
    }
    return batch;
}

// Runs an action inside the open transaction; when it fails, only its own
// changes are undone (it has reported the failure and told its caller).
void runInSavepoint(brimvane::Database& db, const brimvane::DbAction& action) {
    brimvane::dbExec(db, "SAVEPOINT queued_action;", {});
    try {
        action(db);
    } catch (...) {
        if (!inTransaction(db)) return;  // SQLite rolled back the whole transaction
        brimvane::dbExec(db, "ROLLBACK TO queued_action;", {});
    }
    brimvane::dbExec(db, "RELEASE queued_action;", {});
}

// How a batch's transaction ended. When it did not commit, everything it did
// is undone; the action under which SQLite lost it (SQLite rolls a
// transaction back whole on some failures, such as a full disk) has already
// reported and told its failure.
struct BatchEnd {
    bool committed = false;
    std::optional<size_t> lostUnder;
};

BatchEnd runAsOneTransaction(brimvane::Database& db, const std::vector<brimvane::DbAction>& batch) {
    try {
        brimvane::dbExec(db, "BEGIN;", {});
        for (size_t i = 0; i < batch.size(); ++i) {
            runInSavepoint(db, batch[i]);
            if (!inTransaction(db)) return {false, i};
        }
        brimvane::dbExec(db, "COMMIT;", {});
        return {true, std::nullopt};
    } catch (...) {
        return {};  // reported by the statement helpers
    }
}

// Runs the actions in one transaction. A batch that cannot commit as a whole
// is undone and its actions run again one at a time (all but the one whose
// failure lost the transaction), so that one row's failure costs no other
// row its place in the file.
void runBatch(brimvane::Database& db, const std::vector<brimvane::DbAction>& batch) {
    if (batch.size() == 1) return runAction(db, batch.front());
    BatchEnd end = runAsOneTransaction(db, batch);
    if (end.committed) return;
    brimvane::rollBackOpenTransaction(db);
    for (size_t i = 0; i < batch.size(); ++i)
        if (i != end.lostUnder) runAction(db, batch[i]);
}

// The held action, if there is one, else the next one queued (waiting for it).
brimvane::DbAction nextAction(brimvane::Queue<brimvane::DbAction>& queue, std::optional<brimvane::DbAction>& held) {
    if (!held) return queue.pop();
    brimvane::DbAction action = std::move(*held);
    held.reset();
    return action;
}

// Runs the file's actions until the stop signal (an empty action), calling
// `actionsEnded(n)` once n actions have ended, however they ended (a batch's
// once it committed). A batch commits as soon as the queue has nothing more
// for it, so rows are never held back waiting for company. A batch still open
// when the process ends is rolled back from its journal when the file is next
// opened: its rows are lost as they would have been had they still been queued.
template <class F>
void runWriter(OpenDbFile& file, brimvane::Queue<brimvane::DbAction>& queue, F&& actionsEnded) {
    std::optional<brimvane::DbAction> held;  // taken from the queue, not yet run
    while (brimvane::DbAction action = nextAction(queue, held)) {
        if (file.batches() && !runsAlone(action)) {
            std::vector<brimvane::DbAction> batch = takeBatch(std::move(action), queue, held);
            runBatch(file.database(), batch);
            actionsEnded(batch.size());
        } else {
            runAction(file.database(), action);
            actionsEnded(1);
        }
    }
}

}  // namespace

// The actions queued on the map's writers and not yet finished.
// A writer's queue, and what the map needs to wait for its end.
struct DbWriters::Writer {
    brimvane::Queue<brimvane::DbAction> queue;
    std::atomic<std::thread::id> thread{};
    brimvane::ResultCell<bool> stopped;  // filled once the file is closed
};

DbWriters::DbWriters(DbFileKind kind) : kind_(kind), backlog_(std::make_shared<brimvane::InFlightCount>()) {}

DbWriters::~DbWriters() {
    for (auto& [name, writer] : writers_) writer->queue.push(brimvane::DbAction{});
    for (auto& [name, writer] : writers_)
        if (writer->thread.load() != std::this_thread::get_id()) writer->stopped.wait();
}

void DbWriters::queue(const std::string& fileName, brimvane::DbAction action) {
    // An empty action is the writer's stop signal, which only the destructor sends.
    if (!action) throw brimvane::InternalError("empty database action");
    auto writer = writerFor(fileName);
    backlog_->added();
    writer->queue.push(std::move(action));
}

void DbWriters::queueAlone(const std::string& fileName, brimvane::DbAction action) {
    if (!action) throw brimvane::InternalError("empty database action");
    auto writer = writerFor(fileName);
    backlog_->added();
    writer->queue.push(RunAlone{std::move(action)});
}

size_t DbWriters::queuedActions(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = writers_.find(fileName);
    return found == writers_.end() ? 0 : found->second->queue.size();
}

size_t DbWriters::finishQueued(std::chrono::steady_clock::time_point deadline) {
    return backlog_->waitUntilNone(deadline);
}

namespace {

// One action lent to a writer by a caller that waits for it with a limit.
class LentAction {
public:
    explicit LentAction(brimvane::DbAction action) : action_(std::move(action)) {}

    // On the writer: runs the action unless the caller gave up first.
    void runOn(brimvane::Database& db) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (phase_ == Phase::Abandoned) return;
            phase_ = Phase::Running;
        }
        std::exception_ptr failure;
        try {
            action_(db);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = failure;
            phase_ = Phase::Done;
        }
        changed_.notify_all();
    }

    // On the caller: waits until the action ended, rethrowing its failure.
    // An action still waiting in the queue at the limit is abandoned; one
    // already running gets a second period to end.
    void wait(std::chrono::seconds limit, const std::string& fileName) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ended = [&] { return phase_ == Phase::Done; };
        if (!changed_.wait_for(lock, limit, ended)) {
            if (phase_ == Phase::Queued) phase_ = Phase::Abandoned;
            if (phase_ == Phase::Abandoned || !changed_.wait_for(lock, limit, ended))
                throw brimvane::InternalError("Timed out waiting for the database writer of " + fileName);
        }
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    enum class Phase { Queued, Running, Done, Abandoned };
    brimvane::DbAction action_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::Queued;
    std::exception_ptr failure_;
};

}  // namespace

bool DbWriters::runOnOpenWriter(const std::string& fileName, const brimvane::DbAction& action,
                                std::chrono::seconds limit) {
    if (!action) throw brimvane::InternalError("empty database action");
    std::shared_ptr<Writer> writer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = writers_.find(fileName);
        if (found == writers_.end()) return false;
        writer = found->second;
    }
    auto lent = std::make_shared<LentAction>(action);
    backlog_->added();
    writer->queue.push(RunAlone{[lent](brimvane::Database& db) { lent->runOn(db); }});
    lent->wait(limit, fileName);
    return true;
}

std::shared_ptr<DbWriters::Writer> DbWriters::writerFor(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = writers_.find(fileName);
    if (found != writers_.end()) return found->second;
    auto writer = openWriter(fileName);
    writers_.emplace(fileName, writer);
    return writer;
}

std::shared_ptr<DbWriters::Writer> DbWriters::openWriter(const std::string& fileName) {
    auto file = std::make_shared<OpenDbFile>(openDbFile(kind_, fileName));
    auto writer = std::make_shared<Writer>();
    brimvane::startThread("db writer " + fileName, [file, writer, backlog = backlog_]() mutable {
        struct SignalStopped {
            std::shared_ptr<Writer> writer;
            ~SignalStopped() { writer->stopped.setValue(true); }
        } signal{writer};
        writer->thread = std::this_thread::get_id();
        runWriter(*file, writer->queue, [&](size_t actions) { backlog->finished(actions); });
        file.reset();  // closes the database before the end is signalled
    });
    return writer;
}

std::string pageloadDbFileName(const std::string& characterName, int64_t ascension) {
    return brimvane::checkedFileNamePart(characterName, "character name") + "-" + std::to_string(ascension) +
           ".ascension-log.sqlite3";
}

std::string stateDbFileName(const std::string& characterName) {
    return "character-" + brimvane::checkedFileNamePart(characterName, "character name") + ".state.sqlite3";
}

brimvane::DbRunner makeLogDbRunner(DbWritersPtr logDbWriters) {
    return [writers = std::move(logDbWriters)](const brimvane::RefType& ref, brimvane::DbAction action) {
        brimvane::ApiInfo info = brimvane::getApiInfo(ref);
        writers->queue(pageloadDbFileName(info.name, info.ascension), std::move(action));
    };
}

brimvane::DbFileRunner makeLogDbFileRunner(DbWritersPtr logDbWriters) {
    return [writers = std::move(logDbWriters)](const std::string& fileName, const brimvane::DbAction& action) {
        return writers->runOnOpenWriter(fileName, action, std::chrono::seconds(60));
    };
}

brimvane::DbRunner makeStateDbRunner(DbWritersPtr stateDbWriters) {
    return [writers = std::move(stateDbWriters)](const brimvane::RefType& ref, brimvane::DbAction action) {
        brimvane::ApiInfo info = brimvane::getApiInfo(ref);
        writers->queue(stateDbFileName(info.name), std::move(action));
    };
}

}  // namespace brimvane
