// Helpers for the Lua binding's tests: run a chunk on a real interpreter and
// collect its results as texts, and count releases of host functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lua/modded.h"

namespace brimvane::lua::test_helpers {

struct ChunkOutcome {
    int status = 0;
    // Strings and numbers as their bytes; any other value as "<" + type name + ">".
    std::vector<std::string> values;
};

inline ChunkOutcome runChunk(lua_State* L, const std::string& code) {
    int base = getTop(L);
    ChunkOutcome outcome;
    outcome.status = loadString(L, code);
    if (outcome.status == 0) outcome.status = pcall(L, 0, multret, 0);
    for (int i = base + 1; i <= getTop(L); ++i)
        outcome.values.push_back(isString(L, i) ? toByteString(L, i)
                                                : "<" + typeName(luaType(L, i)) + ">");
    pop(L, getTop(L) - base);
    return outcome;
}

// The values of a chunk that must run without error.
inline std::vector<std::string> evaluate(lua_State* L, const std::string& code) {
    ChunkOutcome outcome = runChunk(L, code);
    if (outcome.status != 0)
        return {"<status " + std::to_string(outcome.status) + ">",
                outcome.values.empty() ? "" : outcome.values.back()};
    return outcome.values;
}

inline LuaState openedState() {
    LuaState state = newState();
    openLibs(state);
    return state;
}

// Counts its own destruction: captured by a host function, it shows when the
// function object is released.
class ReleaseToken {
public:
    explicit ReleaseToken(std::shared_ptr<int> releases) : releases_(std::move(releases)) {}
    ~ReleaseToken() { ++*releases_; }
    ReleaseToken(const ReleaseToken&) = delete;
    ReleaseToken& operator=(const ReleaseToken&) = delete;

private:
    std::shared_ptr<int> releases_;
};

}  // namespace brimvane::lua::test_helpers
