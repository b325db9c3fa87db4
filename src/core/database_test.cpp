#include "core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "core/console.h"
#include "core/failures.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using namespace std::string_literals;

class DbQueryTest : public ::testing::Test {
protected:
    bool noStatementLeftOpen() { return sqlite3_next_stmt(db_.handle(), nullptr) == nullptr; }

    testsupport::TempDir dir_;
    Database db_{dir_.file("test.sqlite3")};
};

TEST_F(DbQueryTest, ReadsIntegersAndTextsAsTextAndNullAsAbsent) {
    auto rows = dbQuery(db_, "SELECT -5, 0, 9223372036854775807, 'x', '', NULL;", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DbRow{"-5", "0", "9223372036854775807", "x", "", std::nullopt}));
    EXPECT_TRUE(noStatementLeftOpen());
}

TEST_F(DbQueryTest, BindsParametersByPositionAsTextOrNull) {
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
    EXPECT_TRUE(dbQuery(db_, "", {}).empty());
    EXPECT_TRUE(dbQuery(db_, "-- only a comment", {}).empty());
}

TEST_F(DbQueryTest, RefusesRealAndBlobColumnsAndReportsTheQuery) {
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
    Database again = openDatabase("state", "Hero.state.sqlite3");
    EXPECT_EQ(dbQuery(again, "SELECT k, v FROM kv;", {}), (std::vector<DbRow>{{"a", "1"}}));
    Database moved = std::move(again);
    EXPECT_EQ(dbQuery(moved, "SELECT count(*) FROM kv;", {}), (std::vector<DbRow>{{"1"}}));
}

TEST(OpenDatabase, FailsWithSqliteErrorWhenTheFileCannotBeOpened) {
    testsupport::TempDir dir;
    EXPECT_THROW(Database(dir.path() + "/missing/dir/x.sqlite3"), SqliteError);
}

}  // namespace
}  // namespace brimvane
