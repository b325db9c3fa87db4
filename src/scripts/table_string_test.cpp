/*
 * Checks parse_table_string from both sides: the exact source text it writes, and what Lua gets
 * when it loads and runs that source. The direct tests call parseTableString, while the others
 * register the function in a new Lua state and go through the script's own call.
 */
#include "scripts/table_string.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/value_text.h"
#include "support/lua_test_helpers.h"

namespace brimvane {
namespace {

using lua::test_helpers::evaluate;
using lua::test_helpers::openedState;
using Values = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseTableString, WritesTheNumberedEntriesInsideTheOuterForm) {
    struct Case {
        std::string input;
        std::string source;
    };
    // Spaces in the input are skipped and do not reach the source. In the last row the input's
    // escapes are decoded to a quote, a backslash and a newline, then escaped again for Lua.
    const Case cases[] = {
        {"[]", "return {  }"},
        {" [ ( \"a\" , \"1\" ) ]", "return { [1] = { key = \"a\", value = \"1\" } }"},
        {"[(\"a\",\"1\"),(\"b\",\"\")]",
         "return { [1] = { key = \"a\", value = \"1\" }, [2] = { key = \"b\", value = \"\" } }"},
        {"[(\"q\\\"\\\\\",\"x\\ny\")]", "return { [1] = { key = \"q\\\"\\\\\", value = \"x\\ny\" } }"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseTableString(c.input), c.source) << c.input;
}

TEST(ParseTableString, AnythingButExactlyOneListGivesNothingAndAConsoleLine) {
    // The rows include text after a complete list, a number in place of a text, and a list of
    // texts that are not pairs.
    const std::string inputs[] = {"", "[", "[(\"a\",\"1\")] x", "[(\"a\",1)]", "[\"a\"]", "fromList []"};
    for (const std::string& input : inputs) {
        // A new capture for each input keeps the lines of earlier inputs out of the comparison.
        ConsoleCapture console;
        EXPECT_EQ(parseTableString(input), "") << input;
        EXPECT_EQ(console.lines(), Values{"parse_table_string error: " + brimvane::showText(input)});
    }
}

TEST(ParseTableString, LuaReadsBackExactlyTheSameBytes) {
    // Every byte value, and the cases where the printed form's own escapes
    // differ from Lua's: named controls, codes above 127 before a digit,
    // "\SO" before "H", NUL.
    std::string allBytes;
    for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
    // The literals are split because a hex escape takes every hex digit after it: "\xE91" would be
    // one escape, not E9 and "1".
    const Pairs pairs = {
        {"all", allBytes},
        {"digits after codes", "\xE9" "1\x01" "2\x7F" "3"},
        {"shift out", "\x0EH"},
        {std::string("n\0ul", 4), "\"quoted\" \\ back"},
    };
    lua::LuaState state = openedState();
    registerParseTableString(state);
    lua::pushString(state, brimvane::showValue(pairs));
    lua::setGlobal(state, "printed");
    Values expected;
    for (const auto& [name, value] : pairs) {
        expected.push_back(name);
        expected.push_back(value);
    }
    // loadstring compiles the source and the call after it builds the table. The entries are
    // flattened to name, value, name, value, the order in which expected was filled.
    EXPECT_EQ(evaluate(state,
                       "local t = assert(loadstring(parse_table_string(printed)))() local out = {} "
                       "for i, e in ipairs(t) do out[#out + 1] = e.key out[#out + 1] = e.value end "
                       "return unpack(out)"),
              expected);
}

TEST(ParseTableString, IsATypedFunctionOfOneText) {
    lua::LuaState state = openedState();
    registerParseTableString(state);
    EXPECT_EQ(evaluate(state, "return select(2, pcall(parse_table_string))"),
              Values{"bad argument #1 to '?' (string expected, got no value)"});
    ConsoleCapture console;
    // The number 12 is accepted as the text "12". That is no list, so the result is empty and the
    // error line goes to the capture.
    EXPECT_EQ(evaluate(state, "return parse_table_string(12)"), Values{""});
}

}  // namespace
}  // namespace brimvane
