// The program's version texts.
#include "core/version.h"

namespace brimvane {

const std::string version = "3.0-prerelease-8-beta";
const std::string versionTag = "brimvane/" + version;

}  // namespace brimvane
