// POSIX extended regular expressions over bytes.
#include "core/match_groups.h"

#include <regex.h>

#include <map>
#include <memory>

#include "core/failures.h"

namespace brimvane {

namespace {

struct CompiledRegex {
    regex_t re;
    explicit CompiledRegex(const std::string& pattern) {
        int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED);
        if (rc != 0) {
            char message[256];
            regerror(rc, &re, message, sizeof message);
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
    if (it == cache.end()) it = cache.emplace(pattern, std::make_unique<CompiledRegex>(pattern)).first;
    return it->second->re;
}

}  // namespace

std::vector<std::vector<std::string>> matchGroups(const std::string& pattern, std::string_view text) {
    const regex_t& re = compiledPattern(pattern);
    size_t groups = re.re_nsub;
    std::vector<regmatch_t> m(groups + 1);
    std::vector<std::vector<std::string>> matches;
    // The text need not end in NUL: REG_STARTEND bounds the search, and holds
    // NUL bytes as ordinary characters.
    std::string buffer(text);
    size_t pos = 0;
    while (pos <= buffer.size()) {
        m[0].rm_so = static_cast<regoff_t>(pos);
        m[0].rm_eo = static_cast<regoff_t>(buffer.size());
        int flags = REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0);
        if (regexec(&re, buffer.c_str(), groups + 1, m.data(), flags) != 0) break;
        std::vector<std::string> captured;
        for (size_t g = 1; g <= groups; ++g) {
            if (m[g].rm_so < 0) captured.emplace_back();
            else captured.push_back(buffer.substr(m[g].rm_so, m[g].rm_eo - m[g].rm_so));
        }
        matches.push_back(std::move(captured));
        size_t end = static_cast<size_t>(m[0].rm_eo);
        pos = end > static_cast<size_t>(m[0].rm_so) ? end : end + 1;
    }
    return matches;
}

}  // namespace brimvane
