// Reloading the state cell from the state database when the key changed.
#include "game/state_load.h"

#include <mutex>
#include <utility>

#include "core/console.h"
#include "core/database.h"
#include "core/failures.h"
#include "core/logging.h"
#include "core/request_context.h"
#include "core/session_key.h"
#include "game/state.h"

namespace brimvane {

namespace {

// Any one differing field makes the keys unequal and so forces a reload: ascension 12, day 3
// against ascension 12, day 4 is enough, and so is a new session id under an unchanged status.
brimvane::StateKey keyFrom(const brimvane::ApiInfo& info, const std::optional<std::string>& sessid) {
    return brimvane::StateKey{info.name, info.ascension, info.daysthisrun, sessid};
}

// Creates the table before reading it, so the first load of a new day or ascension finds an empty
// table and gives an empty set instead of failing.
brimvane::StateSet loadTable(brimvane::Database& db, const std::string& table) {
    (void)brimvane::dbQuery(db, createStateTableSql(table), {});
    brimvane::StateSet set;
    for (const brimvane::DbRow& row : brimvane::dbQuery(db, "SELECT name, value FROM " + table + ";", {})) {
        // Only a missing (NULL) name or value is refused; an empty text is a valid value and
        // passes.
        if (row.size() != 2 || !row[0] || !row[1]) throw brimvane::InternalError("Error loading state from database");
        set[*row[0]] = *row[1];
    }
    return set;
}

// The in-memory entries of a freshly started login session; never stored.
brimvane::StateSet freshSessionSet(const brimvane::ApiInfo& info) {
    consoleLine("DB:Retrieving session data...");
    consoleLine("DB:retrieved name=" + info.name);
    return {{"character", info.name},
            {"pwd", info.pwd},
            {"ascension number", brimvane::showInt(info.ascension)},
            {"day", brimvane::showInt(info.daysthisrun)}};
}

struct ReadTables {
    brimvane::StateMaps maps;
    bool awaitsFill = false;  // a file started anew, not yet filled
};

// Reads the four tables on the writer thread; the outcome goes to the cell.
ReadTables readStateTables(const brimvane::RefType& ref, const brimvane::ApiInfo& info,
                           const std::optional<std::string>& sessid) {
    // The names are worked out on the request's thread, before anything is queued. Ascension 12,
    // day 3 gives "ascension_12" and "day_12_3".
    std::string sessionTable = stateTableNameFrom(info, sessid, "session");
    std::string characterTable = stateTableNameFrom(info, sessid, "character");
    std::string ascensionTable = stateTableNameFrom(info, sessid, "ascension");
    std::string dayTable = stateTableNameFrom(info, sessid, "day");
    auto cell = brimvane::newResultCell<ReadTables>();
    // The action captures by copy, so it holds its own table names and status and needs nothing
    // from this frame.
    ref.sessiondata()->stateDbRunner(ref, [=](brimvane::Database& db) {
        // An exception from any table is kept in the cell and thrown again by wait() on the
        // request's thread, so the writer can go on with its next action.
        cell->fillFrom([&] {
            ReadTables read;
            brimvane::StateMaps& maps = read.maps;
            maps.session = loadTable(db, sessionTable);
            // Without a stored "character" row the whole set is replaced, so other stored rows
            // such as "note" stay in the table but don't reach memory. With that row the stored
            // set is used as it is, and nothing from the status is added.
            if (!maps.session.count("character")) maps.session = freshSessionSet(info);
            maps.character = loadTable(db, characterTable);
            maps.ascension = loadTable(db, ascensionTable);
            maps.day = loadTable(db, dayTable);
            read.awaitsFill = db.startedAnew();
            return read;
        });
    });
    // loadStateFromDb holds stateMutex during this wait, so no action on the writer may take that
    // lock: both threads would wait for ever.
    return cell->wait();
}

}  // namespace

bool loadStateFromDb(const brimvane::RefType& ref) {
    // Key and tables come from one reading of the status, so they always agree.
    brimvane::ApiInfo info = brimvane::getApiInfo(ref);
    std::optional<std::string> sessid = brimvane::get_sessid(ref.connection().cookie);
    brimvane::StateKey key = keyFrom(info, sessid);
    brimvane::SessionDataType& data = *ref.sessiondata();

    // Declared before the lock: dropped script instances are released after it.
    std::map<brimvane::LuaCacheKey, std::shared_ptr<brimvane::CachedScript>> droppedScripts;
    std::lock_guard<std::mutex> lock(data.stateMutex);
    // When two requests bring the same new key, the second waits for the lock, then finds the
    // first one's key here and reads nothing.
    if (data.stateRef && data.stateRef->first == key) return false;
    bool awaitsFill = false;
    logTimeInterval(ref, "read state from db", [&] {
        consoleLine("loading state from DB...");
        ReadTables read = readStateTables(ref, info, sessid);
        // Reading may throw, so cache and cell are touched only after it has returned. The old
        // scripts move to the outer map and outlive the lock.
        droppedScripts = data.luaCache.exchange({});
        data.stateRef = std::make_pair(key, std::move(read.maps));
        awaitsFill = read.awaitsFill;
    });
    return awaitsFill;
}

// An empty cell matches no key, so the next load reads the tables even if character, day and login
// are unchanged. That load also empties the script cache, which is left alone here.
void forgetLoadedState(const brimvane::RefType& ref) {
    brimvane::SessionDataType& data = *ref.sessiondata();
    std::lock_guard<std::mutex> lock(data.stateMutex);
    data.stateRef.reset();
}

void markStateDatabaseFilled(const brimvane::RefType& ref) {
    ref.sessiondata()->stateDbRunner(ref, [](brimvane::Database& db) { db.markFilled(); });
}

}  // namespace brimvane
