// The program's version texts, as the game server and the data mirror see them.
#pragma once

#include <string>

namespace brimvane {

extern const std::string version;     // "3.0-prerelease-8-beta"
extern const std::string versionTag;  // "brimvane/" + version

}  // namespace brimvane
