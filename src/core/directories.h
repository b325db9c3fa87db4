// Where the program's files go: the base directory and its kinds of
// directories, and the check for a name from outside that becomes part of a
// file name. Safe on any thread. Failures are exceptions (InternalError for an
// unknown kind or an unsafe name, std::filesystem::filesystem_error when a
// directory cannot be made).
#pragma once

#include <string>
#include <string_view>

namespace brimvane {

// Directory kinds: "detailed log", "log", "sqlite3 log", "state".
// Creates the directory (and parents) and returns its path ending in "/".
std::string dirPathFor(const std::string& kind);
std::string filePathFor(const std::string& kind, const std::string& fileName);
// The base directory: BRIMVANE_DIRECTORY, else $XDG_DATA_HOME/brimvane, else
// $HOME/.local/share/brimvane; always ending in a separator. An empty
// BRIMVANE_DIRECTORY counts as unset (it must never mean the root directory).
std::string baseDirectory();

// Checks a name that becomes part of a file name (a character name, say):
// refuses "", "/", "\", ":", "..", NUL and other control characters with an
// InternalError naming the purpose. Returns the name unchanged.
const std::string& checkedFileNamePart(const std::string& name, std::string_view purpose);

}  // namespace brimvane
