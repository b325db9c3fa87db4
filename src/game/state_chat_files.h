// The chat-state files: one printed name/value map per file in the state
// directory, read and written by chat scripts. Every operation on one file
// name holds that file's lock, so concurrent updates of one file lose nothing.
// Safe on any thread. Unsafe file names and unreadable content are
// InternalError; file-system failures reach the caller unchanged.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace brimvane {

using ChatStateMap = std::map<std::string, std::string>;

// "chat-" + the character name + ".state"; refuses names unsafe in a file name.
std::string chatStateFileName(const std::string& characterName);

// The map in the file; a missing file gives the empty map (after the console
// line "State file <name> does not already exist.").
ChatStateMap readMapFromFile(const std::string& fileName);
// Replaces the file's content with the map.
void writeMapToFile(const std::string& fileName, const ChatStateMap& map);
// Read, change and write back under the file's lock; gives the written map.
ChatStateMap updateMapInFile(const std::string& fileName, const std::function<void(ChatStateMap&)>& change);

}  // namespace brimvane
