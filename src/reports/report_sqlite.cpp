// Stepping statements and the online backup.
#include "reports/report_sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "core/database.h"

namespace brimvane {

namespace {

// Reads the connection's latest message, so it must run before another call on db can replace it.
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& context) {
    throw brimvane::SqliteError(rc, (db ? std::string(sqlite3_errmsg(db)) : std::string("no connection")) + " (" +
                                   context + ")");
}

// Frees a backup handle on every road; finish() reports the backup's outcome.
class Backup {
public:
    Backup(sqlite3* destination, sqlite3* source)
        : destination_(destination), backup_(sqlite3_backup_init(destination, "main", source, "main")) {
        // sqlite3_backup_init leaves its error on the destination connection.
        if (!backup_) fail(destination, sqlite3_errcode(destination), "backup set-up");
    }
    ~Backup() {
        if (backup_) sqlite3_backup_finish(backup_);
    }
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    void copyAll() {
        // -1 copies all remaining pages in one step, and success is SQLITE_DONE; SQLITE_OK would
        // mean pages remain.
        int rc = sqlite3_backup_step(backup_, -1);
        if (rc != SQLITE_DONE) fail(destination_, rc, "backup");
        // Cleared before finishing, as the call frees the handle even when it returns an error and
        // the destructor must not free it again.
        rc = sqlite3_backup_finish(std::exchange(backup_, nullptr));
        if (rc != SQLITE_OK) fail(destination_, rc, "backup");
    }

private:
    sqlite3* destination_;
    sqlite3_backup* backup_;
};

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, sql);
    // Blank or comment-only text compiles without error but gives no statement.
    if (!stmt_) throw brimvane::SqliteError(SQLITE_MISUSE, "empty statement: " + sql);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::restartWith(int64_t parameter) {
    // SQLite refuses to bind to a statement that has been stepped and not reset. The result is
    // ignored, as it only repeats the last step's error.
    sqlite3_reset(stmt_);
    int rc = sqlite3_bind_int64(stmt_, 1, parameter);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

bool SqliteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, sqlite3_sql(stmt_));
}

bool SqliteStatement::isInteger(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }
bool SqliteStatement::isText(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }
int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view SqliteStatement::text(int column) const {
    // Text is fetched before its length, as the fetch may convert the value. The view lasts at
    // most until the next step, restart or destruction.
    auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!bytes) fail(db_, sqlite3_errcode(db_), "column text");
    return {bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

void backupDatabase(sqlite3* source, const std::string& destinationPath) {
    brimvane::Database destination(destinationPath);
    // The temporary Backup is gone at the end of this statement, before the destination is
    // destroyed.
    Backup(destination.handle(), source).copyAll();
}

}  // namespace brimvane
