// State sets in memory and their statements on the state database.
#include "game/state.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/failures.h"
#include "core/request_context.h"
#include "core/session_key.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

const char* const kSetNames[] = {"session", "character", "ascension", "day"};

void requireSetName(const std::string& set) {
    for (const char* known : kSetNames)
        if (set == known) return;
    throw brimvane::InternalError("Invalid state table type: " + set);
}

std::string decimalForTable(int64_t n, const char* what) {
    if (n < 0) throw brimvane::InternalError(std::string("Negative ") + what + " in a state table name: " + brimvane::showInt(n));
    return brimvane::showInt(n);
}

// One change of one name: worked out (table included) before the lock, then
// queued and applied under it.
void changeState(const brimvane::RefType& ref, const std::string& set, const std::string& name,
                 const std::optional<std::string>& value) {
    brimvane::SessionDataType& data = brimvane::getStateRef(ref);
    requireSetName(set);
    std::string table = stateTableName(ref, set);
    {
        std::lock_guard<std::mutex> lock(data.stateMutex);
        auto& state = loadedState(data);
        data.stateDbRunner(ref, [table, name, value](brimvane::Database& db) {
            brimvane::dbExec(db, createStateTableSql(table), {});
            if (value) brimvane::dbExec(db, writeStateSql(table), {name, *value});
            else brimvane::dbExec(db, removeStateSql(table), {name});
        });
        brimvane::StateSet& target = stateSetOf(state.second, set);
        if (value) target[name] = *value;
        else target.erase(name);
    }
    markStateChange(ref);
}

}  // namespace

std::pair<brimvane::StateKey, brimvane::StateMaps>& loadedState(brimvane::SessionDataType& data) {
    if (!data.stateRef) throw brimvane::InternalError("No state loaded for this game session");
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

brimvane::StateSet& stateSetOf(brimvane::StateMaps& maps, const std::string& set) {
    if (set == "session") return maps.session;
    if (set == "character") return maps.character;
    if (set == "ascension") return maps.ascension;
    if (set == "day") return maps.day;
    throw brimvane::InternalError("Invalid state table type: " + set);
}

const brimvane::StateSet& stateSetOf(const brimvane::StateMaps& maps, const std::string& set) {
    return stateSetOf(const_cast<brimvane::StateMaps&>(maps), set);
}

std::string stateTableNameFrom(const brimvane::ApiInfo& info, const std::optional<std::string>& sessid,
                               const std::string& set) {
    if (set == "ascension") return "ascension_" + decimalForTable(info.ascension, "ascension");
    if (set == "character") return "character";
    if (set == "day")
        return "day_" + decimalForTable(info.ascension, "ascension") + "_" + decimalForTable(info.daysthisrun, "day");
    if (set == "session") {
        if (!sessid) throw brimvane::InternalError("No PHPSESSID session id in the cookie for the session state table");
        return "session_" + decimalForTable(info.ascension, "ascension") + "_" +
               decimalForTable(info.daysthisrun, "day") + "_" + *sessid;
    }
    throw brimvane::InternalError("Invalid state table type: " + set);
}

std::string stateTableNameFrom(const brimvane::StateKey& key, const std::string& set) {
    brimvane::ApiInfo info;
    info.ascension = brimvane::ApiNumber::ok(key.ascension);
    info.daysthisrun = brimvane::ApiNumber::ok(key.daysThisRun);
    return stateTableNameFrom(info, key.sessid, set);
}

std::string stateTableName(const brimvane::RefType& ref, const std::string& set) {
    return stateTableNameFrom(brimvane::getApiInfo(ref), brimvane::get_sessid(ref.connection().cookie), set);
}

std::optional<std::string> getState(const brimvane::RefType& ref, const std::string& set, const std::string& name) {
    brimvane::SessionDataType& data = brimvane::getStateRef(ref);
    requireSetName(set);
    std::lock_guard<std::mutex> lock(data.stateMutex);
    const brimvane::StateSet& values = stateSetOf(loadedState(data).second, set);
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

brimvane::StateMaps stateSnapshot(const brimvane::RefType& ref) {
    brimvane::SessionDataType& data = brimvane::getStateRef(ref);
    std::lock_guard<std::mutex> lock(data.stateMutex);
    return loadedState(data).second;
}

void setState(const brimvane::RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
    changeState(ref, set, name, value);
}

void unsetState(const brimvane::RefType& ref, const std::string& set, const std::string& name) {
    changeState(ref, set, name, std::nullopt);
}

void markStateChange(const brimvane::RefType& ref) {
    std::string turns = brimvane::showInt(brimvane::getApiInfo(ref).turnsplayed);
    std::string table = stateTableName(ref, "character");
    ref.sessiondata()->stateDbRunner(ref, [table, turns](brimvane::Database& db) {
        brimvane::dbExec(db, createStateTableSql(table), {});
        brimvane::dbExec(db, writeStateSql(table), {std::string(kStateChangeMarker), turns});
    });
}

void uglyhack_resetFightState(const brimvane::RefType& ref) {
    brimvane::SessionDataType& data = brimvane::getStateRef(ref);
    std::vector<std::string> fightNames;
    {
        std::lock_guard<std::mutex> lock(data.stateMutex);
        for (const auto& [name, value] : loadedState(data).second.day)
            if (name.rfind(kFightPrefix, 0) == 0) fightNames.push_back(name);
    }
    for (const auto& name : fightNames) unsetState(ref, "day", name);
}

}  // namespace brimvane
