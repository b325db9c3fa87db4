/*
 * Runs real writer threads on SQLite files in a temporary directory and checks what reached the
 * files, what was printed and in which order actions ran. Writers work in the background, so a
 * test first queues a marker action and waits for it, then reads the file through a connection of
 * its own, which sees committed rows only. Tests of shared transactions hold the writer in a gate
 * action while they queue, so that the rows are waiting together when it goes on. Action results
 * come back through result cells or through variables read after the marker has run.
 */
#include "server/db_writers.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "core/console.h"
#include "core/database.h"
#include "core/directories.h"
#include "core/failures.h"
#include "core/pageload_log.h"
#include "core/request_context.h"
#include "support/test_context.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

// Returns once every action queued on the context's file before it has run
// (on a page-load file its transaction may not have committed yet).
void drain(const brimvane::DbRunner& runner, const brimvane::RefType& ref) {
    auto done = brimvane::newResultCell<bool>();
    // The cell is captured by value, so the writer's action does not refer to this function's
    // frame.
    runner(ref, [done](brimvane::Database&) { done->setValue(true); });
    done->wait();
}

// Returns once every action queued on the file before it has run and been
// committed.
void drainFile(DbWriters& writers, const std::string& fileName) {
    auto done = brimvane::newResultCell<bool>();
    // An action that runs alone ends the batch being collected: takeBatch hands it back in `held`,
    // and the batch is committed before it runs. With plain queue() the marker could share the
    // rows' transaction and be reached before the COMMIT, when another connection sees none of
    // them yet.
    writers.queueAlone(fileName, [done](brimvane::Database&) { done->setValue(true); });
    done->wait();
}

size_t countLines(const ConsoleCapture& console, const std::string& line) {
    size_t n = 0;
    // Adds 0 or 1 for each line; the whole line has to match, not a part of it.
    for (const auto& l : console.lines()) n += l == line;
    return n;
}

// Member order matters. The environment variable is set from dir_, and members are destroyed in
// reverse, so the runners and writers go before the variable and the directory they work in. A
// writer map's destructor waits for its threads to close their files.
class DbWritersTest : public ::testing::Test {
protected:
    // The 11 given here shows up as 12 in the page-load file name,
    // "Hero-12.ascension-log.sqlite3"; likewise a status with 0 leads to "Hero-1". The state
    // file's name holds the character name alone.
    DbWritersTest() { session_.setStatus(testsupport::statusJson("Hero", 500, 11, 3)); }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv base_{"BRIMVANE_DIRECTORY", dir_.path()};
    testsupport::TestSession session_;
    DbWritersPtr logWriters_ = std::make_shared<DbWriters>(DbFileKind::PageLoad);
    brimvane::DbRunner logRunner_ = makeLogDbRunner(logWriters_);
    brimvane::DbRunner stateRunner_ = makeStateDbRunner(std::make_shared<DbWriters>(DbFileKind::State));
};

TEST_F(DbWritersTest, AFailedActionsOpenTransactionIsRolledBackBeforeTheNextAction) {
    brimvane::RefType ref = session_.ref();
    ConsoleCapture console;
    stateRunner_(ref, [](brimvane::Database& db) {
        // Runs before the BEGIN, so it commits by itself and outlives the rollback; the next
        // action needs the table.
        brimvane::dbExec(db, "CREATE TABLE t(v TEXT NOT NULL);", {});
        brimvane::dbExec(db, "BEGIN", {});
        brimvane::dbExec(db, "INSERT INTO t VALUES('rolled back');", {});
        brimvane::dbExec(db, "INSERT INTO t VALUES(NULL);", {});  // fails: NOT NULL
    });
    auto autocommit = brimvane::newResultCell<bool>();
    stateRunner_(ref, [autocommit](brimvane::Database& db) {
        // Read before the insert, at the moment the action starts: SQLite reports 0 here while a
        // transaction is open. Had the failed action's BEGIN still been in force, this insert
        // would have joined it and stayed invisible to the reader below.
        autocommit->setValue(sqlite3_get_autocommit(db.handle()) != 0);
        brimvane::dbExec(db, "INSERT INTO t VALUES('committed');", {});
    });
    EXPECT_TRUE(autocommit->wait()) << "the next action ran inside the failed one's transaction";
    // The cell above is filled before the insert runs, so waiting for it does not prove that the
    // row is written; the drain does.
    drain(stateRunner_, ref);
    EXPECT_TRUE(console.contains("  for query: INSERT INTO t VALUES(NULL);"));
    brimvane::Database reader(dir_.path() + "/state/character-Hero.state.sqlite3");
    EXPECT_EQ(brimvane::dbQuery(reader, "SELECT v FROM t;", {}), (std::vector<brimvane::DbRow>{{"committed"}}));
}

TEST_F(DbWritersTest, PageLoadsLandInTheFileOfCharacterAndAscensionOpenedOnce) {
    session_.data().logDbRunner = logRunner_;
    brimvane::RefType ref = session_.ref();
    brimvane::StateMaps state;
    ConsoleCapture console;
    for (const char* page : {"/main.php", "/fight.php"})
        logPageload(ref, "{}", brimvane::LocalTime{}, state, brimvane::mkuri(page), std::nullopt, brimvane::mkuri(page), "body",
                    "{}", state);
    // drainFile and not drain, because the reader below is a second connection and sees the rows
    // only once their transaction has committed.
    drainFile(*logWriters_, "Hero-12.ascension-log.sqlite3");

    // The first page opens the file and prints this line; for the second, writerFor finds the
    // writer in its map.
    EXPECT_EQ(countLines(console, "opening log db: Hero-12.ascension-log.sqlite3"), 1u);
    std::string path = dir_.path() + "/logs/raw/Hero-12.ascension-log.sqlite3";
    brimvane::Database reader(path);
    auto rows = brimvane::dbQuery(reader, "SELECT idx, requestedurl FROM pageloads ORDER BY idx;", {});
    EXPECT_EQ(rows, (std::vector<brimvane::DbRow>{{"1", "/main.php"}, {"2", "/fight.php"}}));
}

TEST(DbWritersReopen, AnExistingPageLoadFileKeepsItsRows) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", dir.path());
    testsupport::TestSession session;
    session.setStatus(testsupport::statusJson("Hero", 500, 0, 1));
    auto insertOne = [](brimvane::Database& db) {
        brimvane::dbExec(db, kInsertPageloadSql, {"t", "s", "s", "x", "x", "id", "/a", std::nullopt, "/a", "p"});
    };
    // The runner holds the sole pointer to its writer map, so the end of each round destroys the
    // map, which waits until the file is committed and closed. The second round then opens a file
    // that already holds row 1, and its insert gets idx 2.
    for (int run = 0; run < 2; ++run) {  // two runs of the program, each with its own writers
        brimvane::DbRunner runner = makeLogDbRunner(std::make_shared<DbWriters>(DbFileKind::PageLoad));
        runner(session.ref(), insertOne);
        drain(runner, session.ref());
    }
    brimvane::Database reader(dir.path() + "/logs/raw/Hero-1.ascension-log.sqlite3");
    EXPECT_EQ(brimvane::dbQuery(reader, "SELECT idx FROM pageloads;", {}), (std::vector<brimvane::DbRow>{{"1"}, {"2"}}));
}

TEST_F(DbWritersTest, ActionsOfTwoThreadsOnOneFileRunOneAtATimeInQueueOrder) {
    std::mutex queueing;
    std::vector<int> queuedOrder, ranOrder;  // ranOrder is touched only by the writer
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto worker = [&](int base) {
        brimvane::RefType ref = session_.ref();
        for (int i = 0; i < 200; ++i) {
            // Held over both the note and the queueing. Without it the other thread could queue
            // between the two steps, and queuedOrder would no longer be the order of the queue.
            std::lock_guard<std::mutex> lock(queueing);
            queuedOrder.push_back(base + i);
            stateRunner_(ref, [&, id = base + i](brimvane::Database& db) {
                // fetch_add returns the count before the addition, so anything but 0 means that
                // another action was still between its own add and subtract.
                if (running.fetch_add(1) != 0) overlapped = true;
                brimvane::dbExec(db, "SELECT 1;", {});
                ranOrder.push_back(id);
                running.fetch_sub(1);
            });
        }
    };
    // The bases keep the ids apart: 0 to 199 from one thread, 1000 to 1199 from the other.
    std::thread a(worker, 0), b(worker, 1000);
    a.join();
    b.join();
    // Also what makes ranOrder readable on this thread: the last numbered action has ended before
    // the marker fills its cell.
    drain(stateRunner_, session_.ref());
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(ranOrder, queuedOrder);
}

TEST_F(DbWritersTest, AFailingStatementIsReportedAndTheNextActionRuns) {
    brimvane::RefType ref = session_.ref();
    ConsoleCapture console;
    stateRunner_(ref, [](brimvane::Database& db) {
        brimvane::dbExec(db, "CREATE TABLE t(v TEXT NOT NULL);", {});
        // The missing value is bound as NULL and breaks the NOT NULL rule. No transaction is open
        // around a state file's action, so the CREATE TABLE before it has already been committed
        // and the next action finds the table.
        brimvane::dbExec(db, "INSERT INTO t(v) VALUES(?);", {std::nullopt});  // constraint violation
    });
    stateRunner_(ref, [](brimvane::Database& db) { brimvane::dbExec(db, "INSERT INTO t(v) VALUES(?);", {"after"}); });
    drain(stateRunner_, ref);

    auto lines = console.lines();
    // rfind with position 0 tests for a prefix: it can match at the start of the line or not at
    // all.
    auto failure = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("db exception: ", 0) == 0; });
    ASSERT_NE(failure, lines.end());
    // Guards the next line, which reads the entry after the one found.
    ASSERT_NE(failure + 1, lines.end());
    EXPECT_EQ(*(failure + 1), "  for query: INSERT INTO t(v) VALUES(?);");
    brimvane::Database reader(dir_.path() + "/state/character-Hero.state.sqlite3");
    EXPECT_EQ(brimvane::dbQuery(reader, "SELECT v FROM t;", {}), (std::vector<brimvane::DbRow>{{"after"}}));
}

TEST_F(DbWritersTest, TwoSessionsOfOneCharacterShareOneStateFileOpenedOnce) {
    testsupport::TestSession other;
    // A different second argument, 501 against 500, but the same name. The state file is chosen by
    // name alone, so both sessions must end up at one writer.
    other.setStatus(testsupport::statusJson("Hero", 501, 11, 3));
    ConsoleCapture console;
    std::atomic<bool> go{false};
    // Both threads spin here until released, so that their first actions look for the writer at
    // nearly the same time. writerFor keeps its mutex through both lookup and opening; whichever
    // thread comes second finds the entry instead of opening the file again.
    auto queueFrom = [&](const testsupport::TestSession& s) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) stateRunner_(s.ref(), [](brimvane::Database& db) { brimvane::dbExec(db, "SELECT 1;", {}); });
    };
    std::thread a(queueFrom, std::cref(session_)), b(queueFrom, std::cref(other));
    go = true;
    a.join();
    b.join();
    drain(stateRunner_, session_.ref());
    EXPECT_EQ(countLines(console, "opening state db: character-Hero.state.sqlite3"), 1u);
}

TEST_F(DbWritersTest, ACharacterNameUnfitForAFileNameQueuesAndOpensNothing) {
    for (const char* name : {"../Hero", "a/b", "a\\\\b", "C:Hero"}) {
        session_.setStatus(testsupport::statusJson(name, 1, 1, 1));
        bool ran = false;
        // The throw comes while the file name is being built, before the writer map is asked for
        // anything. That is why `ran`, a local of this loop captured by reference, is never
        // touched later.
        EXPECT_THROW(stateRunner_(session_.ref(), [&](brimvane::Database&) { ran = true; }), brimvane::InternalError) << name;
        EXPECT_THROW(logRunner_(session_.ref(), [&](brimvane::Database&) { ran = true; }), brimvane::InternalError) << name;
        EXPECT_FALSE(ran);
    }
    EXPECT_TRUE(std::filesystem::is_empty(brimvane::dirPathFor("state")));
    EXPECT_TRUE(std::filesystem::is_empty(brimvane::dirPathFor("sqlite3 log")));
}

TEST_F(DbWritersTest, AnEmptyActionIsRefusedAndTheFileKeepsItsWriter) {
    brimvane::RefType ref = session_.ref();
    // queue() refuses the action before it looks for a writer, so even the first use of a file
    // leaves the directory empty. An empty action in the queue would be taken as the stop signal
    // and end the writer's loop.
    ASSERT_THROW(logRunner_(ref, brimvane::DbAction{}), brimvane::InternalError);
    EXPECT_TRUE(std::filesystem::is_empty(brimvane::dirPathFor("sqlite3 log"))) << "nothing opened for it";

    stateRunner_(ref, [](brimvane::Database& db) { brimvane::dbExec(db, "CREATE TABLE t(v TEXT);", {}); });
    ASSERT_THROW(stateRunner_(ref, brimvane::DbAction{}), brimvane::InternalError);  // a stopped writer would hang the drain
    stateRunner_(ref, [](brimvane::Database& db) { brimvane::dbExec(db, "INSERT INTO t(v) VALUES('after');", {}); });
    drain(stateRunner_, ref);
    brimvane::Database reader(dir_.path() + "/state/character-Hero.state.sqlite3");
    EXPECT_EQ(brimvane::dbQuery(reader, "SELECT v FROM t;", {}), (std::vector<brimvane::DbRow>{{"after"}}));
}

TEST_F(DbWritersTest, AFileThatCannotBeOpenedFailsTheCallerAndIsTriedAgainLater) {
    std::string path = brimvane::filePathFor("state", "character-Hero.state.sqlite3");
    std::filesystem::create_directory(path);  // a directory where the file should be
    ConsoleCapture console;
    // The opening happens on the caller's thread, which is how the failure reaches it. It is
    // thrown before the map gets an entry, so the next action for this file tries the opening
    // anew.
    EXPECT_THROW(stateRunner_(session_.ref(), [](brimvane::Database&) {}), std::exception);

    std::filesystem::remove(path);
    stateRunner_(session_.ref(), [](brimvane::Database& db) { brimvane::dbExec(db, "CREATE TABLE ok(v TEXT);", {}); });
    drain(stateRunner_, session_.ref());
    // The line is printed ahead of each attempt to open, so the failed one counts too: one for the
    // directory in the way, one for the real file.
    EXPECT_EQ(countLines(console, "opening state db: character-Hero.state.sqlite3"), 2u);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(DbWritersLending, RunsOnTheFilesOwnWriterAfterWhatWasQueuedOrNotAtAll) {
    using namespace std::chrono_literals;
    testsupport::TempDir dir;
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", dir.path());
    DbWriters writers(DbFileKind::PageLoad);
    const std::string file = "Hero-1.ascension-log.sqlite3";
    bool ran = false;
    // No action has been queued on this file yet, so there is no writer to borrow: the call
    // returns false at once and neither waits nor opens anything.
    EXPECT_FALSE(writers.runOnOpenWriter(file, [&](brimvane::Database&) { ran = true; }, 5s));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(std::filesystem::is_empty(brimvane::dirPathFor("sqlite3 log"))) << "nothing opened for it";

    writers.queue(file, [](brimvane::Database& db) {
        brimvane::dbExec(db, kInsertPageloadSql, {"t", "s", "s", "x", "x", "id", "/a", std::nullopt, "/a", "p"});
    });
    // Needs no lock: runOnOpenWriter returns after the writer has marked the action as done under
    // the lent action's mutex, so the result is complete when it is compared.
    std::vector<brimvane::DbRow> seen;
    EXPECT_TRUE(writers.runOnOpenWriter(
        file, [&](brimvane::Database& db) { seen = brimvane::dbQuery(db, "SELECT idx FROM pageloads;", {}); }, 5s));
    EXPECT_EQ(seen, (std::vector<brimvane::DbRow>{{"1"}}));
    // The exception is caught on the writer thread, kept, and thrown again here on the caller's.
    // The writer itself goes on, as the calls below rely on.
    EXPECT_THROW(writers.runOnOpenWriter(file, [](brimvane::Database&) { throw brimvane::InternalError("boom"); }, 5s),
                 brimvane::InternalError);

    // A writer kept busy past the limit: the caller is told, and the action never runs later.
    std::promise<void> gate;
    // Shared because the lambda that holds it becomes a copyable function object, and a plain
    // future cannot be copied.
    std::shared_future<void> opened = gate.get_future().share();
    writers.queue(file, [opened](brimvane::Database&) { opened.wait(); });
    std::atomic<bool> lateRun{false};
    // The lent action is still queued when the second is up, so it is abandoned at once and the
    // call ends after about 1s. Had it already been running, the wait would have been extended by
    // another 1s before failing.
    EXPECT_THROW(writers.runOnOpenWriter(file, [&](brimvane::Database&) { lateRun = true; }, 1s), brimvane::InternalError);
    gate.set_value();
    // Queued behind the abandoned action, so when this one has run, the writer has already taken
    // the other and skipped it. Only then does checking lateRun prove anything.
    EXPECT_TRUE(writers.runOnOpenWriter(file, [](brimvane::Database&) {}, 5s));
    EXPECT_FALSE(lateRun.load());
}

// ---- page-load files: the queued rows share transactions ---------------------

brimvane::DbAction insertRow(brimvane::DbValue url) {
    // The url fills two of the bound values. Passing std::nullopt makes the insert fail on a NOT
    // NULL column, which the tests use as their failing row.
    return [url = std::move(url)](brimvane::Database& db) {
        brimvane::dbExec(db, kInsertPageloadSql, {"t", "s", "s", "x", "x", "id", url, std::nullopt, url, "p"});
    };
}

std::vector<brimvane::DbRow> requestedUrls(const std::string& path) {
    // A fresh connection, so the result holds committed rows only; ordering by idx gives them in
    // the order they were inserted.
    brimvane::Database reader(path);
    return brimvane::dbQuery(reader, "SELECT requestedurl FROM pageloads ORDER BY idx;", {});
}

// Holds the writer in an action of its own until opened, so that what is
// queued meanwhile is waiting together when the writer goes on.
class WriterGate {
public:
    brimvane::DbAction action() const {
        // The action keeps its own copy of the future and so does not refer to the gate. The wait
        // is limited to 30 seconds, so a gate that is never opened cannot hold the writer, and a
        // destructor waiting for it, for good.
        return [opened = opened_](brimvane::Database&) { opened.wait_for(std::chrono::seconds(30)); };
    }
    // To be called once per gate: a promise takes one value, and a second call throws.
    void open() { release_.set_value(); }

private:
    std::promise<void> release_;
    // Initialised from release_, which therefore has to be declared above it.
    std::shared_future<void> opened_ = release_.get_future().share();
};

class PageloadBatchTest : public ::testing::Test {
protected:
    std::string path(const std::string& fileName) const { return brimvane::filePathFor("sqlite3 log", fileName); }

    // Queues a row that also notes how many rows another connection saw
    // committed as it ran: the rows of one transaction all see the same count.
    // The caller learns the row's outcome through `outcome`.
    void queueObservedRow(const std::string& fileName, const brimvane::DbValue& url, brimvane::ResultCellPtr<bool> outcome) {
        // Opened here, on the queueing thread; the action then queries through it on the writer.
        // The tests queue their gate first, so the writer has opened the file before the observer
        // does.
        auto observer = observerFor(fileName);
        writers_.queue(fileName, [=, this](brimvane::Database& db) {
            // Read before the row's own insert, and through the other connection, which does not
            // see the writer's uncommitted rows. Five rows in one transaction on an empty file all
            // note "0"; a row of the next transaction notes "5".
            committedSeen_.push_back(brimvane::dbQuery(*observer, "SELECT COUNT(*) FROM pageloads;", {})[0][0].value());
            outcome->fillFrom([&] {
                insertRow(url)(db);
                return true;
            });
        });
    }

    std::shared_ptr<brimvane::Database> observerFor(const std::string& fileName) {
        // The lookup creates an empty pointer for a new file name, which the next line fills;
        // later rows of that file reuse the connection.
        auto& observer = observers_[fileName];
        if (!observer) observer = std::make_shared<brimvane::Database>(path(fileName));
        return observer;
    }

    // The sizes of the runs of rows that saw the same committed count, in order.
    std::vector<size_t> transactionSizes() const {
        std::vector<size_t> sizes;
        for (size_t i = 0; i < committedSeen_.size(); ++i) {
            // Starts a new run at the first entry and wherever the count changes: "0", "0", "0",
            // "3", "3" gives the sizes 3 and 2. Two neighbouring transactions are told apart only
            // when the earlier one committed at least one row.
            if (i == 0 || committedSeen_[i] != committedSeen_[i - 1]) sizes.push_back(0);
            ++sizes.back();
        }
        return sizes;
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv base_{"BRIMVANE_DIRECTORY", dir_.path()};
    std::map<std::string, std::shared_ptr<brimvane::Database>> observers_;  // used on the writer thread only
    std::vector<std::string> committedSeen_;                              // written by the writer only
    DbWriters writers_{DbFileKind::PageLoad};  // last: its writers stop before the rest goes
};

TEST_F(PageloadBatchTest, ABurstFromTwoThreadsIsWrittenInQueueOrderAndTheQueueEmpties) {
    const std::string file = "Burst-1.ascension-log.sqlite3";
    std::mutex queueing;
    std::vector<brimvane::DbRow> queuedOrder;
    auto worker = [&](const std::string& prefix) {
        // Two threads make 3000 rows. With at most 256 to a transaction that takes at least 12 of
        // them, so the order has to hold across batches and not just within one.
        for (int i = 0; i < 1500; ++i) {
            std::lock_guard<std::mutex> lock(queueing);
            std::string url = prefix + std::to_string(i);
            queuedOrder.push_back({url});
            writers_.queue(file, insertRow(url));
        }
    };
    std::thread a(worker, "/a"), b(worker, "/b");
    a.join();
    b.join();
    drainFile(writers_, file);

    EXPECT_EQ(writers_.queuedActions(file), 0u);
    EXPECT_EQ(requestedUrls(path(file)), queuedOrder);
}

TEST_F(PageloadBatchTest, AFailingRowFailsOnlyItselfAndTheRestOfItsTransactionCommits) {
    // The first, a middle and the last place in the batch of five.
    for (size_t failing : {size_t{0}, size_t{2}, size_t{4}}) {
        SCOPED_TRACE("failing row " + std::to_string(failing));
        const std::string file = "Fail" + std::to_string(failing) + "-1.ascension-log.sqlite3";
        committedSeen_.clear();
        WriterGate gate;
        // Queued to run alone so that the gate is no part of the rows' batch: the writer sits in
        // it while the five rows gather, and takes them together afterwards.
        writers_.queueAlone(file, gate.action());
        std::vector<brimvane::ResultCellPtr<bool>> outcomes;
        std::vector<brimvane::DbRow> expected;
        for (size_t i = 0; i < 5; ++i) {
            std::string url = "/r" + std::to_string(i);
            outcomes.push_back(brimvane::newResultCell<bool>());
            queueObservedRow(file, i == failing ? brimvane::DbValue{} : brimvane::DbValue{url}, outcomes.back());  // NULL breaks NOT NULL
            if (i != failing) expected.push_back({url});
        }
        // Starts after the queueing, because the first queueAlone has printed the "opening log db"
        // line on this thread. That leaves just the two lines of the failing insert to be counted.
        ConsoleCapture console;
        gate.open();
        drainFile(writers_, file);

        // The failing row is counted as well, since it noted the committed count before its insert
        // failed.
        EXPECT_EQ(transactionSizes(), std::vector<size_t>{5}) << "the five rows shared one transaction";
        for (size_t i = 0; i < 5; ++i) {
            if (i == failing)
                EXPECT_THROW(outcomes[i]->wait(), brimvane::SqliteError);
            else
                EXPECT_TRUE(outcomes[i]->wait());
        }
        EXPECT_EQ(requestedUrls(path(file)), expected);
        auto lines = console.lines();
        // Also shows that the batch was not undone and run again row by row: the failing insert
        // would then have reported a second time.
        ASSERT_EQ(lines.size(), 2u) << "only the failing insert's own lines";
        EXPECT_EQ(lines[0].rfind("db exception: ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], std::string("  for query: ") + kInsertPageloadSql);
    }
}

TEST_F(PageloadBatchTest, AnActionThatFailsPartWayLeavesNoneOfItsChangesInTheBatch) {
    const std::string file = "Partial-1.ascension-log.sqlite3";
    WriterGate gate;
    writers_.queueAlone(file, gate.action());
    writers_.queue(file, insertRow("/r0"));
    writers_.queue(file, [](brimvane::Database& db) {
        // This insert succeeds and the next one throws. Rolling back to the action's savepoint
        // removes "/half" again, while "/r0", written earlier in the same transaction, stays.
        insertRow("/half")(db);
        insertRow(std::nullopt)(db);
    });
    writers_.queue(file, insertRow("/r2"));
    ConsoleCapture console;
    gate.open();
    drainFile(writers_, file);

    EXPECT_EQ(requestedUrls(path(file)), (std::vector<brimvane::DbRow>{{"/r0"}, {"/r2"}}));
}

TEST_F(PageloadBatchTest, AFullFileKeepsTheRowsAndLinesItKeptWhenEachRowWasItsOwnTransaction) {
    std::map<bool, std::vector<brimvane::DbRow>> kept;
    std::map<bool, std::vector<std::string>> lines;
    for (bool batched : {false, true}) {
        const std::string file = batched ? "FullBatched-1.ascension-log.sqlite3" : "FullAlone-1.ascension-log.sqlite3";
        WriterGate gate;
        writers_.queueAlone(file, gate.action());
        // The limit belongs to the connection, so it has to be set on the writer's own. With
        // SQLite's default page of 4096 bytes, 40 pages are 163840 bytes, less than the 180000
        // bytes of the 60 long texts alone, so the inserts run out of room part way.
        writers_.queueAlone(file, [](brimvane::Database& db) { brimvane::dbExec(db, "PRAGMA max_page_count = 40;", {}); });
        for (int i = 0; i < 60; ++i) {
            brimvane::DbAction row = [url = "/full" + std::to_string(i)](brimvane::Database& db) {
                brimvane::dbExec(db, kInsertPageloadSql,
                            {"t", "s", "s", "x", "x", "id", url, std::nullopt, url, std::string(3000, 'p')});
            };
            // The same rows go either into one shared batch, as 60 is below the bound of 256, or
            // each into a run of its own.
            batched ? writers_.queue(file, std::move(row)) : writers_.queueAlone(file, std::move(row));
        }
        ConsoleCapture console;
        gate.open();
        drainFile(writers_, file);
        kept[batched] = requestedUrls(path(file));
        lines[batched] = console.lines();
    }
    ASSERT_FALSE(kept[false].empty());
    ASSERT_LT(kept[false].size(), 60u) << "the file filled up";
    // If SQLite drops the whole transaction at, say, row 35, rows 0 to 34 are written again one by
    // one, row 35 is skipped because it has already reported, and rows 36 to 59 run for the first
    // time. Rows and printed lines then match the unbatched file.
    EXPECT_EQ(kept[true], kept[false]);
    EXPECT_EQ(lines[true], lines[false]);
}

TEST_F(PageloadBatchTest, AFloodIsCommittedInTransactionsOfAtMostTheBound) {
    const std::string file = "Flood-1.ascension-log.sqlite3";
    WriterGate gate;
    writers_.queueAlone(file, gate.action());
    // With the bound at 256 this is 522 rows, which waiting together split into 256, 256 and 10.
    const size_t rows = 2 * kMaxPageloadBatch + 10;
    for (size_t i = 0; i < rows; ++i) queueObservedRow(file, "/f" + std::to_string(i), brimvane::newResultCell<bool>());
    gate.open();
    drainFile(writers_, file);

    std::vector<size_t> sizes = transactionSizes();
    // Stops the test before front() and max_element could be applied to an empty list.
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes.front(), kMaxPageloadBatch) << "rows waiting together share a transaction";
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), kMaxPageloadBatch);
    EXPECT_EQ(requestedUrls(path(file)).size(), rows);
}

TEST_F(PageloadBatchTest, AnActionThatRunsAloneFindsEverythingBeforeItCommittedAndNoTransactionOpen) {
    const std::string file = "Alone-1.ascension-log.sqlite3";
    const std::string backupPath = dir_.file("backup.sqlite3");
    WriterGate gate;
    writers_.queueAlone(file, gate.action());
    for (int i = 0; i < 20; ++i) writers_.queue(file, insertRow("/before" + std::to_string(i)));
    auto seen = brimvane::newResultCell<bool>();
    // Ends the batch of the 20 rows before it, which is committed first; the 20 queued below wait
    // until this action returns.
    writers_.queueAlone(file, [&, seen](brimvane::Database& db) {
        seen->fillFrom([&] {
            // EXPECT and not ASSERT inside this lambda: a failing ASSERT returns without a value,
            // which a lambda returning bool cannot do.
            EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0) << "no transaction open";
            brimvane::Database backup(backupPath);  // an online backup cannot run inside a transaction of its source
            sqlite3_backup* copy = sqlite3_backup_init(backup.handle(), "main", db.handle(), "main");
            EXPECT_NE(copy, nullptr);
            // A page count of -1 copies the whole database in one step, so success is SQLITE_DONE
            // and not SQLITE_OK.
            EXPECT_EQ(sqlite3_backup_step(copy, -1), SQLITE_DONE);
            EXPECT_EQ(sqlite3_backup_finish(copy), SQLITE_OK);
            return true;
        });
    });
    for (int i = 0; i < 20; ++i) writers_.queue(file, insertRow("/after" + std::to_string(i)));
    gate.open();
    drainFile(writers_, file);

    ASSERT_TRUE(seen->wait());
    std::vector<brimvane::DbRow> before;
    for (int i = 0; i < 20; ++i) before.push_back({"/before" + std::to_string(i)});
    EXPECT_EQ(requestedUrls(backupPath), before) << "the rows queued before, and none queued after";
    EXPECT_EQ(requestedUrls(path(file)).size(), 40u);
}

TEST_F(PageloadBatchTest, ClosingTheWritersCommitsTheRowsStillQueued) {
    const std::string file = "Close-1.ascension-log.sqlite3";
    {
        // A map of its own instead of the fixture's, so that the closing brace runs the
        // destructor. That queues the stop signal behind the 300 rows: the writer commits 256,
        // then the other 44, where the signal ends the batch, and only then leaves its loop and
        // closes the file.
        DbWriters writers(DbFileKind::PageLoad);
        WriterGate gate;
        writers.queueAlone(file, gate.action());
        for (int i = 0; i < 300; ++i) writers.queue(file, insertRow("/c" + std::to_string(i)));
        gate.open();
    }
    EXPECT_EQ(requestedUrls(path(file)).size(), 300u);
}

TEST_F(DbWritersTest, AnActionWithItsOwnTransactionRunsOnStateFilesAndAlongsidePageloadRows) {
    struct Case {
        const char* what;
        // How the case hands over an action that begins and commits its own transaction. A state
        // file's writer opens none around an action, so the runner will do; on a page-load file a
        // queued action may already be inside the batch's transaction, where BEGIN fails, so it
        // has to run alone.
        std::function<void(brimvane::DbAction)> queueOwnTransaction;
        std::string path;
    };
    const std::string logFile = "Hero-12.ascension-log.sqlite3";
    brimvane::RefType ref = session_.ref();
    std::vector<Case> cases{
        {"state file", [&](brimvane::DbAction a) { stateRunner_(ref, std::move(a)); },
         dir_.path() + "/state/character-Hero.state.sqlite3"},
        {"page-load file, alone", [&](brimvane::DbAction a) { logWriters_->queueAlone(logFile, std::move(a)); },
         dir_.path() + "/logs/raw/" + logFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logWriters_->queue(logFile, insertRow("/row"));
        std::vector<brimvane::ResultCellPtr<bool>> outcomes;
        for (int i = 0; i < 3; ++i) {
            outcomes.push_back(brimvane::newResultCell<bool>());
            c.queueOwnTransaction([outcome = outcomes.back(), i](brimvane::Database& db) {
                outcome->fillFrom([&] {
                    brimvane::dbExec(db, "BEGIN;", {});
                    // Three actions run this on the same file, and just the first finds the table
                    // missing.
                    brimvane::dbExec(db, "CREATE TABLE IF NOT EXISTS own(v TEXT);", {});
                    brimvane::dbExec(db, "INSERT INTO own(v) VALUES(?);", {std::to_string(i)});
                    brimvane::dbExec(db, "COMMIT;", {});
                    return true;
                });
            });
            // Puts a row between the actions that run alone, so that on the page-load file the
            // writer has to switch between batches and single actions.
            logWriters_->queue(logFile, insertRow("/row"));
        }
        // Both files are drained in both cases, whichever of them the case reads. For the state
        // file the plain drain is enough, as its actions have committed by the time they return.
        drainFile(*logWriters_, logFile);
        drain(stateRunner_, ref);
        for (auto& outcome : outcomes) EXPECT_TRUE(outcome->wait());
        brimvane::Database reader(c.path);
        EXPECT_EQ(brimvane::dbQuery(reader, "SELECT v FROM own;", {}), (std::vector<brimvane::DbRow>{{"0"}, {"1"}, {"2"}}));
    }
}

}  // namespace
}  // namespace brimvane
