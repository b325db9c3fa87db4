// Comparing secrets in constant time.
#include "core/constant_time.h"

#include <openssl/crypto.h>

namespace brimvane {

bool constantTimeEquals(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    return given.empty() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace brimvane
