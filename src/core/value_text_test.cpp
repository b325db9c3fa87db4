/*
 * Pins down the value text form from both ends: the exact string a value prints as, and which
 * texts read back or are refused. Where a value and its printed form should match both ways,
 * expectPrintsAndReads prints the value, reads the expected string with read_as and compares the
 * result. Reader tests start from text instead, so they can cover spellings the printer does not
 * produce, and they expect an empty optional from read_as or a UserError from read_e. The tests
 * share no mutable state and can run in any order.
 */
#include "core/value_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvane {
namespace {

using namespace std::string_literals;

// The count-and-character constructor keeps byte(0) as a one-byte string holding NUL, where a C
// string would come out empty.
std::string byte(int code) { return std::string(1, static_cast<char>(code)); }

// Prints `value` exactly as `printed`, and reads `printed` back to `value`.
template <class T>
void expectPrintsAndReads(const T& value, const std::string& printed) {
    // Many calls share this helper, so the trace tells which printed form a failure belongs to.
    SCOPED_TRACE(printed);
    EXPECT_EQ(showValue(value), printed);
    std::optional<T> back = read_as<T>(printed);
    // Stops before an empty optional is dereferenced. The assertion returns from this helper
    // alone, so the calling test goes on with its next case.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, value);
}

// `text` holds the raw bytes and `printed` the whole literal, its surrounding quotes included.
struct TextCase {
    std::string text;
    std::string printed;
};

TEST(ValueTextForm, TextsPrintWithTheirEscapesAndReadBack) {
    // The `\&` cases mark where an escape would otherwise swallow what follows: byte 14 then "H"
    // would read as `\SOH`, which is byte 1, and byte 233 then "1" would read as the number 2331.
    // Byte 14 before "h" or "1" needs no separator. Inputs such as "\x7f" "1" are split because a
    // C++ hex escape takes in every hex digit after it, and the `s` suffix keeps the text with a
    // NUL from ending there.
    const std::vector<TextCase> cases = {
        {"", R"("")"},
        {"plain text with blanks ~!", R"("plain text with blanks ~!")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
        {"\x7f", R"("\DEL")"},
        {"\x7f" "1", R"("\DEL1")"},
        {"\x0e", R"("\SO")"},
        {"\x0e" "H", R"("\SO\&H")"},
        {"\x0e" "h", R"("\SOh")"},
        {"\x0e" "1", R"("\SO1")"},
        {"\x01", R"("\SOH")"},
        {"\x01" "H", R"("\SOHH")"},
        {"a\0b"s, R"("a\NULb")"},
        {"\x05" "1", R"("\ENQ1")"},
        {"\x1b[0m", R"("\ESC[0m")"},
        {"\x1f", R"("\US")"},
        {"\x10\x11\x14\x15\x16\x17\x18\x19\x1a\x1c\x1d\x1e", R"("\DLE\DC1\DC4\NAK\SYN\ETB\CAN\EM\SUB\FS\GS\RS")"},
        {"\x80", R"("\128")"},
        {"\xe9" "1", R"("\233\&1")"},
        {"\xe9" "a", R"("\233a")"},
        {"\xff\xff", R"("\255\255")"},
        {"\xff" "0\xff", R"("\255\&0\255")"},
        {"caf\xe9 12", R"("caf\233 12")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(showText(c.text), c.printed);
        EXPECT_EQ(showValue(c.text), c.printed);
        // An empty optional never equals a string, so a failed read shows up here without a
        // separate check.
        EXPECT_EQ(read_as<std::string>(c.printed), c.text);
    }
}

TEST(ValueTextForm, EveryByteRoundTripsAloneAndBeforeADigitOrH) {
    for (int code = 0; code < 256; ++code) {
        // The followers are those that could merge with an escape: "1" extends a decimal code, "H"
        // turns `\SO` into `\SOH`, a backslash starts another escape, and the byte itself puts two
        // equal escapes side by side.
        for (const std::string& after : {""s, "1"s, "H"s, "\\"s, byte(code)}) {
            std::string text = byte(code) + after;
            std::string printed = showText(text);
            SCOPED_TRACE(printed);
            // Unsigned, so a stray high byte is reported as 233, say, and not as a negative number
            // where char is signed.
            for (unsigned char c : printed) EXPECT_TRUE(c >= 32 && c < 127) << "unprinted byte " << int(c);
            EXPECT_EQ(read_as<std::string>(printed), text);
        }
    }
    // The two long texts put neighbouring codes next to each other in rising and then falling
    // order, so escapes are also tested in the middle of a text.
    std::string all;
    for (int code = 0; code < 256; ++code) all += byte(code);
    EXPECT_EQ(read_as<std::string>(showText(all)), all);
    std::string reversed(all.rbegin(), all.rend());
    EXPECT_EQ(read_as<std::string>(showText(reversed)), reversed);
}

TEST(ValueTextForm, NumbersPairsListsAndOptionals) {
    expectPrintsAndReads<int64_t>(42, "42");
    expectPrintsAndReads<int64_t>(-5, "-5");
    // The magnitude of this number does not fit in int64_t, so it would fail if the digits were
    // gathered as a positive int64_t before negating.
    expectPrintsAndReads<int64_t>(INT64_MIN, "-9223372036854775808");
    expectPrintsAndReads<int64_t>(INT64_MAX, "9223372036854775807");
    expectPrintsAndReads<std::optional<int64_t>>(5, "Just 5");
    // "Just " shows its argument at precedence 11, which is above 6, so a negative number gets
    // parentheses and the 5 above does not.
    expectPrintsAndReads<std::optional<int64_t>>(-5, "Just (-5)");
    expectPrintsAndReads<std::optional<int64_t>>(std::nullopt, "Nothing");
    expectPrintsAndReads<std::optional<std::optional<int64_t>>>(std::optional<int64_t>(1), "Just (Just 1)");
    expectPrintsAndReads<std::optional<std::optional<int64_t>>>(std::optional<int64_t>(-1), "Just (Just (-1))");
    // The outer optional is full and holds an empty one. Passing std::nullopt here would empty the
    // outer one and print plain "Nothing".
    expectPrintsAndReads<std::optional<std::optional<int64_t>>>(std::optional<int64_t>(), "Just Nothing");
    expectPrintsAndReads<std::optional<std::string>>("x\"", R"(Just "x\"")");
    expectPrintsAndReads<std::vector<int64_t>>({1, -2, 3}, "[1,-2,3]");
    expectPrintsAndReads<std::vector<int64_t>>({}, "[]");
    // List items are shown at precedence 0 again, so -1 stays bare even though the list stands
    // under "Just".
    expectPrintsAndReads<std::optional<std::vector<int64_t>>>(std::vector<int64_t>{-1}, "Just [-1]");
    expectPrintsAndReads<std::pair<std::string, int64_t>>({"a", -1}, R"(("a",-1))");
    expectPrintsAndReads<std::optional<std::pair<int64_t, int64_t>>>(std::pair<int64_t, int64_t>{1, -2},
                                                                       "Just (1,-2)");
    expectPrintsAndReads<std::optional<std::vector<std::pair<std::string, std::string>>>>(
        std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "two words"}},
        R"(Just [("a","1"),("b","two words")])");
}

TEST(ValueTextForm, MapsPrintInAscendingByteOrder) {
    std::map<std::string, std::string> m = {
        {"b", "2"}, {"a", "1"}, {"ab", ""}, {"\xe9", "high"}, {"B", "upper"}, {"", "empty"}};
    // std::string compares bytes as unsigned, so 0xe9 sorts after the ASCII names, upper case
    // comes before lower case, and "a" comes before the longer "ab".
    expectPrintsAndReads(m, R"(fromList [("","empty"),("B","upper"),("a","1"),("ab",""),("b","2"),("\233","high")])");
    expectPrintsAndReads(std::map<std::string, std::string>{}, "fromList []");
    expectPrintsAndReads<std::optional<std::map<std::string, std::string>>>(std::map<std::string, std::string>{},
                                                                            "Just (fromList [])");
    expectPrintsAndReads(std::map<std::string, std::optional<int64_t>>{{"n", -1}, {"z", std::nullopt}},
                         R"(fromList [("n",Just (-1)),("z",Nothing)])");
    using Sets = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;
    // The outer vector keeps its given order, "character" before "ascension"; sorting applies to
    // maps alone. Maps inside pairs are shown at precedence 0 and so take no parentheses.
    expectPrintsAndReads(Sets{{"character", {}}, {"ascension", {{"k", "v"}}}},
                         R"([("character",fromList []),("ascension",fromList [("k","v")])])");
}

TEST(ValueTextForm, UtcTimesPrintWithTheirFractionWithoutTrailingZeros) {
    expectPrintsAndReads(UtcTime{1700000000, 0}, "2023-11-14 22:13:20 UTC");
    expectPrintsAndReads(UtcTime{1700000000, 500000000000}, "2023-11-14 22:13:20.5 UTC");
    // One picosecond is the smallest step, so the zeros before the digit must stay while trailing
    // ones are dropped.
    expectPrintsAndReads(UtcTime{1700000000, 1}, "2023-11-14 22:13:20.000000000001 UTC");
    expectPrintsAndReads(UtcTime{1700000000, 123456789012}, "2023-11-14 22:13:20.123456789012 UTC");
    expectPrintsAndReads(UtcTime{951782400, 0}, "2000-02-29 00:00:00 UTC");
    expectPrintsAndReads(UtcTime{-1, 0}, "1969-12-31 23:59:59 UTC");
    // A time ignores the precedence it is given, so it stands bare after "Just" despite its
    // blanks.
    expectPrintsAndReads<std::optional<UtcTime>>(UtcTime{0, 0}, "Just 1970-01-01 00:00:00 UTC");
}

TEST(ValueTextReader, EveryTimeThatReadsPrintsAsATextThatReadsBackToIt) {
    struct Case {
        const char* text;
        std::optional<std::string> printed;  // nothing: the text does not read
    };
    // Days and seconds past the end carry over. In 999999999-11-31 23:59:60, day 31 of a 30-day
    // month is December 1, and second 60 moves it on to midnight of December 2.
    const Case cases[] = {
        {"2016-12-31 23:59:60 UTC", "2017-01-01 00:00:00 UTC"},
        {"2023-02-31 00:00:00 UTC", "2023-03-03 00:00:00 UTC"},
        {"999999999-12-31 23:59:59.999999999999 UTC", "999999999-12-31 23:59:59.999999999999 UTC"},
        {"999999999-11-31 23:59:60 UTC", "999999999-12-02 00:00:00 UTC"},
        // A leap second at the very end would carry into a ten-digit year.
        {"999999999-12-31 23:59:60 UTC", std::nullopt},
        {"999999999-12-31 23:59:60.5 UTC", std::nullopt},
        {"1000000000-01-01 00:00:00 UTC", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<UtcTime> read = read_as<UtcTime>(c.text);
        // Once this holds, the `continue` below guards both optionals, since they are empty or
        // full together.
        ASSERT_EQ(read.has_value(), c.printed.has_value());
        if (!read) continue;
        EXPECT_EQ(showValue(*read), *c.printed);
        // The printed form may differ from the text first read, but it must name the same instant.
        EXPECT_EQ(read_as<UtcTime>(showValue(*read)), read);
    }
}

TEST(ValueTextReader, AcceptsLeadingAndInnerBlankSpaceButNothingAfterTheValue) {
    EXPECT_EQ(read_as<int64_t>("42"), 42);
    EXPECT_EQ(read_as<int64_t>(" 42"), 42);
    EXPECT_EQ(read_as<int64_t>("\t\n 42"), 42);
    EXPECT_EQ(read_as<int64_t>("(42)"), 42);
    EXPECT_EQ(read_as<int64_t>("( -5 )"), -5);
    EXPECT_EQ(read_as<int>("-7"), -7);
    // Fails because of the final blank: nothing skips space after "]", so the reader is not at the
    // end. The next case is the same text without it.
    EXPECT_EQ(read_as<std::vector<int64_t>>(" [ 1 , 2 ] "), std::nullopt);
    EXPECT_EQ(read_as<std::vector<int64_t>>(" [ 1 , 2 ]"), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(read_as<std::optional<int64_t>>("Just  ( -5 )"), std::optional<int64_t>(-5));
    auto justNothing = read_as<std::optional<std::optional<int64_t>>>("(Just (Nothing))");
    // Three optionals are stacked here: read_as's own says the text was read, the next is the
    // "Just", and the innermost is the "Nothing".
    ASSERT_TRUE(justNothing && justNothing->has_value());
    EXPECT_FALSE(justNothing->value().has_value());
    EXPECT_EQ((read_as<std::map<std::string, std::string>>(R"(fromList [ ( "b" , "2" ) , ("a","1") ])")),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

    // The two long numbers lie one beyond each end of int64_t and must be refused, not wrapped.
    for (const char* bad : {"", " ", "42 ", "42\n", "4 2", "42 43", "12x", "x12", "+1", "1.5", "--1",
                            "9223372036854775808", "-9223372036854775809", "(42", "42)"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(read_as<int64_t>(bad), std::nullopt);
    }
    EXPECT_EQ(read_as<int>("2147483648"), std::nullopt);
    // "Nothingx" and "Justice" begin with a keyword but run on into more letters, so they must not
    // match it.
    for (const char* bad : {"Nothingx", "Just", "Just x", "Justice", "nothing", "Nothing Nothing"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(read_as<std::optional<int64_t>>(bad), std::nullopt);
    }
    // After a comma the list reader demands another item, so a trailing comma fails.
    EXPECT_EQ(read_as<std::vector<int64_t>>("[1,]"), std::nullopt);
    EXPECT_EQ(read_as<std::vector<int64_t>>("[1 2]"), std::nullopt);
    EXPECT_EQ((read_as<std::pair<int64_t, int64_t>>("(1,2,3)")), std::nullopt);
    EXPECT_EQ((read_as<std::map<std::string, std::string>>("[(\"a\",\"1\")]")), std::nullopt);
    // A month out of range is refused, unlike February 31, which reads and carries into March.
    EXPECT_EQ(read_as<UtcTime>("2023-13-01 00:00:00 UTC"), std::nullopt);
    EXPECT_EQ(read_as<UtcTime>("2023-11-14 22:13:20"), std::nullopt);
    EXPECT_EQ(read_as<UtcTime>("2023-11-14 22:13:20. UTC"), std::nullopt);
}

TEST(ValueTextReader, ReadsTheOtherEscapeFormsAndRefusesBrokenTexts) {
    // The hex, octal and decimal forms all give byte 65, `\^A` gives byte 1, `\SP` a blank, and
    // `\&` adds nothing.
    EXPECT_EQ(read_as<std::string>(R"("\x41\o101\65\^A\SP\&")"), "AAA\x01 ");
    // The gap runs from one backslash to the next, so the "b" after it is a plain letter and not
    // the escape `\b`.
    EXPECT_EQ(read_as<std::string>("\"a\\   \n \\b\""), "ab");  // a gap
    EXPECT_EQ(read_as<std::string>(R"("\'")"), "'");
    EXPECT_EQ(read_as<std::string>(R"("\BEL\BS\HT\LF\VT\FF\CR")"), "\a\b\t\n\v\f\r");
    // `\256` is one past the largest byte, and the sixth text ends straight after its backslash.
    for (const char* bad : {R"("unterminated)", R"("\256")", R"("\q")", R"("\x")", R"("\xfff")", R"("\)",
                            R"("a" "b")", "abc", R"("\^a")"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(read_as<std::string>(bad), std::nullopt);
    }
}

std::string parenthesized(const std::string& value, int depth) {
    return std::string(depth, '(') + value + std::string(depth, ')');
}

TEST(ValueTextReader, NestingIsBoundedSoRunawayParenthesesAreAReadFailure) {
    // These two lines sit on either side of the limit: 256 levels read and 257 do not.
    EXPECT_EQ(read_as<int64_t>(parenthesized("7", kMaxReadNesting)), 7);
    EXPECT_EQ(read_as<int64_t>(parenthesized("7", kMaxReadNesting + 1)), std::nullopt);
    // Levels are counted through every type: a map inside an optional inside a list.
    std::string deepMap = "[Just " + parenthesized("fromList []", kMaxReadNesting + 1) + "]";
    EXPECT_EQ((read_as<std::vector<std::optional<std::map<std::string, std::string>>>>(deepMap)), std::nullopt);
    // A level given back by a failed branch is not counted twice.
    std::string siblings = "[" + parenthesized("1", kMaxReadNesting) + "," + parenthesized("2", kMaxReadNesting) + "]";
    // The text opens 512 parentheses in total but never more than 256 at once.
    EXPECT_EQ(read_as<std::vector<int64_t>>(siblings), (std::vector<int64_t>{1, 2}));
    // At these depths, one recursive call per parenthesis could exhaust the stack and crash the
    // test run, so the limit has to stop the descent early.
    for (int depth : {100000, 1000000}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(read_as<std::string>(std::string(depth, '(')), std::nullopt);
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_THROW((read_e<std::map<std::string, std::string>>(std::string(depth, '('))), UserError);
    }
}

TEST(ValueTextReader, ReadEFailsAsAUserErrorNamingTypeAndInput) {
    EXPECT_EQ(read_e<int64_t>(" 42"), 42);
    EXPECT_EQ(read_e<std::string>(R"("ok")"), "ok");
    try {
        read_e<int64_t>("4 2");
        // Reached when nothing was thrown; without it, a read that wrongly succeeded would let the
        // test pass.
        FAIL() << "read_e accepted \"4 2\"";
    } catch (const UserError& e) {
        // what() carries the "user error (...)" wrapper, while message() gives the inner text
        // alone.
        EXPECT_STREQ(e.what(), R"(user error (read_e error: for type Integer: "4 2"))");
        EXPECT_EQ(e.message(), R"(read_e error: for type Integer: "4 2")");
    }
    try {
        read_e<std::optional<int64_t>>("caf\xe9\n");
        FAIL() << "read_e accepted a word";
    } catch (const UserError& e) {
        // The input is quoted through showText, so byte 233 and the newline appear as escapes and
        // the message stays on one line. The type name is built from its parts, "Maybe " and then
        // "Integer".
        EXPECT_STREQ(e.what(), R"(user error (read_e error: for type Maybe Integer: "caf\233\n"))");
    }
}

}  // namespace
}  // namespace brimvane
