// URIs as RFC 3986 defines them: parsing of absolute URIs and references,
// resolution of a reference against a base, and the printed text.
// Components keep their delimiters ("http:", "?query", "#fragment",
// ":port", "user@") so that printing gives back the parsed text.
// Values; safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brimvane {

struct UriAuthority {
    std::string userInfo;  // "" or "user:pass@"
    std::string regName;   // host name, IPv4 address or "[v6]" literal
    std::string port;      // "" or ":" followed by digits

    friend bool operator==(const UriAuthority&, const UriAuthority&) = default;
};

class Uri {
public:
    std::string scheme;  // "" for a relative reference, else e.g. "http:"
    std::optional<UriAuthority> authority;
    std::string path;
    std::string query;     // "" or "?" + query
    std::string fragment;  // "" or "#" + fragment

    // A URI with a scheme (a fragment is allowed).
    static std::optional<Uri> parseAbsolute(std::string_view text);
    // An absolute URI or a relative reference.
    static std::optional<Uri> parseReference(std::string_view text);

    bool isAbsolute() const { return !scheme.empty(); }
    // The reference resolved against an absolute base (RFC 3986, 5.2).
    Uri resolvedAgainst(const Uri& base) const;
    std::string text() const;
    // The port as a number when the authority names one.
    std::optional<int> portNumber() const;
    std::string host() const { return authority ? authority->regName : std::string(); }

    friend bool operator==(const Uri&, const Uri&) = default;
};

// Removes "." and ".." segments as RFC 3986 5.2.4 describes.
std::string removeDotSegments(std::string_view path);

// Parses a URI reference; a text that does not parse is a programming error
// (InternalError).
Uri mkuri(std::string_view text);

}  // namespace brimvane
