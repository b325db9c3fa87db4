// The state store: the four state sets of a game session ("session",
// "character", "ascension", "day"), held in the session's state cell and
// mirrored name by name in the character's state database, one table per set
// and period. Reads come from memory; every change is made in memory and
// queued on the state database's writer without waiting.
// Threads: the state cell has one lock (SessionDataType::stateMutex). A change
// queues its database action under that lock, so the database sees changes in
// the order memory did; readers copy under it. Database actions must never
// take the state lock (a reload waits for the writer while holding it).
// Failures: InternalError (invalid state, no loaded state, unknown set name,
// no session id) before anything changes; status failures unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/request_context.h"
#include "game/api.h"

namespace brimvane {

inline constexpr const char* kStateChangeMarker = "turnsplayed last state change";
inline constexpr const char* kFightPrefix = "fight.";

std::optional<std::string> getState(const brimvane::RefType& ref, const std::string& set, const std::string& name);
void setState(const brimvane::RefType& ref, const std::string& set, const std::string& name, const std::string& value);
void unsetState(const brimvane::RefType& ref, const std::string& set, const std::string& name);
// Removes every "day" value whose name begins with "fight.", one by one.
void uglyhack_resetFightState(const brimvane::RefType& ref);
// Writes the marker of the last change (the status's turnsplayed) into the
// "character" table; database only.
void markStateChange(const brimvane::RefType& ref);

// The loaded state of the session; call with stateMutex held. InternalError
// when nothing was loaded yet.
std::pair<brimvane::StateKey, brimvane::StateMaps>& loadedState(brimvane::SessionDataType& data);

// A copy of the loaded sets (fails as getState does when none is loaded).
brimvane::StateMaps stateSnapshot(const brimvane::RefType& ref);

// "character", "ascension_A", "day_A_D" or "session_A_D_S" from the current
// status and the context's cookie.
std::string stateTableName(const brimvane::RefType& ref, const std::string& set);
// The same from given facts; only fixed names, decimal numbers and the
// 32-hex session key ever make up a table name.
std::string stateTableNameFrom(const brimvane::ApiInfo& info, const std::optional<std::string>& sessid,
                               const std::string& set);
// The same for the state a key names (the tables a loaded state came from).
std::string stateTableNameFrom(const brimvane::StateKey& key, const std::string& set);

// The set of that name; InternalError "Invalid state table type: " + set otherwise.
brimvane::StateSet& stateSetOf(brimvane::StateMaps& maps, const std::string& set);
const brimvane::StateSet& stateSetOf(const brimvane::StateMaps& maps, const std::string& set);

// The statements on one state table (values are bound, never inserted).
std::string createStateTableSql(const std::string& table);
std::string writeStateSql(const std::string& table);   // binds (name, value)
std::string removeStateSql(const std::string& table);  // binds (name)

}  // namespace brimvane
