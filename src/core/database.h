// SQLite databases: an owned connection, the opening of the system's database
// files (which starts a file anew in place of one that is no database) and
// the two statement helpers through which every statement of the system runs.
// Values are only ever bound.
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

    // Whether openDatabase started this file in place of one it moved aside,
    // until the file's user has filled it as a new file (markFilled).
    bool startedAnew() const { return startedAnew_; }
    void markFilled() { startedAnew_ = false; }

private:
    friend Database openDatabase(const std::string& kind, const std::string& fileName);

    sqlite3* db_ = nullptr;
    std::string path_;
    bool startedAnew_ = false;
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

// openDatabase(kind, file name): the database at filePathFor(kind, name),
// whose schema is read once at open. A file that SQLite finds is no
// database, or corrupt at that read, is moved aside to its name followed by
// ".corrupt-" and the UTC time (never over an earlier copy); a console line
// names both files, and a new empty file starts in its place (startedAnew).
// Any other failure of that read (a lock held, an I/O error) leaves the file
// where it is: the handle is given as it is, and its statements fail as they
// would have. A file that cannot be opened at all fails with SqliteError.
Database openDatabase(const std::string& kind, const std::string& fileName);

}  // namespace brimvane
