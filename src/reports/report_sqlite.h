// The SQLite access of the reports (over connections of brimvane::Database): a
// statement stepped one row at a time, and the online backup
// that snapshots a live page-load database. Each object is used by one thread
// at a time. Failures are brimvane::SqliteError, named after SQLite's result code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace brimvane {

class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Clears the previous run and binds the one parameter.
    void restartWith(int64_t parameter);
    // Moves to the next row; false after the last.
    bool step();
    bool isInteger(int column) const;
    bool isText(int column) const;
    int64_t integer(int column) const;
    // Valid until the next step or restart.
    std::string_view text(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Copies the whole database of `source` (its "main") into a new database file
// at `destinationPath` with SQLite's online backup, as one consistent snapshot.
void backupDatabase(sqlite3* source, const std::string& destinationPath);

}  // namespace brimvane
