// POSIX extended regular expressions over bytes, as the game's pages are read:
// leftmost-longest, byte-wise in the C locale. Safe on any thread (compiled
// patterns are kept per thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimvane {

// Every non-overlapping match of the POSIX extended pattern (leftmost-longest,
// byte-wise, a line end is ordinary), each as its groups 1..n; a group that
// took no part gives "". A pattern that does not compile is an InternalError.
std::vector<std::vector<std::string>> matchGroups(const std::string& pattern, std::string_view text);

}  // namespace brimvane
