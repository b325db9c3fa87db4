/*
 * Runs the statement helpers and openDatabase against real SQLite files in temporary directories.
 * The query tests share one connection per test and check results, console reports and that no
 * statement is left unfinalized. The opening tests point BRIMVANE_DIRECTORY at their own
 * directory, put chosen bytes where the state database belongs and look at what openDatabase
 * leaves on disk. A fixed clock makes the names of files moved aside predictable there.
 */
#include "core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "core/console.h"
#include "core/failures.h"
#include "core/platform.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using namespace std::string_literals;

class DbQueryTest : public ::testing::Test {
protected:
    // Asked for the statement after null, SQLite gives the connection's first prepared one, so a
    // null answer means that all have been finalized.
    bool noStatementLeftOpen() { return sqlite3_next_stmt(db_.handle(), nullptr) == nullptr; }

    // Declared before db_, which needs the directory to open its file; members are destroyed in
    // reverse order, so the connection closes first.
    testsupport::TempDir dir_;
    Database db_{dir_.file("test.sqlite3")};
};

TEST_F(DbQueryTest, ReadsIntegersAndTextsAsTextAndNullAsAbsent) {
    // The third number is the largest signed 64-bit integer. The empty text must come back as a
    // present value, distinct from NULL.
    auto rows = dbQuery(db_, "SELECT -5, 0, 9223372036854775807, 'x', '', NULL;", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DbRow{"-5", "0", "9223372036854775807", "x", "", std::nullopt}));
    EXPECT_TRUE(noStatementLeftOpen());
}

TEST_F(DbQueryTest, BindsParametersByPositionAsTextOrNull) {
    // "7" stays text although it looks like a number, and the third value holds a NUL and a byte
    // that is not UTF-8: it survives whole because its length is bound and read back explicitly.
    auto rows = dbQuery(db_, "SELECT typeof(?), typeof(?), ?, ?;", {"7", std::nullopt, "a\0b\xff"s, "last"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DbRow{"text", "null", "a\0b\xff"s, "last"}));
}

TEST_F(DbQueryTest, ReturnsEveryRowInStepOrder) {
    dbExec(db_, "CREATE TABLE t(idx INTEGER PRIMARY KEY, v TEXT);", {});
    for (const char* v : {"one", "two", "three"}) dbExec(db_, "INSERT INTO t(v) VALUES(?);", {v});
    dbExec(db_, "INSERT INTO t(v) VALUES(?);", {std::nullopt});
    auto rows = dbQuery(db_, "SELECT idx, v FROM t ORDER BY idx;", {});
    EXPECT_EQ(rows, (std::vector<DbRow>{{"1", "one"}, {"2", "two"}, {"3", "three"}, {"4", std::nullopt}}));
    EXPECT_TRUE(dbQuery(db_, "SELECT v FROM t WHERE v = ?;", {"none"}).empty());
    // SQLite prepares blank or comment-only SQL to a null statement; rows() then returns no rows
    // without stepping it.
    EXPECT_TRUE(dbQuery(db_, "", {}).empty());
    EXPECT_TRUE(dbQuery(db_, "-- only a comment", {}).empty());
}

TEST_F(DbQueryTest, RefusesRealAndBlobColumnsAndReportsTheQuery) {
    // The first query fails at its second column, after a readable one, so a partly read row is
    // dropped and not returned.
    for (const std::string sql : {"SELECT 'ok', 1.5;", "SELECT x'00ff';"}) {
        SCOPED_TRACE(sql);
        brimvane::ConsoleCapture console;
        try {
            dbQuery(db_, sql, {});
            FAIL() << "accepted " << sql;
        } catch (const InternalError& e) {
            EXPECT_EQ(e.message(), "Unexpected database contents");
        }
        EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                       "db exception: InternalError \"Unexpected database contents\"",
                                       "  for query: " + sql}));
        EXPECT_TRUE(noStatementLeftOpen());
    }
}

TEST_F(DbQueryTest, ReportsSqliteFailuresOfEachStageAndAlwaysFinalizes) {
    dbExec(db_, "CREATE TABLE u(name TEXT UNIQUE);", {});
    dbExec(db_, "INSERT INTO u VALUES(?);", {"Hero"});
    struct Case {
        std::string sql;
        std::vector<DbValue> params;
        int code;
    };
    // Each case gets one stage further than the one before: a syntax error, a second value for a
    // single placeholder, and a duplicate that only running the insert reveals.
    const std::vector<Case> cases = {
        {"SELEC 1;", {}, SQLITE_ERROR},                        // prepare
        {"SELECT ?;", {"a", "b"}, SQLITE_RANGE},               // bind
        {"INSERT INTO u VALUES(?);", {"Hero"}, SQLITE_CONSTRAINT},  // step
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        brimvane::ConsoleCapture console;
        try {
            dbQuery(db_, c.sql, c.params);
            FAIL() << "accepted " << c.sql;
        } catch (const SqliteError& e) {
            // The low byte is the primary result code, so the check holds for extended codes as
            // well: a unique violation may be 19 or 2067, and 2067 & 0xff is 19.
            EXPECT_EQ(e.code() & 0xff, c.code);
            auto lines = console.lines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], std::string("db exception: ") + e.what());
            EXPECT_EQ(lines[1], "  for query: " + c.sql);
        }
        EXPECT_TRUE(noStatementLeftOpen());
    }
    // The failures changed nothing, and the connection still works.
    EXPECT_EQ(dbQuery(db_, "SELECT name FROM u;", {}), (std::vector<DbRow>{{"Hero"}}));
}

TEST(OpenDatabase, CreatesTheFileInTheKindsDirectory) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", dir.path());
    {
        Database db = openDatabase("state", "Hero.state.sqlite3");
        dbExec(db, "CREATE TABLE kv(k TEXT, v TEXT);", {});
        dbExec(db, "INSERT INTO kv VALUES(?, ?);", {"a", "1"});
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/state/Hero.state.sqlite3"));
    // The first connection is closed by now, so the row read below must come from the file.
    Database again = openDatabase("state", "Hero.state.sqlite3");
    EXPECT_EQ(dbQuery(again, "SELECT k, v FROM kv;", {}), (std::vector<DbRow>{{"a", "1"}}));
    // The move hands over the handle and leaves null in `again`, so only `moved` closes the
    // connection.
    Database moved = std::move(again);
    EXPECT_EQ(dbQuery(moved, "SELECT count(*) FROM kv;", {}), (std::vector<DbRow>{{"1"}}));
}

TEST(OpenDatabase, FailsWithSqliteErrorWhenTheFileCannotBeOpened) {
    testsupport::TempDir dir;
    // SQLite creates a missing file but not the directories above it.
    EXPECT_THROW(Database(dir.path() + "/missing/dir/x.sqlite3"), SqliteError);
}

// A state file of its own directory, the clock fixed at 2024-06-11 14:22:33 UTC.
class OpenUnreadableDatabase : public ::testing::Test {
protected:
    OpenUnreadableDatabase() {
        // With time standing still, every file moved aside in one test gets the same stamp, the
        // one asidePath spells out.
        setClockForTesting([] { return UtcTime{1718115753, 0}; });
    }
    ~OpenUnreadableDatabase() override { setClockForTesting(nullptr); }

    std::string path() const { return dir_.path() + "/state/Hero.state.sqlite3"; }
    std::string asidePath(const std::string& suffix = "") const {
        return path() + ".corrupt-20240611-142233" + suffix;
    }
    // The names in the state directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/state"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The bytes of a database holding a table of one row, written at `path` first.
    std::string databaseBytes() {
        {
            // Opened directly, which creates no directories, so the caller must have made the
            // state directory. The inner block closes the connection before the bytes are read and
            // the file is removed.
            Database db(path());
            dbExec(db, "CREATE TABLE kv(k TEXT, v TEXT);", {});
            dbExec(db, "INSERT INTO kv VALUES(?, ?);", {"kept", "1"});
        }
        std::string bytes = testsupport::readFile(path());
        std::filesystem::remove(path());
        return bytes;
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv base_{"BRIMVANE_DIRECTORY", dir_.path()};
};

TEST_F(OpenUnreadableDatabase, AFileSqliteFindsNoDatabaseIsKeptAsideAndANewOneStarts) {
    std::filesystem::create_directories(dir_.path() + "/state");
    std::string real = databaseBytes();
    std::string overwrittenSchema = real;
    // The first 100 bytes are SQLite's file header. Leaving them intact lets the file still pass
    // for a database, so the damage after them is reported as a malformed image and not as "not a
    // database".
    std::fill(overwrittenSchema.begin() + 100, overwrittenSchema.begin() + 4096, '\xff');
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"garbage bytes", std::string(3000, 'g') + "\0\x01\xfe"s, "file is not a database"},
        {"a schema page overwritten", overwrittenSchema, "database disk image is malformed"},
        {"a torn copy", real.substr(0, 1000), "database disk image is malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's copy; under the fixed clock it would take the plain name and
        // push this one to "-2".
        std::filesystem::remove_all(dir_.path() + "/state");
        std::filesystem::create_directories(dir_.path() + "/state");
        testsupport::writeFile(path(), c.bytes);
        ConsoleCapture console;
        Database db = openDatabase("state", "Hero.state.sqlite3");

        EXPECT_TRUE(db.startedAnew());
        EXPECT_EQ(console.lines(), (std::vector<std::string>{"Database " + path() + " is unreadable (" + c.reason +
                                                             "): kept it as " + asidePath() +
                                                             " and started a new file"}));
        EXPECT_EQ(entries(), (std::vector<std::string>{"Hero.state.sqlite3",
                                                       "Hero.state.sqlite3.corrupt-20240611-142233"}));
        // Comparing inside EXPECT_TRUE keeps thousands of binary bytes out of a failure message.
        EXPECT_TRUE(testsupport::readFile(asidePath()) == c.bytes) << "the copy kept aside differs";
        EXPECT_EQ(dbQuery(db, "SELECT count(*) FROM sqlite_master;", {}), (std::vector<DbRow>{{"0"}}));
        dbExec(db, "CREATE TABLE kv(k TEXT, v TEXT);", {});
        // The flag has to travel with the connection, or the new owner would not know that the
        // file still needs filling.
        Database moved = std::move(db);
        EXPECT_TRUE(moved.startedAnew());
        moved.markFilled();
        EXPECT_FALSE(moved.startedAnew());
    }
}

TEST_F(OpenUnreadableDatabase, AnEarlierCopyKeptAsideIsNeverReplaced) {
    std::filesystem::create_directories(dir_.path() + "/state");
    for (const std::string bytes : {"first garbage", "second garbage", "third garbage"}) {
        // Overwrites the new file that the previous round started at this path. The differing
        // endings tell the three copies apart afterwards.
        testsupport::writeFile(path(), std::string(2000, 'x') + bytes);
        EXPECT_TRUE(openDatabase("state", "Hero.state.sqlite3").startedAnew());
    }
    // The stamps are equal, so moveAside finds the plain name taken in round two and "-2" taken as
    // well in round three.
    EXPECT_EQ(testsupport::readFile(asidePath()), std::string(2000, 'x') + "first garbage");
    EXPECT_EQ(testsupport::readFile(asidePath("-2")), std::string(2000, 'x') + "second garbage");
    EXPECT_EQ(testsupport::readFile(asidePath("-3")), std::string(2000, 'x') + "third garbage");
}

TEST_F(OpenUnreadableDatabase, AFileThatIsLockedOrCannotBeOpenedStaysWhereItIs) {
    std::filesystem::create_directories(dir_.path() + "/state");
    const std::string real = databaseBytes();
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: a directory in the file's place
        bool locked;
    };
    const std::vector<Case> cases = {
        {"a database", real, false},
        {"an empty file", "", false},
        {"a database another connection holds locked", real, true},
        {"a directory in its place", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path() + "/state");
        std::filesystem::create_directories(dir_.path() + "/state");
        if (c.bytes) testsupport::writeFile(path(), *c.bytes);
        else std::filesystem::create_directory(path());
        std::optional<Database> locker;
        if (c.locked) {
            locker.emplace(path());
            // The exclusive lock makes the schema read fail as busy, at once because it runs with
            // a timeout of zero. Busy is no verdict on the bytes, so the file must not be moved.
            dbExec(*locker, "BEGIN EXCLUSIVE;", {});
        }
        ConsoleCapture console;
        if (!c.bytes) {
            // Here the open itself fails, so the constructor throws before the schema read that
            // could lead to moving anything.
            EXPECT_THROW(openDatabase("state", "Hero.state.sqlite3"), SqliteError);
        } else {
            Database db = openDatabase("state", "Hero.state.sqlite3");
            EXPECT_FALSE(db.startedAnew());
            // Closing this connection releases its lock; while it was held, the query below would
            // wait out the busy timeout and fail.
            locker.reset();
            EXPECT_TRUE(testsupport::readFile(path()) == *c.bytes) << "the file changed";
            // The empty file is accepted as a database without tables, so there is no kv to query.
            if (!c.bytes->empty()) {
                EXPECT_EQ(dbQuery(db, "SELECT k, v FROM kv;", {}), (std::vector<DbRow>{{"kept", "1"}}));
            }
        }
        EXPECT_TRUE(console.lines().empty());
        EXPECT_EQ(entries(), std::vector<std::string>{"Hero.state.sqlite3"});
    }
}

}  // namespace
}  // namespace brimvane
