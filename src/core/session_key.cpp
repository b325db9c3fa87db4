// The session key: MD5 digests and the PHPSESSID cookie value.
#include "core/session_key.h"

#include <openssl/evp.h>

#include "core/failures.h"
#include "core/match_groups.h"

namespace brimvane {

std::string md5hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw InternalError("MD5 digest failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

namespace {
std::optional<std::string> sessidOf(const std::string& cookie) {
    auto matches = matchGroups("PHPSESSID=([0-9a-z]+)", cookie);
    if (matches.size() != 1) return std::nullopt;
    return md5hex(matches[0][0]);
}
}  // namespace

// A request asks for its session key many times, always for the same cookie:
// each thread keeps the last cookie's key.
std::optional<std::string> get_sessid(const std::optional<std::string>& cookie) {
    if (!cookie) return std::nullopt;
    struct LastKey {
        std::string cookie;
        std::optional<std::string> key;
        bool known = false;
    };
    thread_local LastKey last;
    if (!last.known || last.cookie != *cookie) {
        last.key = sessidOf(*cookie);
        last.cookie = *cookie;
        last.known = true;
    }
    return last.key;
}

}  // namespace brimvane
