// The process environment.
#include "core/environment.h"

#include <cstdlib>

namespace brimvane {

std::optional<std::string> lookupEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace brimvane
