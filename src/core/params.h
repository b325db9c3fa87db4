// Name/value pairs in their order: form fields, query fields and header pairs.
// Plain values; no functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvane {

using Params = std::vector<std::pair<std::string, std::string>>;  // name/value pairs in order
using OptParams = std::optional<Params>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace brimvane
