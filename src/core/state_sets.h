// The four state sets of a game session and the key that names which
// character, ascension, day and session they belong to. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace brimvane {

// The four state sets of a game session: name -> value, names compared byte
// by byte.
using StateSet = std::map<std::string, std::string>;
struct StateMaps {
    StateSet session;
    StateSet character;
    StateSet ascension;
    StateSet day;

    friend bool operator==(const StateMaps&, const StateMaps&) = default;
};

// Which state a session's state cell holds.
struct StateKey {
    std::string characterName;
    int64_t ascension = 0;
    int64_t daysThisRun = 0;
    std::optional<std::string> sessid;

    friend bool operator==(const StateKey&, const StateKey&) = default;
};

}  // namespace brimvane
