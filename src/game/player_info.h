// Two small questions to the game server for scripts: a player's id by name
// (through the chat command "/whois") and the raw character pane.
// Both run on the caller's thread over the session's channel and leave the
// cached status alone; fetch failures (ConnectionException) reach the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/request_context.h"

namespace brimvane {

// The id in the one player link of the "/whois" answer; nothing when the
// answer holds no such link or more than one.
std::optional<int64_t> lookupPlayerId(const std::string& playerName, const RefType& ref);

// The text of "/charpane.php".
std::string getCharpaneText(const RefType& ref);

}  // namespace brimvane
