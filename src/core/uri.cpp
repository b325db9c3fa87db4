// RFC 3986 parsing, resolution and printing.
#include "core/uri.h"

#include "core/ascii.h"
#include "core/console.h"
#include "core/failures.h"

namespace brimvane {

namespace {

// The ranges are spelled out, so the answer doesn't depend on the locale as std::isalpha would.
// Bytes from 0x80 up are not letters here, which makes raw UTF-8 fail validChars unless it is
// percent-encoded.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// True when every character is allowed by `extra` or is unreserved, a
// sub-delimiter or part of a well-formed percent escape.
template <class Extra>
bool validChars(std::string_view s, Extra extra) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // The length test must come first, as it keeps the two look-ahead reads inside the
            // text. For "%4", i is 0 and 0 + 2 >= 2, so the cut-off escape is refused; "%20"
            // passes because 2 < 3.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            // Together with the loop's own ++i this steps over the percent sign and both hex
            // digits.
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && !extra(c)) return false;
    }
    return true;
}

bool validPath(std::string_view s) {
    return validChars(s, [](char c) { return c == ':' || c == '@' || c == '/'; });
}
bool validQueryOrFragment(std::string_view s) {
    // A question mark is allowed here but not in a path, since the first one starts the query and
    // later ones are plain data.
    return validChars(s, [](char c) { return c == ':' || c == '@' || c == '/' || c == '?'; });
}

bool validScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

std::optional<UriAuthority> parseAuthority(std::string_view s) {
    UriAuthority a;
    // User info ends at the first "@". A second one stays in the host part, where no check allows
    // it, so "a@b@c" is refused.
    if (auto at = s.find('@'); at != std::string_view::npos) {
        std::string_view info = s.substr(0, at);
        if (!validChars(info, [](char c) { return c == ':'; })) return std::nullopt;
        a.userInfo = std::string(info) + "@";
        s.remove_prefix(at + 1);
    }
    std::string_view host, port;
    // A bracketed host is handled apart because its own colons would otherwise be taken for the
    // port separator.
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = s.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (!isHex(c) && c != ':' && c != '.' && !isUnreserved(c) && !isSubDelim(c)) return std::nullopt;
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest;
        }
    } else {
        // Splitting at the last colon leaves an earlier one in the host, where it is refused:
        // "a:80:80" gives the host "a:80" and fails.
        auto colon = s.rfind(':');
        host = colon == std::string_view::npos ? s : s.substr(0, colon);
        if (colon != std::string_view::npos) port = s.substr(colon);
        if (!validChars(host, [](char) { return false; })) return std::nullopt;
    }
    // Index 0 holds the colon, so the digits start at 1. A missing port and a lone ":" both pass
    // without a check.
    for (size_t i = 1; i < port.size(); ++i)
        if (!isDigit(port[i])) return std::nullopt;
    a.regName = std::string(host);
    a.port = std::string(port);
    return a;
}

// Splits a reference into its five parts (RFC 3986, appendix B) and checks
// each part's characters.
std::optional<Uri> parseParts(std::string_view text, bool schemeRequired) {
    Uri u;
    std::string_view rest = text;
    // The first delimiter decides. In "a/b:c" the slash comes before the colon, so there is no
    // scheme and the colon belongs to the path.
    auto schemeEnd = rest.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && rest[schemeEnd] == ':' && schemeEnd > 0 &&
        validScheme(rest.substr(0, schemeEnd))) {
        // Schemes are case-insensitive; the lower-case form is canonical, so
        // that "HTTPS:" is recognised wherever the code asks for "https:".
        u.scheme = std::string(rest.substr(0, schemeEnd + 1));
        for (char& c : u.scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        rest.remove_prefix(schemeEnd + 1);
    } else if (schemeRequired) {
        return std::nullopt;
    }
    // The fragment is cut off before the query because it may itself hold "?": in "#a?b" the
    // question mark is not the start of a query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (!validQueryOrFragment(rest.substr(hash + 1))) return std::nullopt;
        u.fragment = std::string(rest.substr(hash));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        if (!validQueryOrFragment(rest.substr(q + 1))) return std::nullopt;
        u.query = std::string(rest.substr(q));
        rest = rest.substr(0, q);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        // Without a slash the position is npos, and substr then takes the whole rest as the
        // authority, leaving an empty path.
        auto auth = parseAuthority(rest.substr(0, slash));
        if (!auth) return std::nullopt;
        u.authority = std::move(auth);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!validPath(rest)) return std::nullopt;
    // A relative path's first segment may not hold a colon (it would read as a scheme).
    if (u.scheme.empty() && !u.authority && !rest.empty() && rest[0] != '/') {
        auto firstSegment = rest.substr(0, rest.find('/'));
        if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
    }
    u.path = std::string(rest);
    return u;
}

// Replaces what follows the last slash of the base path: "/b/c/d;p" with "g" gives "/b/c/g". A
// base with a host but no path needs the added "/", or host and path would run together. Dot
// segments are left for the caller to remove.
std::string mergePaths(const Uri& base, const std::string& refPath) {
    if (base.authority && base.path.empty()) return "/" + refPath;
    auto slash = base.path.rfind('/');
    if (slash == std::string::npos) return refPath;
    return base.path.substr(0, slash + 1) + refPath;
}

}  // namespace

std::optional<Uri> Uri::parseAbsolute(std::string_view text) { return parseParts(text, true); }
std::optional<Uri> Uri::parseReference(std::string_view text) { return parseParts(text, false); }

// Moves segments from the front of input to the end of output, and a ".." takes back the last one
// moved. For "/a/b/c/./../../g" the output grows to "/a/b/c", shrinks to "/a/b" and "/a", then
// ends as "/a/g".
std::string removeDotSegments(std::string_view in) {
    std::string input(in), output;
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.erase(0, 3);
        } else if (input.rfind("./", 0) == 0) {
            input.erase(0, 2);
        } else if (input.rfind("/./", 0) == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0 || input == "/..") {
            // One slash stays in the input, so a path ending in ".." still ends in a slash:
            // "/a/.." becomes "/".
            if (input == "/..") input = "/";
            else input.erase(0, 3);
            auto last = output.rfind('/');
            // With no slash in the output the whole of it is dropped, and with nothing left there
            // is nothing to remove, so surplus ".." segments cannot climb above the root.
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // The search skips a leading slash, so that a segment moves together with the slash
            // before it and the input shrinks on every pass.
            size_t next = input.find('/', input[0] == '/' ? 1 : 0);
            output += input.substr(0, next);
            input.erase(0, next == std::string::npos ? input.size() : next);
        }
    }
    return output;
}

Uri Uri::resolvedAgainst(const Uri& base) const {
    Uri t;
    // A reference with a scheme takes nothing from the base, even when the schemes are equal:
    // "http:g" stays "http:g".
    if (!scheme.empty()) {
        t = *this;
        t.path = removeDotSegments(path);
        return t;
    }
    t.scheme = base.scheme;
    // The fragment comes from the reference in every case; the base's fragment is never inherited.
    t.fragment = fragment;
    if (authority) {
        t.authority = authority;
        t.path = removeDotSegments(path);
        t.query = query;
        return t;
    }
    t.authority = base.authority;
    if (path.empty()) {
        t.path = base.path;
        // The stored query includes its "?", so a bare "?" is not empty and replaces the base's
        // query, while a reference without a query inherits it.
        t.query = query.empty() ? base.query : query;
    } else {
        t.path = removeDotSegments(path[0] == '/' ? path : mergePaths(base, path));
        t.query = query;
    }
    return t;
}

std::string Uri::text() const {
    std::string out = scheme;
    if (authority) out += "//" + authority->userInfo + authority->regName + authority->port;
    return out + path + query + fragment;
}

std::optional<int> Uri::portNumber() const {
    // A size below 2 means no port or a lone ":", and neither holds a number.
    if (!authority || authority->port.size() < 2) return std::nullopt;
    long value = 0;
    for (size_t i = 1; i < authority->port.size(); ++i) {
        value = value * 10 + (authority->port[i] - '0');
        // Checking after each digit keeps value below 655360, so a port of any length cannot
        // overflow it.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<int>(value);
}

Uri mkuri(std::string_view text) {
    auto uri = Uri::parseReference(text);
    // Callers that expect text which may not parse should use parseReference, which reports
    // failure with nullopt instead of throwing.
    if (!uri) throw InternalError("mkuri: not a URI reference: " + brimvane::maskedReferenceText(text));
    return *uri;
}


}  // namespace brimvane
