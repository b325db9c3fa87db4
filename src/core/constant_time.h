// Comparing secrets (the form password) without telling by the time taken
// where a guess first goes wrong.
#pragma once

#include <string_view>

namespace brimvane {

// Equality of two secrets in a time that does not depend on where they first
// differ (texts of different lengths are unequal at once).
bool constantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace brimvane
