#include "server/db_writers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/console.h"
#include "core/database.h"
#include "core/pageload_log.h"
#include "core/util.h"
#include "support/test_context.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

// Returns once every action queued on the context's file before it has run.
void drain(const qel::DbRunner& runner, const qel::RefType& ref) {
    auto done = qel::newResultCell<bool>();
    runner(ref, [done](qel::Database&) { done->setValue(true); });
    done->wait();
}

size_t countLines(const ConsoleCapture& console, const std::string& line) {
    size_t n = 0;
    for (const auto& l : console.lines()) n += l == line;
    return n;
}

class DbWritersTest : public ::testing::Test {
protected:
    DbWritersTest() { session_.setStatus(testsupport::statusJson("Hero", 500, 11, 3)); }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv base_{"BRIMVANE_DIRECTORY", dir_.path()};
    testsupport::TestSession session_;
    qel::DbRunner logRunner_ = makeLogDbRunner(std::make_shared<DbWriters>(DbFileKind::PageLoad));
    qel::DbRunner stateRunner_ = makeStateDbRunner(std::make_shared<DbWriters>(DbFileKind::State));
};

TEST_F(DbWritersTest, AFailedActionsOpenTransactionIsRolledBackBeforeTheNextAction) {
    qel::RefType ref = session_.ref();
    ConsoleCapture console;
    stateRunner_(ref, [](qel::Database& db) {
        qel::dbExec(db, "CREATE TABLE t(v TEXT NOT NULL);", {});
        qel::dbExec(db, "BEGIN", {});
        qel::dbExec(db, "INSERT INTO t VALUES('rolled back');", {});
        qel::dbExec(db, "INSERT INTO t VALUES(NULL);", {});  // fails: NOT NULL
    });
    auto autocommit = qel::newResultCell<bool>();
    stateRunner_(ref, [autocommit](qel::Database& db) {
        autocommit->setValue(sqlite3_get_autocommit(db.handle()) != 0);
        qel::dbExec(db, "INSERT INTO t VALUES('committed');", {});
    });
    EXPECT_TRUE(autocommit->wait()) << "the next action ran inside the failed one's transaction";
    drain(stateRunner_, ref);
    EXPECT_TRUE(console.contains("  for query: INSERT INTO t VALUES(NULL);"));
    qel::Database reader(dir_.path() + "/state/character-Hero.state.sqlite3");
    EXPECT_EQ(qel::dbQuery(reader, "SELECT v FROM t;", {}), (std::vector<qel::DbRow>{{"committed"}}));
}

TEST_F(DbWritersTest, PageLoadsLandInTheFileOfCharacterAndAscensionOpenedOnce) {
    session_.data().logDbRunner = logRunner_;
    qel::RefType ref = session_.ref();
    qel::StateMaps state;
    ConsoleCapture console;
    for (const char* page : {"/main.php", "/fight.php"})
        logPageload(ref, "{}", qel::LocalTime{}, state, qel::mkuri(page), std::nullopt, qel::mkuri(page), "body",
                    "{}", state);
    drain(logRunner_, ref);

    EXPECT_EQ(countLines(console, "opening log db: Hero-12.ascension-log.sqlite3"), 1u);
    std::string path = dir_.path() + "/logs/raw/Hero-12.ascension-log.sqlite3";
    qel::Database reader(path);
    auto rows = qel::dbQuery(reader, "SELECT idx, requestedurl FROM pageloads ORDER BY idx;", {});
    EXPECT_EQ(rows, (std::vector<qel::DbRow>{{"1", "/main.php"}, {"2", "/fight.php"}}));
}

TEST(DbWritersReopen, AnExistingPageLoadFileKeepsItsRows) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", dir.path());
    testsupport::TestSession session;
    session.setStatus(testsupport::statusJson("Hero", 500, 0, 1));
    auto insertOne = [](qel::Database& db) {
        qel::dbExec(db, kInsertPageloadSql, {"t", "s", "s", "x", "x", "id", "/a", std::nullopt, "/a", "p"});
    };
    for (int run = 0; run < 2; ++run) {  // two runs of the program, each with its own writers
        qel::DbRunner runner = makeLogDbRunner(std::make_shared<DbWriters>(DbFileKind::PageLoad));
        runner(session.ref(), insertOne);
        drain(runner, session.ref());
    }
    qel::Database reader(dir.path() + "/logs/raw/Hero-1.ascension-log.sqlite3");
    EXPECT_EQ(qel::dbQuery(reader, "SELECT idx FROM pageloads;", {}), (std::vector<qel::DbRow>{{"1"}, {"2"}}));
}

TEST_F(DbWritersTest, ActionsOfTwoThreadsOnOneFileRunOneAtATimeInQueueOrder) {
    std::mutex queueing;
    std::vector<int> queuedOrder, ranOrder;  // ranOrder is touched only by the writer
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto worker = [&](int base) {
        qel::RefType ref = session_.ref();
        for (int i = 0; i < 200; ++i) {
            std::lock_guard<std::mutex> lock(queueing);
            queuedOrder.push_back(base + i);
            stateRunner_(ref, [&, id = base + i](qel::Database& db) {
                if (running.fetch_add(1) != 0) overlapped = true;
                qel::dbExec(db, "SELECT 1;", {});
                ranOrder.push_back(id);
                running.fetch_sub(1);
            });
        }
    };
    std::thread a(worker, 0), b(worker, 1000);
    a.join();
    b.join();
    drain(stateRunner_, session_.ref());
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(ranOrder, queuedOrder);
}

TEST_F(DbWritersTest, AFailingStatementIsReportedAndTheNextActionRuns) {
    qel::RefType ref = session_.ref();
    ConsoleCapture console;
    stateRunner_(ref, [](qel::Database& db) {
        qel::dbExec(db, "CREATE TABLE t(v TEXT NOT NULL);", {});
        qel::dbExec(db, "INSERT INTO t(v) VALUES(?);", {std::nullopt});  // constraint violation
    });
    stateRunner_(ref, [](qel::Database& db) { qel::dbExec(db, "INSERT INTO t(v) VALUES(?);", {"after"}); });
    drain(stateRunner_, ref);

    auto lines = console.lines();
    auto failure = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("db exception: ", 0) == 0; });
    ASSERT_NE(failure, lines.end());
    ASSERT_NE(failure + 1, lines.end());
    EXPECT_EQ(*(failure + 1), "  for query: INSERT INTO t(v) VALUES(?);");
    qel::Database reader(dir_.path() + "/state/character-Hero.state.sqlite3");
    EXPECT_EQ(qel::dbQuery(reader, "SELECT v FROM t;", {}), (std::vector<qel::DbRow>{{"after"}}));
}

TEST_F(DbWritersTest, TwoSessionsOfOneCharacterShareOneStateFileOpenedOnce) {
    testsupport::TestSession other;
    other.setStatus(testsupport::statusJson("Hero", 501, 11, 3));
    ConsoleCapture console;
    std::atomic<bool> go{false};
    auto queueFrom = [&](const testsupport::TestSession& s) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) stateRunner_(s.ref(), [](qel::Database& db) { qel::dbExec(db, "SELECT 1;", {}); });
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
        EXPECT_THROW(stateRunner_(session_.ref(), [&](qel::Database&) { ran = true; }), qel::InternalError) << name;
        EXPECT_THROW(logRunner_(session_.ref(), [&](qel::Database&) { ran = true; }), qel::InternalError) << name;
        EXPECT_FALSE(ran);
    }
    EXPECT_TRUE(std::filesystem::is_empty(qel::dirPathFor("state")));
    EXPECT_TRUE(std::filesystem::is_empty(qel::dirPathFor("sqlite3 log")));
}

TEST_F(DbWritersTest, AnEmptyActionIsRefusedAndTheFileKeepsItsWriter) {
    qel::RefType ref = session_.ref();
    ASSERT_THROW(logRunner_(ref, qel::DbAction{}), qel::InternalError);
    EXPECT_TRUE(std::filesystem::is_empty(qel::dirPathFor("sqlite3 log"))) << "nothing opened for it";

    stateRunner_(ref, [](qel::Database& db) { qel::dbExec(db, "CREATE TABLE t(v TEXT);", {}); });
    ASSERT_THROW(stateRunner_(ref, qel::DbAction{}), qel::InternalError);  // a stopped writer would hang the drain
    stateRunner_(ref, [](qel::Database& db) { qel::dbExec(db, "INSERT INTO t(v) VALUES('after');", {}); });
    drain(stateRunner_, ref);
    qel::Database reader(dir_.path() + "/state/character-Hero.state.sqlite3");
    EXPECT_EQ(qel::dbQuery(reader, "SELECT v FROM t;", {}), (std::vector<qel::DbRow>{{"after"}}));
}

TEST_F(DbWritersTest, AFileThatCannotBeOpenedFailsTheCallerAndIsTriedAgainLater) {
    std::string path = qel::filePathFor("state", "character-Hero.state.sqlite3");
    std::filesystem::create_directory(path);  // a directory where the file should be
    ConsoleCapture console;
    EXPECT_THROW(stateRunner_(session_.ref(), [](qel::Database&) {}), std::exception);

    std::filesystem::remove(path);
    stateRunner_(session_.ref(), [](qel::Database& db) { qel::dbExec(db, "CREATE TABLE ok(v TEXT);", {}); });
    drain(stateRunner_, session_.ref());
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
    EXPECT_FALSE(writers.runOnOpenWriter(file, [&](qel::Database&) { ran = true; }, 5s));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(std::filesystem::is_empty(qel::dirPathFor("sqlite3 log"))) << "nothing opened for it";

    writers.queue(file, [](qel::Database& db) {
        qel::dbExec(db, kInsertPageloadSql, {"t", "s", "s", "x", "x", "id", "/a", std::nullopt, "/a", "p"});
    });
    std::vector<qel::DbRow> seen;
    EXPECT_TRUE(writers.runOnOpenWriter(
        file, [&](qel::Database& db) { seen = qel::dbQuery(db, "SELECT idx FROM pageloads;", {}); }, 5s));
    EXPECT_EQ(seen, (std::vector<qel::DbRow>{{"1"}}));
    EXPECT_THROW(writers.runOnOpenWriter(file, [](qel::Database&) { throw qel::InternalError("boom"); }, 5s),
                 qel::InternalError);

    // A writer kept busy past the limit: the caller is told, and the action never runs later.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    writers.queue(file, [opened](qel::Database&) { opened.wait(); });
    std::atomic<bool> lateRun{false};
    EXPECT_THROW(writers.runOnOpenWriter(file, [&](qel::Database&) { lateRun = true; }, 1s), qel::InternalError);
    gate.set_value();
    EXPECT_TRUE(writers.runOnOpenWriter(file, [](qel::Database&) {}, 5s));
    EXPECT_FALSE(lateRun.load());
}

}  // namespace
}  // namespace brimvane
