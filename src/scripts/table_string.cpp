// parse_table_string: printed name/value lists turned into Lua source.
#include "scripts/table_string.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

// Gives 0 when there is no such letter, which the caller's condition takes as false. NUL lands
// there as well and gets a numeric code.
char singleLetterEscape(char c) {
    switch (c) {
        case '\a': return 'a';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        case '\v': return 'v';
        default: return 0;
    }
}

}  // namespace

std::string luaQuotedText(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, E9 would be negative and would not print as 233.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (char letter = singleLetterEscape(c)) {
            out += '\\';
            out += letter;
        } else if (byte >= 32 && byte < 127) {
            out += c;
        } else {
            // Always three digits, so a digit that follows cannot join the code.
            char code[5];
            // The backslash, three digits and the closing NUL fill the five bytes exactly. Byte 1
            // before the character 2 gives \0012, which Lua reads as code 001 and then "2".
            std::snprintf(code, sizeof code, "\\%03u", static_cast<unsigned>(byte));
            out += code;
        }
    }
    return out + "\"";
}

// Works in two steps, reading the whole list first and writing afterwards, so a bad list never
// gives partial source.
std::string parseTableString(const std::string& text) {
    auto pairs = brimvane::read_as<std::vector<std::pair<std::string, std::string>>>(text);
    if (!pairs) {
        consoleLine("parse_table_string error: " + brimvane::showText(text));
        return "";
    }
    std::string entries;
    for (size_t i = 0; i < pairs->size(); ++i) {
        if (i) entries += ", ";
        // The index is written out from 1, so the first pair is found at t[1] and ipairs meets the
        // pairs in their order.
        entries += "[" + std::to_string(i + 1) + "] = { key = " + luaQuotedText((*pairs)[i].first) +
                   ", value = " + luaQuotedText((*pairs)[i].second) + " }";
    }
    return "return { " + entries + " }";
}

void registerParseTableString(lua_State* L) {
    lua::registerHostFunction(L, "parse_table_string",
                                    [](std::string text) { return parseTableString(text); });
}

}  // namespace brimvane
