// Text made safe for the report and list pages: HTML escaping of texts that
// come from the game or the file system, and percent-encoding of link values.
// Pure functions; safe on any thread; never fail.
#pragma once

#include <string>
#include <string_view>

namespace brimvane {

// "&", "<", ">", a double and a single quote as character references; every
// other byte unchanged.
std::string htmlEscape(std::string_view text);

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX".
std::string percentEncode(std::string_view text);

}  // namespace brimvane
