// The process environment, read where a setting is needed.
#pragma once

#include <optional>
#include <string>

namespace brimvane {

std::optional<std::string> lookupEnv(const std::string& name);

}  // namespace brimvane
