// Byte classes as the C locale has them, for readers of texts that peers and
// files send. Pure functions; any thread.
#pragma once

namespace brimvane {

// '0' to '9' and nothing else, whatever the locale.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace brimvane
