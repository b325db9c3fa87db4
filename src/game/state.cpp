// State sets in memory and their statements on the state database.
#include "game/state.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/util.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

const char* const kSetNames[] = {"session", "character", "ascension", "day"};

void requireSetName(const std::string& set) {
    for (const char* known : kSetNames)
        if (set == known) return;
    throw qel::InternalError("Invalid state table type: " + set);
}

std::string decimalForTable(int64_t n, const char* what) {
    // The number goes unquoted into SQL, where a minus sign would break the table name: 12 gives
    // "12", -1 throws.
    if (n < 0) throw qel::InternalError(std::string("Negative ") + what + " in a state table name: " + qel::showInt(n));
    return qel::showInt(n);
}

// One change of one name: worked out (table included) before the lock, then
// queued and applied under it.
void changeState(const qel::RefType& ref, const std::string& set, const std::string& name,
                 const std::optional<std::string>& value) {
    qel::SessionDataType& data = qel::getStateRef(ref);
    requireSetName(set);
    // May ask for the status and fail; at this point neither memory nor the database has been
    // changed.
    std::string table = stateTableName(ref, set);
    {
        std::lock_guard<std::mutex> lock(data.stateMutex);
        // Checked before queueing, so a session with no loaded state throws without leaving a
        // database action behind.
        auto& state = loadedState(data);
        // Captures copies because the action may run after this call has returned.
        data.stateDbRunner(ref, [table, name, value](qel::Database& db) {
            // Day and session tables change name as play goes on, so the table may not exist yet;
            // creating it first makes each action complete in itself.
            qel::dbExec(db, createStateTableSql(table), {});
            if (value) qel::dbExec(db, writeStateSql(table), {name, *value});
            else qel::dbExec(db, removeStateSql(table), {name});
        });
        qel::StateSet& target = stateSetOf(state.second, set);
        if (value) target[name] = *value;
        else target.erase(name);
    }
    // Called once the block has released stateMutex; its marker is queued after the change it
    // belongs to.
    markStateChange(ref);
}

}  // namespace

// The reference points into the session's cell, so stateMutex must stay held for as long as it is
// used.
std::pair<qel::StateKey, qel::StateMaps>& loadedState(qel::SessionDataType& data) {
    if (!data.stateRef) throw qel::InternalError("No state loaded for this game session");
    return *data.stateRef;
}

std::string createStateTableSql(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

// Relies on the table's primary key on name: writing one name twice leaves one row with the second
// value.
std::string writeStateSql(const std::string& table) {
    return "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);";
}

std::string removeStateSql(const std::string& table) { return "DELETE FROM " + table + " WHERE name = ?;"; }

qel::StateSet& stateSetOf(qel::StateMaps& maps, const std::string& set) {
    if (set == "session") return maps.session;
    if (set == "character") return maps.character;
    if (set == "ascension") return maps.ascension;
    if (set == "day") return maps.day;
    throw qel::InternalError("Invalid state table type: " + set);
}

const qel::StateSet& stateSetOf(const qel::StateMaps& maps, const std::string& set) {
    // The cast serves to share the lookup: the other overload picks a member and writes nothing,
    // and the result is const again.
    return stateSetOf(const_cast<qel::StateMaps&>(maps), set);
}

// With ascension 12, day 3 and sessid S the names are "ascension_12", "character", "day_12_3" and
// "session_12_3_S". A new day therefore leads to new day and session tables, while the character
// table stays.
std::string stateTableNameFrom(const qel::ApiInfo& info, const std::optional<std::string>& sessid,
                               const std::string& set) {
    if (set == "ascension") return "ascension_" + decimalForTable(info.ascension, "ascension");
    if (set == "character") return "character";
    if (set == "day")
        return "day_" + decimalForTable(info.ascension, "ascension") + "_" + decimalForTable(info.daysthisrun, "day");
    if (set == "session") {
        if (!sessid) throw qel::InternalError("No PHPSESSID session id in the cookie for the session state table");
        return "session_" + decimalForTable(info.ascension, "ascension") + "_" +
               decimalForTable(info.daysthisrun, "day") + "_" + *sessid;
    }
    throw qel::InternalError("Invalid state table type: " + set);
}

std::string stateTableNameFrom(const qel::StateKey& key, const std::string& set) {
    qel::ApiInfo info;
    info.ascension = qel::ApiNumber::ok(key.ascension);
    info.daysthisrun = qel::ApiNumber::ok(key.daysThisRun);
    return stateTableNameFrom(info, key.sessid, set);
}

std::string stateTableName(const qel::RefType& ref, const std::string& set) {
    return stateTableNameFrom(qel::getApiInfo(ref), qel::get_sessid(ref.connection().cookie), set);
}

std::optional<std::string> getState(const qel::RefType& ref, const std::string& set, const std::string& name) {
    qel::SessionDataType& data = qel::getStateRef(ref);
    requireSetName(set);
    std::lock_guard<std::mutex> lock(data.stateMutex);
    const qel::StateSet& values = stateSetOf(loadedState(data).second, set);
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    // The value is copied out while the lock is still held; a reference could be changed by a
    // later setState.
    return found->second;
}

qel::StateMaps stateSnapshot(const qel::RefType& ref) {
    qel::SessionDataType& data = qel::getStateRef(ref);
    std::lock_guard<std::mutex> lock(data.stateMutex);
    return loadedState(data).second;
}

void setState(const qel::RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
    changeState(ref, set, name, value);
}

void unsetState(const qel::RefType& ref, const std::string& set, const std::string& name) {
    changeState(ref, set, name, std::nullopt);
}

void markStateChange(const qel::RefType& ref) {
    // Read now rather than inside the action, so the marker holds the turn count at the change,
    // not at the time of writing.
    std::string turns = qel::showInt(qel::getApiInfo(ref).turnsplayed);
    std::string table = stateTableName(ref, "character");
    ref.sessiondata()->stateDbRunner(ref, [table, turns](qel::Database& db) {
        qel::dbExec(db, createStateTableSql(table), {});
        qel::dbExec(db, writeStateSql(table), {std::string(kStateChangeMarker), turns});
    });
}

void uglyhack_resetFightState(const qel::RefType& ref) {
    qel::SessionDataType& data = qel::getStateRef(ref);
    // Names are gathered under the lock and removed after it: unsetState locks the same
    // non-recursive mutex, and erasing inside the loop would invalidate its iterator.
    std::vector<std::string> fightNames;
    {
        std::lock_guard<std::mutex> lock(data.stateMutex);
        for (const auto& [name, value] : loadedState(data).second.day)
            if (name.rfind(kFightPrefix, 0) == 0) fightNames.push_back(name);
    }
    // Each removal queues a delete and a marker write, so three fight names make six database
    // actions.
    for (const auto& name : fightNames) unsetState(ref, "day", name);
}

}  // namespace brimvane
