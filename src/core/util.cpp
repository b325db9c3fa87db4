// Shared helpers.
#include "core/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <regex.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "core/console.h"

namespace brimvane {

const std::string version = "3.0-prerelease-8-beta";
// Must stay below version: constants in one file are initialised in the order they are written,
// and this one is built from the other.
const std::string versionTag = "brimvane/" + version;

Uri mkuri(std::string_view text) {
    auto uri = Uri::parseReference(text);
    if (!uri) throw InternalError("mkuri: not a URI reference: " + brimvane::maskedReferenceText(text));
    return *uri;
}

// Returns 32 lower-case hex digits, two for each of the 16 digest bytes, high half first: the byte
// 0xAF becomes "af". The input may hold NUL bytes, since its length is passed along.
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

// Owns one compiled pattern. Copying is disabled because two copies would free the same regex_t
// twice.
struct CompiledRegex {
    regex_t re;
    explicit CompiledRegex(const std::string& pattern) {
        int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED);
        if (rc != 0) {
            char message[256];
            regerror(rc, &re, message, sizeof message);
            // A throwing constructor means the destructor does not run, so regfree is never called
            // on a pattern that failed to compile.
            throw InternalError("Invalid regular expression " + pattern + ": " + message);
        }
    }
    ~CompiledRegex() { regfree(&re); }
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;
};

// Compiled patterns are kept per thread, so no lock is needed to use them.
const regex_t& compiledPattern(const std::string& pattern) {
    thread_local std::map<std::string, std::unique_ptr<CompiledRegex>> cache;
    auto it = cache.find(pattern);
    // The pattern is compiled before the entry is added, so an invalid one leaves nothing in the
    // cache. Entries are never removed, which keeps the returned reference valid until the thread
    // ends.
    if (it == cache.end()) it = cache.emplace(pattern, std::make_unique<CompiledRegex>(pattern)).first;
    return it->second->re;
}

}  // namespace

// Returns one entry per match, from left to right, holding the groups but not the whole match. The
// pattern "([a-z])=([0-9])" on "a=1;b=2" gives {"a","1"} and {"b","2"}. A pattern without groups
// gives an empty entry per match, so the count is still usable.
std::vector<std::vector<std::string>> matchGroups(const std::string& pattern, std::string_view text) {
    const regex_t& re = compiledPattern(pattern);
    size_t groups = re.re_nsub;
    std::vector<regmatch_t> m(groups + 1);
    std::vector<std::vector<std::string>> matches;
    // The text need not end in NUL: REG_STARTEND bounds the search, and holds
    // NUL bytes as ordinary characters.
    std::string buffer(text);
    size_t pos = 0;
    // The end position itself is included, so that a pattern able to match nothing can still match
    // there.
    while (pos <= buffer.size()) {
        // regexec overwrites m[0] with the match it found, so the search bounds have to be set
        // again before each call.
        m[0].rm_so = static_cast<regoff_t>(pos);
        m[0].rm_eo = static_cast<regoff_t>(buffer.size());
        // After the first match the search no longer starts at the beginning of the text, and
        // REG_NOTBOL stops "^" from matching there.
        int flags = REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0);
        if (regexec(&re, buffer.c_str(), groups + 1, m.data(), flags) != 0) break;
        std::vector<std::string> captured;
        for (size_t g = 1; g <= groups; ++g) {
            // A group that took no part in the match has the offset -1 and is stored as "", so
            // group numbers keep their places.
            if (m[g].rm_so < 0) captured.emplace_back();
            else captured.push_back(buffer.substr(m[g].rm_so, m[g].rm_eo - m[g].rm_so));
        }
        matches.push_back(std::move(captured));
        size_t end = static_cast<size_t>(m[0].rm_eo);
        // An empty match must move on by one, or the same position would match forever. "x*" on
        // "ab" matches at 0, 1 and 2, and then pos is 3 and the loop ends.
        pos = end > static_cast<size_t>(m[0].rm_so) ? end : end + 1;
    }
    return matches;
}

namespace {
std::optional<std::string> sessidOf(const std::string& cookie) {
    auto matches = matchGroups("PHPSESSID=([0-9a-z]+)", cookie);
    // Exactly one session value is accepted; a cookie with none or with several gives no key.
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
        // The key is computed before the cookie is stored, so an exception in sessidOf leaves the
        // previous pair intact. A cookie without a key is remembered as well, as nullopt.
        last.key = sessidOf(*cookie);
        last.cookie = *cookie;
        last.known = true;
    }
    return last.key;
}

std::optional<std::string> lookupEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt and one set to nothing gives ""; baseDirectory treats both
    // as absent for its first two choices.
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string baseDirectory() {
    std::string base;
    if (auto dir = lookupEnv("BRIMVANE_DIRECTORY"); dir && !dir->empty()) {
        base = *dir;
    } else if (auto xdg = lookupEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        base = *xdg + "/brimvane";
    } else {
        base = lookupEnv("HOME").value_or("") + "/.local/share/brimvane";
    }
    // Callers append relative paths directly, so the result must end in a separator:
    // XDG_DATA_HOME=/d gives "/d/brimvane/".
    if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
    return base;
}

std::string dirPathFor(const std::string& kind) {
    static const std::map<std::string, std::string> kinds = {
        {"detailed log", "logs/detailed/"},
        {"log", "logs/"},
        {"sqlite3 log", "logs/raw/"},
        {"state", "state/"},
    };
    auto it = kinds.find(kind);
    if (it == kinds.end()) throw InternalError("Invalid directory path type: " + kind);
    std::string path = baseDirectory() + it->second;
    // Asking for a path also creates the directory with its parents. A directory that already
    // exists is not an error.
    std::filesystem::create_directories(path);  // throws filesystem_error on failure
    return path;
}

// The directory exists once this returns, but the file itself is neither created nor looked for.
std::string filePathFor(const std::string& kind, const std::string& fileName) {
    return dirPathFor(kind) + fileName;
}

std::string percentEncoded(std::string_view text, std::string_view kept, bool blankAsPlus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the cast a byte such as 0xE9 could be negative where char is signed, and the
        // shift below would index outside hex.
        auto b = static_cast<unsigned char>(c);
        bool asciiAlnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        if (asciiAlnum || kept.find(c) != std::string_view::npos) {
            // The kept characters are tested before the blank, so a blank listed there stays a
            // blank even with blankAsPlus.
            out += c;
        } else if (c == ' ' && blankAsPlus) {
            out += '+';
        } else {
            // A plus sign that is not in kept is escaped, so it cannot be confused with an encoded
            // blank: with blankAsPlus, "a b+c" becomes "a+b%2Bc", which formDecode turns back into
            // the same text.
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string formDecode(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, a plus sign. Decoded characters are not read again, so
            // "%252B" becomes "%2B" and no more.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            // A percent sign without two hex digits after it lands here and is kept as it is.
            out += c;
        }
    }
    return out;
}

// Keeps the order of the fields and any repeated names. Empty fields are skipped: "a=1&&b" gives
// ("a", "1") and ("b", "").
Params decodeFormFields(std::string_view text) {
    Params fields;
    if (text.empty()) return fields;
    size_t start = 0;
    while (true) {
        size_t end = text.find('&', start);
        std::string_view field = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!field.empty()) {
            size_t eq = field.find('=');
            // Splitting comes before decoding, so an escaped "&" or "=" stays data. The first "="
            // divides the field: "a=b=c" gives the value "b=c".
            if (eq == std::string_view::npos) fields.emplace_back(formDecode(field), "");
            else fields.emplace_back(formDecode(field.substr(0, eq)), formDecode(field.substr(eq + 1)));
        }
        if (end == std::string_view::npos) break;
        // After a trailing "&" start equals the text's size, which find and substr both accept;
        // the field is then empty and the loop ends.
        start = end + 1;
    }
    return fields;
}

OptParams uriParams(const Uri& uri) {
    // No query gives nullopt, while a bare "?" gives an empty list.
    if (uri.query.empty()) return std::nullopt;
    return decodeFormFields(std::string_view(uri.query).substr(1));
}

bool canReadState(const RefType& ref) { return ref.isStateValid(); }

// Returns its own argument, so the result must not outlive the string passed in. Two dots in a row
// are refused anywhere, even in "a..b".
const std::string& checkedFileNamePart(const std::string& name, std::string_view purpose) {
    bool bad = name.empty() || name.find("..") != std::string::npos;
    // Reading bytes as unsigned keeps those from 0x80 up from looking negative and being refused
    // as control characters.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c == ':' || c < 32 || c == 127) bad = true;
    if (bad) throw InternalError("Refusing unsafe " + std::string(purpose) + " in a file name: " + showText(name));
    return name;
}

std::optional<std::string> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty one gives "".
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::optional<std::string> lookupParam(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params)
        if (key == name) return value;
    return std::nullopt;
}

bool constantTimeEquals(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    // The sizes are equal here, as CRYPTO_memcmp needs, and its running time depends on the length
    // but not on where the bytes differ. Empty input is answered first because an empty view may
    // hold a null pointer.
    return given.empty() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace brimvane
