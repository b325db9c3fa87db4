// Form encoding ("application/x-www-form-urlencoded"): decoding a form or a
// URI's query into name/value pairs in order, percent-encoding, and the lookup
// every request makes in its parameters. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/params.h"
#include "core/uri.h"

namespace brimvane {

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

// The value of the first pair with the name, as every lookup in the request's
// parameters takes it (a query pair before a form field).
std::optional<std::string> lookupParam(const Params& params, std::string_view name);

}  // namespace brimvane
