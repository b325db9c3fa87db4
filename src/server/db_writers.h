// Database writers: one thread per state or page-load database file, started
// when the file is first named and kept for the rest of the run, which runs
// that file's queued actions one at a time in queue order (a page-load file's
// writer runs the actions waiting in its queue in one transaction). The
// runners of a game session pick the file from the current game status and
// queue there without waiting. Safe on any thread. A failing action is
// dropped by its writer (the statement helpers have printed it); a file that
// cannot be opened, an unreadable status or an unusable character name fails
// the runner's caller and queues nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/request_context.h"
#include "core/thread_tools.h"

namespace brimvane {

enum class DbFileKind { PageLoad, State };

// The most actions of a page-load file that share one transaction, so that a
// flood of rows never holds one transaction open for long.
inline constexpr size_t kMaxPageloadBatch = 256;

// The writers of one kind of database file, by file name (without directory).
class DbWriters {
public:
    explicit DbWriters(DbFileKind kind);
    // Each writer finishes what was queued before and closes its file; waits
    // for that (except for a writer whose own action drops the last owner).
    ~DbWriters();
    DbWriters(const DbWriters&) = delete;
    DbWriters& operator=(const DbWriters&) = delete;

    // Finds or opens the file's writer, then queues the action. A state
    // file's action runs by itself. A page-load file's action shares one
    // transaction with the actions queued next to it, under a savepoint of its
    // own: a failure undoes only its own changes, and it must neither begin
    // nor end a transaction. Its changes reach the file, and other
    // connections, when that transaction commits, after the action returns.
    // A batch that cannot commit as a whole (a full disk, a lock held too
    // long) is undone and its actions run again one at a time, all but the
    // one whose failure lost the transaction.
    void queue(const std::string& fileName, brimvane::DbAction action);
    // Queues an action that runs by itself, outside any transaction, once the
    // actions queued before it are committed: for work that cannot run inside
    // a transaction (an online backup of the file, VACUUM), or a caller that
    // must find everything queued before it committed.
    void queueAlone(const std::string& fileName, brimvane::DbAction action);
    // The actions waiting in the file's queue (0 for a file without a writer).
    size_t queuedActions(const std::string& fileName);

    // Waits until every writer has run all it was given, also what is queued
    // while waiting, or until the deadline. Returns the actions still left.
    size_t finishQueued(std::chrono::steady_clock::time_point deadline);
    // When the file already has a writer: runs the action on it (after what
    // was queued before), waits up to `limit` and returns true; the action's
    // failure is rethrown, and so is the end of the wait (an action that has
    // not started by then never runs). Without a writer: opens nothing and
    // returns false.
    bool runOnOpenWriter(const std::string& fileName, const brimvane::DbAction& action, std::chrono::seconds limit);

private:
    struct Writer;
    std::shared_ptr<Writer> writerFor(const std::string& fileName);
    std::shared_ptr<Writer> openWriter(const std::string& fileName);

    const DbFileKind kind_;
    const std::shared_ptr<brimvane::InFlightCount> backlog_;  // queued actions, shared with the writer threads
    std::mutex mutex_;  // held while a file is looked up or opened, never while an action runs
    std::map<std::string, std::shared_ptr<Writer>> writers_;
};
using DbWritersPtr = std::shared_ptr<DbWriters>;

// "NAME-ASC.ascension-log.sqlite3" and "character-NAME.state.sqlite3"; the
// name must pass the file-name check (no separators, ":", "..", controls).
std::string pageloadDbFileName(const std::string& characterName, int64_t ascension);
std::string stateDbFileName(const std::string& characterName);

// The two runners of a game session (logDbRunner, stateDbRunner), over the
// server's two writer maps.
brimvane::DbRunner makeLogDbRunner(DbWritersPtr logDbWriters);
// The session's way to reach the writer of a named page-load file
// (logDbFileRunner): runOnOpenWriter with a one-minute limit.
brimvane::DbFileRunner makeLogDbFileRunner(DbWritersPtr logDbWriters);
brimvane::DbRunner makeStateDbRunner(DbWritersPtr stateDbWriters);

}  // namespace brimvane
