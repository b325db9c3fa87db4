// The eight data getters of the script API.
#include "scripts/data_getters.h"

#include <cstdint>
#include <map>

#include "core/logging.h"
#include "game/api.h"
#include "gamedata/data_files.h"
#include "scripts/bound_context.h"
#include "scripts/data_file_reader.h"
#include "scripts/item_database.h"
#include "scripts/raw_functions.h"
#include "scripts/script_values.h"

namespace brimvane {

namespace {

using Getter = int32_t (*)(lua_State*, const brimvane::RefType&);

// Goes through lua_Number; where that is a double, whole numbers are exact up to 2^53.
void pushWholeNumber(lua_State* L, int64_t n) { lua_pushnumber(L, static_cast<lua_Number>(n)); }

// The file is read anew on every call, and parsed in full before the table is started. Records
// keep their file order from index 1, and an empty record still takes its place as an empty table.
int32_t faxbotMonsterList(lua_State* L, const brimvane::RefType&) {
    auto monsters = readDataFile<std::vector<DataRecord>>(kFaxbotMonstersCacheFile);
    ensureStack(L, 2);
    lua_createtable(L, static_cast<int>(monsters.size()), 0);
    int i = 0;
    for (const DataRecord& monster : monsters) {
        pushStringMap(L, monster);
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

// {label = group name, items = {[item number] = true, ...}}
void pushPulverizeGroup(lua_State* L, const PulverizeGroup& group) {
    ensureStack(L, 4);
    lua_createtable(L, 0, 2);
    lua::pushString(L, "label");
    lua::pushString(L, group.first);
    lua_rawset(L, -3);
    lua::pushString(L, "items");
    lua_createtable(L, 0, static_cast<int>(group.second.size()));
    // Turns the list into a set, so a number listed twice gives one key: [1,20,1] becomes
    // {[1]=true, [20]=true}.
    for (int64_t item : group.second) {
        pushWholeNumber(L, item);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
    }
    // The finished set is on top with its "items" key below it, so the group table is again at -3.
    lua_rawset(L, -3);
}

int32_t pulverizeGroups(lua_State* L, const brimvane::RefType&) {
    auto groups = readDataFile<std::vector<PulverizeGroup>>(kPulverizeGroupsCacheFile);
    ensureStack(L, 2);
    lua_createtable(L, static_cast<int>(groups.size()), 0);
    int i = 0;
    for (const PulverizeGroup& group : groups) {
        pushPulverizeGroup(L, group);
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

// Choice number -> spoiler texts; a later record of one choice replaces the earlier.
std::map<int64_t, std::vector<std::string>> choiceSpoilers(const std::vector<DataRecord>& records) {
    // Both fields are text that is parsed a second time: "spoilers" holds a list written out
    // inside a string. One record with a missing or unreadable field fails the whole call, so a
    // script never gets a partial table.
    std::map<int64_t, std::vector<std::string>> spoilers;
    for (const DataRecord& record : records) {
        auto number = recordField(record, "choice number");
        auto texts = recordField(record, "spoilers");
        auto choice = number ? brimvane::read_as<int64_t>(*number) : std::nullopt;
        auto list = texts ? brimvane::read_as<std::vector<std::string>>(*texts) : std::nullopt;
        if (!choice || !list) throw brimvane::InternalError("Invalid choice spoiler, id: " + brimvane::showValue(record));
        // Plain insert would keep the first record of a choice. With records 5 -> [a,b], 7 -> [],
        // 5 -> [c], the result is 5 -> [c], 7 -> [].
        spoilers.insert_or_assign(*choice, std::move(*list));
    }
    return spoilers;
}

// Keys are the choice numbers themselves, not positions, so the table may have gaps and scripts
// should look choices up by number.
int32_t fallbackChoiceSpoilers(lua_State* L, const brimvane::RefType&) {
    auto spoilers = choiceSpoilers(readDataFile<std::vector<DataRecord>>(kChoiceSpoilersCacheFile));
    ensureStack(L, 3);
    lua_createtable(L, 0, static_cast<int>(spoilers.size()));
    for (const auto& [choice, texts] : spoilers) {
        pushWholeNumber(L, choice);
        pushStringList(L, texts);
        lua_rawset(L, -3);
    }
    return 1;
}

int32_t semirareEncounters(lua_State* L, const brimvane::RefType&) {
    pushStringList(L, readDataFile<std::vector<std::string>>(kSemiraresCacheFile));
    return 1;
}

// Returns the count of Lua results: zero for a null item, which a script can tell from one nil
// through select('#', ...).
int32_t pushItem(lua_State* L, const DataRecord* item) {
    if (item == nullptr) return 0;
    pushStringMap(L, *item);
    return 1;
}

// An argument that does not read as text ends the call before the database is loaded, so it gives
// no value even when the items file is unreadable.
int32_t itemDataByName(lua_State* L, const brimvane::RefType& ref) {
    auto name = lua::peek<std::string>(L, 1);
    if (!name) return 0;
    // The lookup gives a pointer to a record, and whatever loadItemDatabase returned lives until
    // the end of this full expression. Keep the push inside it, or the pointer may outlive its
    // database.
    return pushItem(L, loadItemDatabase(ref)->byName(*name));
}

int32_t itemDataById(lua_State* L, const brimvane::RefType& ref) {
    auto id = lua::peek<int64_t>(L, 1);
    if (!id) return 0;
    return pushItem(L, loadItemDatabase(ref)->byId(*id));
}

int32_t statusInfo(lua_State* L, const brimvane::RefType& ref) {
    pushJsonValue(L, brimvane::getCharStatusObj(ref));
    return 1;
}

int32_t inventoryCounts(lua_State* L, const brimvane::RefType& ref) {
    auto counts = brimvane::getInventoryCounts(ref);
    ensureStack(L, 3);
    lua_createtable(L, 0, static_cast<int>(counts.size()));
    for (const auto& [item, count] : counts) {
        pushWholeNumber(L, item);
        pushWholeNumber(L, count);
        lua_rawset(L, -3);
    }
    return 1;
}

// The closure keeps its own copies of the bound context and name, since the arguments are gone
// when a script calls it. ref() takes hold of the session for the length of one call and throws if
// it has ended, before any timing starts. The getter works on S, the state of the call, which in a
// coroutine is not the L used to register.
void registerTimed(lua_State* L, const BoundContext& bound, const std::string& name, Getter getter) {
    registerRawFunction(L, name, [bound, name, getter](lua_State* S) {
        brimvane::RefType ref = bound.ref();
        return logLuaLine(ref, name, [&] { return getter(S, ref); });
    });
}

}  // namespace

void registerDataGetters(lua_State* L, const brimvane::RefType& ref) {
    // Each name serves as the Lua global and as the name in the log, so changing one here changes
    // both.
    const std::pair<const char*, Getter> getters[] = {
        {"get_semirare_encounters", semirareEncounters},
        {"get_inventory_counts", inventoryCounts},
        {"get_status_info", statusInfo},
        {"get_item_data_by_id", itemDataById},
        {"get_item_data_by_name", itemDataByName},
        {"get_fallback_choicespoilers", fallbackChoiceSpoilers},
        {"get_pulverize_groups", pulverizeGroups},
        {"get_faxbot_monsterlist", faxbotMonsterList},
    };
    BoundContext bound(ref);
    for (const auto& [name, getter] : getters) registerTimed(L, bound, name, getter);
}

}  // namespace brimvane
