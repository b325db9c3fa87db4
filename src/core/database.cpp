// SQLite connection and statement helpers.
#include "core/database.h"

#include <sqlite3.h>

#include <ctime>
#include <utility>

#include "core/console.h"
#include "core/directories.h"
#include "core/environment.h"
#include "core/failures.h"
#include "core/platform.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Owns one prepared statement for the length of a dbQuery call. The order is construct, bind,
// rows; the destructor finalizes also when bind or rows throws.
class Statement {
public:
    Statement(Database& db, const std::string& sql) : db_(db) {
        // No tail pointer is taken, so only the first statement of `sql` is compiled: "SELECT 1;
        // SELECT 2;" runs just the first. On failure SQLite leaves stmt_ null, so the throwing
        // constructor leaks nothing.
        int rc = sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db.handle()));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The texts are bound in place (not copied): `params` outlives the
    // statement, which is finalized before dbQuery returns.
    void bind(const std::vector<DbValue>& params) {
        if (!stmt_ && !params.empty()) throw SqliteError(SQLITE_RANGE, "parameters given for an empty statement");
        for (size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1. A value too many fails with SQLITE_RANGE; a
            // parameter left without a value reads as NULL.
            int index = static_cast<int>(i + 1);
            int rc = params[i] ? sqlite3_bind_text(stmt_, index, params[i]->data(),
                                                   static_cast<int>(params[i]->size()), SQLITE_STATIC)
                               : sqlite3_bind_null(stmt_, index);
            if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db_.handle()));
        }
    }

    std::vector<DbRow> rows() {
        std::vector<DbRow> out;
        if (!stmt_) return out;  // the SQL held no statement (blank or only a comment)
        while (true) {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_DONE) return out;
            // Errors that show only while running, such as a broken constraint or a lock that
            // outlasts the busy timeout, surface here; the rows gathered so far are dropped.
            if (rc != SQLITE_ROW) throw SqliteError(rc, sqlite3_errmsg(db_.handle()));
            out.push_back(currentRow());
        }
    }

private:
    DbRow currentRow() {
        DbRow row;
        int columns = sqlite3_column_count(stmt_);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(stmt_, c)) {
            case SQLITE_NULL:
                row.emplace_back(std::nullopt);
                break;
            case SQLITE_INTEGER:
                row.emplace_back(std::to_string(sqlite3_column_int64(stmt_, c)));
                break;
            case SQLITE_TEXT: {
                // The text is fetched before its byte count, since fetching may convert the value
                // and change its length. Using the count keeps embedded NULs.
                auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
                if (!text) throw SqliteError(sqlite3_errcode(db_.handle()), sqlite3_errmsg(db_.handle()));
                row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, c))));
                break;
            }
            // Real and blob values end up here and fail the whole query.
            default:
                throw InternalError("Unexpected database contents");
            }
        }
        return row;
    }

    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// How long a statement waits for another connection's lock: 5 s; tests that
// hold a lock for longer set BRIMVANE_TEST_DB_BUSY_TIMEOUT_MS (milliseconds).
int busyTimeoutMs() {
    static const int ms = [] {
        auto text = lookupEnv("BRIMVANE_TEST_DB_BUSY_TIMEOUT_MS");
        auto value = text ? read_as<int>(*text) : std::nullopt;
        return value && *value > 0 ? *value : kBusyTimeoutMs;
    }();
    return ms;
}

}  // namespace

// Code 19, for example, gives "SQLite error constraint failed (19): " followed by the detail.
SqliteError::SqliteError(int code, const std::string& detail)
    : std::runtime_error(std::string("SQLite error ") + sqlite3_errstr(code) + " (" + std::to_string(code) +
                         "): " + detail),
      code_(code) {}

Database::Database(const std::string& path, Access access) : path_(path) {
    int mode = access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db_, mode | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string detail = db_ ? sqlite3_errmsg(db_) : "cannot open " + path;
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, detail + " (" + path + ")");
    }
    sqlite3_busy_timeout(db_, busyTimeoutMs());
}

Database::~Database() {
    if (db_) sqlite3_close(db_);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      startedAnew_(std::exchange(other.startedAnew_, false)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        startedAnew_ = std::exchange(other.startedAnew_, false);
    }
    return *this;
}

std::vector<DbRow> dbQuery(Database& db, const std::string& sql, const std::vector<DbValue>& params) {
    try {
        Statement statement(db, sql);  // finalized on every path
        statement.bind(params);
        return statement.rows();
    } catch (const std::exception& e) {
        // The statement is already finalized here, so the text comes from the exception's own copy
        // of SQLite's message. Only the SQL is printed, not the bound values.
        brimvane::consoleLine(std::string("db exception: ") + e.what());
        brimvane::consoleLine("  for query: " + sql);
        throw;
    }
}

void dbExec(Database& db, const std::string& sql, const std::vector<DbValue>& params) {
    (void)dbQuery(db, sql, params);
}

void rollBackOpenTransaction(Database& db) noexcept {
    // Nonzero means no transaction is open. SQLite ends some failed transactions by itself, and a
    // ROLLBACK after that would only add another error.
    if (sqlite3_get_autocommit(db.handle())) return;
    try {
        dbExec(db, "ROLLBACK", {});
    } catch (...) {
        // Reported by dbExec; the failure that left the transaction open is the one that matters.
    }
}

namespace {

// SQLite reads a file's header and schema at its first statement, not when it
// opens the file. Waits for no lock: a busy file is left to the statements
// that follow, which wait as usual.
int readSchema(Database& db) {
    sqlite3_busy_timeout(db.handle(), 0);
    int rc = sqlite3_exec(db.handle(), "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db.handle(), busyTimeoutMs());
    return rc;
}

// Only SQLite's own verdict on the bytes counts; a lock, a permission or a
// full disk says nothing about them.
bool unreadableAsDatabase(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

constexpr int kMaxAsideNames = 1000;

std::string utcStamp() {
    std::time_t seconds = static_cast<std::time_t>(nowUtc().seconds);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return std::string(text, length);
}

// Moves the file to "<path>.corrupt-<UTC time>", or to that name followed by
// "-2", "-3"... when it is taken; gives the new path.
std::string moveAside(const std::string& path) {
    const std::string stamped = path + ".corrupt-" + utcStamp();
    for (int n = 1; n <= kMaxAsideNames; ++n) {
        std::string aside = n == 1 ? stamped : stamped + "-" + std::to_string(n);
        if (renameUnlessTaken(path, aside)) return aside;
    }
    throw InternalError("No free name to move " + path + " aside");
}

}  // namespace

Database openDatabase(const std::string& kind, const std::string& fileName) {
    const std::string path = filePathFor(kind, fileName);
    int rc = SQLITE_OK;
    {
        Database db(path);
        rc = readSchema(db);
        if (!unreadableAsDatabase(rc)) return db;
    }  // closed before it moves
    std::string aside = moveAside(path);
    consoleLine("Database " + path + " is unreadable (" + sqlite3_errstr(rc) + "): kept it as " + aside +
                " and started a new file");
    Database fresh(path);
    fresh.startedAnew_ = true;
    return fresh;
}

}  // namespace brimvane
