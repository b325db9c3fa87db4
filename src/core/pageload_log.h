// Page-load records: the row that every page of the page road leaves in the
// `pageloads` table of its character's page-load database, and the register of
// page-load database files this run holds open (so that log compression never
// deletes one under a writer). Rows are only rendered here; the insert runs
// later on the database's writer thread. Safe on any thread. Failures are
// exceptions raised to the caller before anything is queued.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/request_context.h"

namespace brimvane {

// One page-load row, in the column order of the pageloads table.
struct LogItem {
    LocalTime time;
    std::string statusbefore;
    std::string statusafter;
    std::optional<StateMaps> statebefore;
    std::optional<StateMaps> stateafter;
    std::string sessionid;
    Uri requestedurl;
    OptParams parameters;
    Uri retrievedurl;
    std::string pagetext;
};

inline constexpr const char* kPageloadsTableSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

inline constexpr const char* kInsertPageloadSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The "character", "ascension" and "day" sets as a printed list of
// (name, map) pairs; the "session" set is left out.
std::string pageloadStateText(const brimvane::StateMaps& state);

// The ten column texts of a row, in column order. An absent state snapshot
// fails with InternalError "Invalid state while logging".
std::vector<brimvane::DbValue> pageloadRowValues(brimvane::LogItem item);

// Runs once a queued row's insert is over: written, failed or dropped.
using RowEnded = std::function<void()>;

// Renders one page load and queues its insert on the context's logDbRunner.
// Fails (nothing queued) when the context's state is not valid, the cookie
// holds no session id, or a snapshot is absent.
void logPageload(const brimvane::RefType& ref, const std::string& statusBefore, const brimvane::LocalTime& time,
                 const std::optional<brimvane::StateMaps>& stateBefore, const brimvane::Uri& requested,
                 const brimvane::OptParams& fields, const brimvane::Uri& retrieved, std::string pageText,
                 const std::string& statusAfter, const std::optional<brimvane::StateMaps>& stateAfter,
                 RowEnded rowEnded = nullptr);

// Queues the insert of one row on the context's logDbRunner (not waited for);
// `rowEnded` runs on the writer's thread once the insert is over.
void insertPageloadRow(const brimvane::RefType& ref, brimvane::LogItem item, RowEnded rowEnded = nullptr);

// ---- page-load database files held open by this run -------------------------

// An open page-load database (its pageloads table created), registered as
// held open for as long as this object lives.
class HeldPageloadDatabase {
public:
    // Opens (creating when missing) the file in the "sqlite3 log" directory
    // and runs the table statement; failures go to the caller.
    explicit HeldPageloadDatabase(const std::string& fileName);
    ~HeldPageloadDatabase();
    HeldPageloadDatabase(const HeldPageloadDatabase&) = delete;
    HeldPageloadDatabase& operator=(const HeldPageloadDatabase&) = delete;

    brimvane::Database& database() { return *db_; }

private:
    std::unique_ptr<brimvane::Database> db_;
    std::pair<unsigned long, unsigned long> fileId_;  // device, inode
};

// Whether this run holds the page-load database file open now.
bool pageloadFileHeld(const std::string& path);

// Deletes a page-load database file unless this run holds it open, in which
// case it fails with a runtime_error naming the file. Checking and deleting
// happen under the register's lock, so no writer opens the file in between.
void removePageloadFileUnlessHeld(const std::string& path);

}  // namespace brimvane
