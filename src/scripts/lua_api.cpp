// The functions offered at each run level, and the bodies of the small ones.
#include "scripts/lua_api.h"

#include <initializer_list>
#include <stdexcept>

#include "core/failures.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "game/api.h"
#include "game/player_info.h"
#include "game/state.h"
#include "game/state_chat_files.h"
#include "gamedata/data_files.h"
#include "scripts/bound_context.h"
#include "scripts/data_getters.h"

#include "scripts/href.h"
#include "scripts/page_requests.h"
#include "scripts/raw_functions.h"
#include "scripts/state_access.h"
#include "scripts/table_string.h"

namespace brimvane {

namespace {

using lua::registerHostFunction;

// ---- bodies of the functions specified here ---------------------------------

std::string readRecipes(const brimvane::RefType& ref) {
    // The body runs inside logLuaLine, so a throw for a missing file leaves through it and the
    // call gets no line in the Lua log; the script sees the error instead. The file is read afresh
    // on each call.
    return logLuaLine(ref, "get_recipes", [] {
        std::optional<std::string> text = brimvane::readFileBytes(kRecipesCacheFile);
        if (!text) throw std::runtime_error("Cannot read the file " + kRecipesCacheFile);
        // The dereferenced optional is not a plain local, so without the move the whole file text
        // would be copied on return.
        return std::move(*text);
    });
}

// brimvane_log_time_interval(label, f): f's results, timed as "lua:" + label.
int32_t logTimeIntervalForScript(lua_State* L, const BoundContext& bound) {
    // The count is checked first because the code below takes index 1 as the label and expects the
    // function above it.
    if (lua::getTop(L) < 2)
        throw brimvane::UserError("brimvane_log_time_interval needs a label and a function");
    std::string label = lua::toString(L, 1);
    // With the label gone, a two-argument call leaves just the function on the stack, which is
    // what a protected call with 0 arguments needs.
    lua::remove(L, 1);
    // The protected call turns a Lua error into a status, so control returns normally through
    // logTimeInterval and a failing function is timed too.
    int status = logTimeInterval(bound.ref(), "lua:" + label,
                                 [&] { return lua::pcall(L, 0, lua::multret, 0); });
    // The error value is on top after a failure. It is rethrown as a runtime_error, not a
    // UserError, so error('inner', 0) reaches the script as plain "inner" without the "user error
    // (...)" wrapping.
    if (status != 0) throw std::runtime_error(lua::toString(L, -1));
    // The call replaced the function with its results, so the stack height is the result count: a
    // function returning 1, 2 leaves a height of 2.
    return lua::getTop(L);
}

// The name is looked up on each call, so the file follows the character of the context. Both chat
// functions go through here and therefore agree on the file.
std::string chatStateFile(const brimvane::RefType& ref) {
    return chatStateFileName(brimvane::getApiInfo(ref).name.value());
}

// An unknown name gives an empty string, which a script cannot tell from a stored empty value.
std::string getChatState(const brimvane::RefType& ref, const std::string& name) {
    ChatStateMap map = readMapFromFile(chatStateFile(ref));
    auto found = map.find(name);
    return found == map.end() ? std::string() : found->second;
}

// The edit is handed over as a callback so that reading, changing and writing stay one operation.
// A separate read and write here could drop an entry that another chat run stored in between. An
// empty value is kept as an entry.
void setChatState(const brimvane::RefType& ref, const std::string& name, const std::string& value) {
    updateMapInFile(chatStateFile(ref), [&](ChatStateMap& map) { map[name] = value; });
}

// The result is text in both cases; a script must compare with the string "-1" to detect an
// unknown player.
std::string playerIdText(const brimvane::RefType& ref, const std::string& playerName) {
    std::optional<int64_t> id = brimvane::lookupPlayerId(playerName, ref);
    return id ? brimvane::showInt(*id) : "-1";
}

// ---- the table of offered functions -------------------------------------------

constexpr unsigned bit(RunLevel level) { return 1u << static_cast<unsigned>(level); }
// Each level is one bit: Intercept 1, Process 2, Automate 4, Printer 8, Whenever 16, together 31.
// A level added to the enum must be added here too, or it misses the common functions of the
// table.
constexpr unsigned kEveryLevel = bit(RunLevel::Intercept) | bit(RunLevel::Process) | bit(RunLevel::Automate) |
                                 bit(RunLevel::Printer) | bit(RunLevel::Whenever);
constexpr unsigned kPageFetchLevels = bit(RunLevel::Intercept) | bit(RunLevel::Automate);
// 5 | 2 | 8 = 15, which is each level except Whenever.
constexpr unsigned kItemInfoLevels = kPageFetchLevels | bit(RunLevel::Process) | bit(RunLevel::Printer);
constexpr unsigned kStateReadLevels = kItemInfoLevels;
// 5 | 2 = 7: Printer may read state but gets no set_state.
constexpr unsigned kStateWriteLevels = kPageFetchLevels | bit(RunLevel::Process);
constexpr unsigned kFightResetLevels = bit(RunLevel::Process) | bit(RunLevel::Printer);
constexpr unsigned kChatLevels = bit(RunLevel::Whenever);

using Installer = void (*)(lua_State*, const BoundContext&, const char* name);

// The installer is a plain function pointer, so an entry cannot capture anything; the context
// arrives as an argument at installation.
struct OfferedFunction {
    const char* name;
    unsigned levels;
    Installer install;
};

// Body is a template argument, not a parameter, so raw<Body> has exactly the Installer signature.
// The closure copies bound, because the reference it came from ends with registerLuaApi.
template <int32_t (*Body)(lua_State*, const BoundContext&)>
void raw(lua_State* L, const BoundContext& bound, const char* name) {
    registerRawFunction(L, name, [bound](lua_State* C) { return Body(C, bound); });
}

const OfferedFunction kOfferedFunctions[] = {
    {"get_current_brimvane_version", kEveryLevel,
     [](lua_State* L, const BoundContext&, const char* name) {
         registerHostFunction(L, name, [] { return getCurrentVersion(); });
     }},
    {"get_latest_brimvane_version", kEveryLevel,
     [](lua_State* L, const BoundContext&, const char* name) {
         registerHostFunction(L, name, [] { return getLatestVersion(); });
     }},
    {"brimvane_log_time_interval", kEveryLevel, raw<logTimeIntervalForScript>},
    {"can_read_state", kEveryLevel,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         // The answer is a string, and "no" counts as true in a Lua condition, so scripts have to
         // compare it with "yes".
         registerHostFunction(L, name, [bound] { return std::string(brimvane::canReadState(bound.ref()) ? "yes" : "no"); });
     }},
    {"get_recipes", kEveryLevel,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound] { return readRecipes(bound.ref()); });
     }},
    {"get_raw_charpane_text", kEveryLevel,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound] { return brimvane::getCharpaneText(bound.ref()); });
     }},
    {"submit_page", kPageFetchLevels, raw<submitPage>},
    {"async_submit_page", kPageFetchLevels, raw<asyncSubmitPage>},
    {"get_api_itemid_info", kItemInfoLevels, raw<getApiItemidInfo>},
    {"get_state", kStateReadLevels,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound](std::string set, std::string key) {
             return luaGetState(bound.ref(), set, key);
         });
     }},
    {"set_state", kStateWriteLevels,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound](std::string set, std::string key, std::string value) {
             luaSetState(bound.ref(), set, key, value);
         });
     }},
    {"reset_fight_state", kFightResetLevels,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound] { uglyhack_resetFightState(bound.ref()); });
     }},
    {"get_chat_state", kChatLevels,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound](std::string key) { return getChatState(bound.ref(), key); });
     }},
    {"set_chat_state", kChatLevels,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound](std::string key, std::string value) {
             setChatState(bound.ref(), key, value);
         });
     }},
    {"get_player_id", kChatLevels,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound](std::string player) { return playerIdText(bound.ref(), player); });
     }},
    {"get_character_name", kChatLevels,
     [](lua_State* L, const BoundContext& bound, const char* name) {
         registerHostFunction(L, name, [bound] { return brimvane::getApiInfo(bound.ref()).name.value(); });
     }},
};

}  // namespace

// There is no default case, which lets a compiler warn when a new enumerator has no name here.
std::string runLevelName(RunLevel level) {
    switch (level) {
        case RunLevel::Intercept: return "intercept";
        case RunLevel::Process: return "process";
        case RunLevel::Automate: return "automate";
        case RunLevel::Printer: return "printer";
        case RunLevel::Whenever: return "whenever";
    }
    // Reached for a value cast from outside the enum: 7 would give "Invalid Lua run level: 7".
    throw brimvane::InternalError("Invalid Lua run level: " + std::to_string(static_cast<int>(level)));
}

void registerLuaApi(const brimvane::RefType& ref, RunLevel level, lua_State* L) {
    BoundContext bound(ref);
    registerMakeHref(L);
    registerDataGetters(L, ref);
    registerParseTableString(L);
    // For Printer the bit is 8: get_state has mask 15 and is installed, set_state has mask 7 and
    // is skipped. A skipped name is simply not set as a global here.
    for (const OfferedFunction& offered : kOfferedFunctions)
        if (offered.levels & bit(level)) offered.install(L, bound, offered.name);
}

}  // namespace brimvane
