// Shared helpers: version texts, URI and form-field parsing, regular
// expression groups, the MD5 session key, environment lookup, the data
// directory layout and the file-name check for names that come from outside.
// Stateless; safe on any thread. Failures are exceptions (InternalError for
// programming errors, std::system_error for the file system).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util_types.h"
#include "core/value_text.h"

namespace brimvane {

extern const std::string version;     // "3.0-prerelease-8-beta"
extern const std::string versionTag;  // "brimvane/" + version

// Parses a URI reference; a text that does not parse is a programming error.
Uri mkuri(std::string_view text);

// 32 lower-case hexadecimal digits of the MD5 of the bytes.
std::string md5hex(std::string_view bytes);

// Every non-overlapping match of the POSIX extended pattern (leftmost-longest,
// byte-wise, a line end is ordinary), each as its groups 1..n; a group that
// took no part gives "". A pattern that does not compile is an InternalError.
std::vector<std::vector<std::string>> matchGroups(const std::string& pattern, std::string_view text);

// The session key of a cookie text: md5hex of the one PHPSESSID value.
std::optional<std::string> get_sessid(const std::optional<std::string>& cookie);

std::optional<std::string> lookupEnv(const std::string& name);

// Directory kinds: "detailed log", "log", "sqlite3 log", "state".
// Creates the directory (and parents) and returns its path ending in "/".
std::string dirPathFor(const std::string& kind);
std::string filePathFor(const std::string& kind, const std::string& fileName);
// The base directory: BRIMVANE_DIRECTORY, else $XDG_DATA_HOME/brimvane, else
// $HOME/.local/share/brimvane; always ending in a separator. An empty
// BRIMVANE_DIRECTORY counts as unset (it must never mean the root directory).
std::string baseDirectory();

// Decodes "application/x-www-form-urlencoded" text into pairs in order.
Params decodeFormFields(std::string_view text);
// Percent-decoding with "+" as a blank.
std::string formDecode(std::string_view text);
// Percent-encoding ("%" and two upper-case hex digits) of every byte but the
// ASCII letters and digits and the characters of `kept`; with `blankAsPlus`
// a blank becomes "+", as in form encoding.
std::string percentEncoded(std::string_view text, std::string_view kept, bool blankAsPlus);
// What form encoding keeps in a name or value that goes into a query: the
// unreserved marks and the reserved characters other than "&", "=", "+",
// "#", "[" and "]" (the last three cannot stand in a query as they are).
inline constexpr std::string_view kKeptInQuery = "-._~:/?@!$'()*,;";
// Nothing when the query is empty; else its fields ("?" alone gives []).
OptParams uriParams(const Uri& uri);

bool canReadState(const RefType& ref);

// Checks a name that becomes part of a file name (a character name, say):
// refuses "", "/", "\", ":", "..", NUL and other control characters with an
// InternalError naming the purpose. Returns the name unchanged.
const std::string& checkedFileNamePart(const std::string& name, std::string_view purpose);

// Reads a whole file as bytes; nothing when it cannot be opened.
std::optional<std::string> readFileBytes(const std::string& path);

// The value of the first pair with the name, as every lookup in the request's
// parameters takes it (a query pair before a form field).
std::optional<std::string> lookupParam(const Params& params, std::string_view name);

// Equality of two secrets in a time that does not depend on where they first
// differ (texts of different lengths are unequal at once).
bool constantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace brimvane
