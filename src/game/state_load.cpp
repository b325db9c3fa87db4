// Reloading the state cell from the state database when the key changed.
#include "game/state_load.h"

#include <mutex>
#include <utility>

#include "core/console.h"
#include "core/database.h"
#include "core/logging.h"
#include "core/util.h"
#include "game/state.h"

namespace brimvane {

namespace {

qel::StateKey keyFrom(const qel::ApiInfo& info, const std::optional<std::string>& sessid) {
    return qel::StateKey{info.name, info.ascension, info.daysthisrun, sessid};
}

qel::StateSet loadTable(qel::Database& db, const std::string& table) {
    (void)qel::dbQuery(db, createStateTableSql(table), {});
    qel::StateSet set;
    for (const qel::DbRow& row : qel::dbQuery(db, "SELECT name, value FROM " + table + ";", {})) {
        if (row.size() != 2 || !row[0] || !row[1]) throw qel::InternalError("Error loading state from database");
        set[*row[0]] = *row[1];
    }
    return set;
}

// The in-memory entries of a freshly started login session; never stored.
qel::StateSet freshSessionSet(const qel::ApiInfo& info) {
    consoleLine("DB:Retrieving session data...");
    consoleLine("DB:retrieved name=" + info.name);
    return {{"character", info.name},
            {"pwd", info.pwd},
            {"ascension number", qel::showInt(info.ascension)},
            {"day", qel::showInt(info.daysthisrun)}};
}

// Reads the four tables on the writer thread; the outcome goes to the cell.
qel::StateMaps readStateTables(const qel::RefType& ref, const qel::ApiInfo& info,
                               const std::optional<std::string>& sessid) {
    std::string sessionTable = stateTableNameFrom(info, sessid, "session");
    std::string characterTable = stateTableNameFrom(info, sessid, "character");
    std::string ascensionTable = stateTableNameFrom(info, sessid, "ascension");
    std::string dayTable = stateTableNameFrom(info, sessid, "day");
    auto cell = qel::newResultCell<qel::StateMaps>();
    ref.sessiondata()->stateDbRunner(ref, [=](qel::Database& db) {
        cell->fillFrom([&] {
            qel::StateMaps maps;
            maps.session = loadTable(db, sessionTable);
            if (!maps.session.count("character")) maps.session = freshSessionSet(info);
            maps.character = loadTable(db, characterTable);
            maps.ascension = loadTable(db, ascensionTable);
            maps.day = loadTable(db, dayTable);
            return maps;
        });
    });
    return cell->wait();
}

}  // namespace

qel::StateKey stateKey(const qel::RefType& ref) {
    return keyFrom(qel::getApiInfo(ref), qel::get_sessid(ref.connection().cookie));
}

void loadStateFromDb(const qel::RefType& ref) {
    // Key and tables come from one reading of the status, so they always agree.
    qel::ApiInfo info = qel::getApiInfo(ref);
    std::optional<std::string> sessid = qel::get_sessid(ref.connection().cookie);
    qel::StateKey key = keyFrom(info, sessid);
    qel::SessionDataType& data = *ref.sessiondata();

    // Declared before the lock: dropped script instances are released after it.
    std::map<qel::LuaCacheKey, std::shared_ptr<qel::CachedScript>> droppedScripts;
    std::lock_guard<std::mutex> lock(data.stateMutex);
    if (data.stateRef && data.stateRef->first == key) return;
    logTimeInterval(ref, "read state from db", [&] {
        consoleLine("loading state from DB...");
        qel::StateMaps maps = readStateTables(ref, info, sessid);
        droppedScripts = data.luaCache.exchange({});
        data.stateRef = std::make_pair(key, std::move(maps));
    });
}

}  // namespace brimvane
