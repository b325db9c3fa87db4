// SQLite databases: an owned connection and the two statement helpers through
// which every statement of the system runs. Values are only ever bound.
// A Database is used by one thread at a time (its writer thread, or the
// request thread for the report's working copy). Failures are SqliteError.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace brimvane {

// A failure reported by SQLite, named after its result code.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& detail);
    int code() const { return code_; }

private:
    int code_;
};

class Database {
public:
    enum class Access { ReadWrite, ReadOnly };
    // Opens the file at `path`: to read and write (creating it when missing),
    // or only to read an existing file.
    explicit Database(const std::string& path, Access access = Access::ReadWrite);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }

private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

using DbValue = std::optional<std::string>;
using DbRow = std::vector<DbValue>;

// Runs one statement with the values bound by position (absent = NULL) and
// returns every row; integer and text columns read as text, NULL as absent.
// On failure prints "db exception: ..." and "  for query: ..." and rethrows.
std::vector<DbRow> dbQuery(Database& db, const std::string& sql, const std::vector<DbValue>& params);
void dbExec(Database& db, const std::string& sql, const std::vector<DbValue>& params);

// Ends a transaction that a failed statement left open, with "ROLLBACK", so
// that later statements on the handle are not taken into it; does nothing
// outside a transaction. A failing rollback is only reported (as dbExec does).
void rollBackOpenTransaction(Database& db) noexcept;

// openDatabase(kind, file name): the database at filePathFor(kind, name).
Database openDatabase(const std::string& kind, const std::string& fileName);

}  // namespace brimvane
