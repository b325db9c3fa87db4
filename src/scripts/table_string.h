// The body of the script function parse_table_string: a printed list of
// (name, value) text pairs turned into Lua source that gives the same pairs
// back as a table. Pure text functions, safe on any thread; an unreadable
// list is reported on the console and gives the empty text, never a failure.
#pragma once

#include <string>
#include <string_view>

#include "lua/modded.h"

namespace brimvane {

// The text as a Lua string literal in double quotes that Lua reads back as
// exactly the same bytes: \" and \\, the escapes \a \b \f \n \r \t \v, and a
// three-digit \ddd for every other byte outside printable ASCII.
std::string luaQuotedText(std::string_view text);

// Reads `text` as a printed list of (text, text) pairs (the value text form)
// and gives "return { [1] = { key = "...", value = "..." }, ... }", the names
// and values quoted by luaQuotedText ("return {  }" for the empty list).
// A text that is not exactly such a list prints
// "parse_table_string error: " + the quoted input and gives "".
std::string parseTableString(const std::string& text);

// Offers parseTableString to the script as the typed global
// "parse_table_string" (one text argument, one text result).
void registerParseTableString(lua_State* L);

}  // namespace brimvane
