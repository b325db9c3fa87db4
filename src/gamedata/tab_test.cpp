/*
 * Checks the tab-file rules from the bottom up: splitting a line, filtering a text's lines, the
 * parsers for each kind of line, joining amounts to items, and the guarded write of the items
 * file. Most tests call pure functions on literals. The cache tests work on real files in a
 * temporary directory and capture the console, since the guard shows itself only through those
 * two.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/console.h"
#include "gamedata/tab.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using Fields = std::vector<std::string>;

TEST(TabLine, FieldsAreTheTextsBetweenTabs) {
    EXPECT_EQ(splitTabLine("a\t\tb"), (Fields{"a", "", "b"}));
    EXPECT_EQ(splitTabLine("one field"), (Fields{"one field"}));
    // A trailing tab opens one more, empty field, so field counts depend on it.
    EXPECT_EQ(splitTabLine("a\tb\t"), (Fields{"a", "b", ""}));
    EXPECT_EQ(splitTabLine("\t"), (Fields{"", ""}));
    EXPECT_EQ(splitTabLine("a\tb\r"), (Fields{"a", "b\r"}));
}

// Accepts every line, so whatever is missing from the result was dropped by parseTabbedText
// itself.
std::optional<Fields> keepAll(const Fields& f) { return f; }

TEST(TabFile, DropsTheFirstLineCommentsAndEmptyLines) {
    // "#2" is a comment, but " #3" is kept because only the very first character is looked at. The
    // last line counts without a line feed.
    std::string text = "version 3\n1\tone\n#2\tcomment\n\n #3\tkept\n4\tfour\r\nlast\twithout line end";
    auto lines = parseTabbedText<Fields>(text, keepAll, "test.txt");
    EXPECT_EQ(lines, (std::vector<Fields>{{"1", "one"}, {" #3", "kept"}, {"4", "four\r"}, {"last", "without line end"}}));
}

TEST(TabFile, EmptyTextFailsAndASingleLineGivesNothing) {
    EXPECT_THROW(parseTabbedText<Fields>("", keepAll, "test.txt"), brimvane::InternalError);
    EXPECT_TRUE(parseTabbedText<Fields>("only a header\n", keepAll, "test.txt").empty());
    // A lone line feed is one empty line, which is dropped as the first line; only a text without
    // any line is an error.
    EXPECT_TRUE(parseTabbedText<Fields>("\n", keepAll, "test.txt").empty());
}

TEST(TabFile, ItemNameLinesNeedFourFieldsAndANumber) {
    EXPECT_EQ(parseItemNameLine({"25", "d1", "img.gif", "widget", "extra"}), (ItemName{25, "widget"}));
    // An empty name is accepted; the field merely has to exist.
    EXPECT_EQ(parseItemNameLine({"25", "d1", "img.gif", ""}), (ItemName{25, ""}));
    EXPECT_EQ(parseItemNameLine({"25", "d1", "img.gif", "widget\r"}), (ItemName{25, "widget\r"}));
    EXPECT_FALSE(parseItemNameLine({"25", "d1", "widget"}));
    EXPECT_FALSE(parseItemNameLine({"25x", "d1", "img.gif", "widget"}));
    // The number must fill its whole field, so even a trailing space rejects the line.
    EXPECT_FALSE(parseItemNameLine({"25 ", "d1", "img.gif", "widget"}));
    EXPECT_FALSE(parseItemNameLine({"", "d1", "img.gif", "widget"}));
}

TEST(TabFile, AmountLinesGiveTheLowerCaseNameAndTheNumber) {
    EXPECT_EQ(parseAmountLine({"Glowing Pie", "3", "1", "x"}), (AmountEntry{"glowing pie", 3}));
    // The lowering works on single bytes: 0xC9 becomes 0xE9. The letter after each escape must not
    // be a hex digit, or the compiler would read it as part of the escape.
    EXPECT_EQ(parseAmountLine({"\xC9TOILE PIE", "2"}), (AmountEntry{"\xE9toile pie", 2}));
    EXPECT_FALSE(parseAmountLine({"pie"}));
    EXPECT_FALSE(parseAmountLine({"pie", "three"}));
    EXPECT_FALSE(parseAmountLine({"pie", "3\r"}));  // the carriage return stays on the last field
}

TEST(TabFile, LowerCaseCoversLatin1Capitals) {
    // The bytes sit at the edges of the ranges: 0xC0, 0xD6, 0xD8 and 0xDE move up by 0x20, while
    // 0xD7, 0xDF and 0xFF stay.
    EXPECT_EQ(lowerText("AZaz09\xC0\xD6\xD7\xD8\xDE\xDF\xFF"), "azaz09\xE0\xF6\xD7\xF8\xFE\xDF\xFF");
}

TEST(Items, RecordsCarryTheAmountsFoundByLowerCaseName) {
    std::vector<ItemName> names = {{1, "glowing pie"}, {2, "Fizzy Tonic"}, {3, "Black Pill"}, {4, "rock"}};
    // The second "glowing pie" amount, 9, must lose to the first, 3. "Fizzy Tonic" finds its
    // lower-case entry but keeps its capitals, and "rock" is in no list and gets only name and id.
    std::vector<AmountEntry> fullness = {{"glowing pie", 3}, {"glowing pie", 9}};
    std::vector<AmountEntry> drunkenness = {{"fizzy tonic", 2}, {"glowing pie", 1}};
    std::vector<AmountEntry> spleen = {{"black pill", 4}};
    auto records = buildItemRecords(names, fullness, drunkenness, spleen);
    EXPECT_EQ(records, (std::vector<DataRecord>{
                           {{"name", "glowing pie"}, {"id", "1"}, {"fullness", "3"}, {"drunkenness", "1"}},
                           {{"name", "Fizzy Tonic"}, {"id", "2"}, {"drunkenness", "2"}},
                           {{"name", "Black Pill"}, {"id", "3"}, {"spleen", "4"}},
                           {{"name", "rock"}, {"id", "4"}},
                       }));
}

TEST(Recipes, EachKindGivesItsRecord) {
    // The ingredient list is a printed text inside the record, so the quotes around "water" appear
    // with backslashes in the stored value itself.
    const DataRecord twoIngredients = {{"type", "cocktailcrafting"},
                                       {"ingredients", "[(1,\"lime\"),(2,\"fizzy \\\"water\\\"\")]"}};
    for (const char* kind : {"ACOCK", "MIX", "SCOCK"})
        EXPECT_EQ(parseRecipeLine({"drink", kind, "lime", "fizzy \"water\""}), (Recipe{"drink", twoIngredients})) << kind;
    for (const char* kind : {"BSTILL", "MSTILL"}) {
        EXPECT_EQ(parseRecipeLine({"spirit", kind, "mash"}),
                  (Recipe{"spirit", {{"type", "still"}, {"ingredient", "\"mash\""}}}))
            << kind;
        EXPECT_FALSE(parseRecipeLine({"spirit", kind, "mash", "more"})) << kind;
        EXPECT_FALSE(parseRecipeLine({"spirit", kind})) << kind;
    }
    // A cocktail without ingredients is still a recipe with an empty list, unlike a still, which
    // is rejected.
    EXPECT_EQ(parseRecipeLine({"empty", "ACOCK"}),
              (Recipe{"empty", {{"type", "cocktailcrafting"}, {"ingredients", "[]"}}}));
    EXPECT_FALSE(parseRecipeLine({"bread", "COOK", "flour"}));
    // Kinds are compared case-sensitively.
    EXPECT_FALSE(parseRecipeLine({"drink", "acock", "lime"}));
    EXPECT_FALSE(parseRecipeLine({"drink"}));
}

// Gives each test its own working directory, because kItemsCacheFile is a relative path and would
// otherwise reach into the directory the tests were started from. SetUp creates cache/data before
// entering it. TearDown resets cwd while dir still exists, so the directory is not removed while
// cwd is in force.
class ItemsCacheTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::optional<testsupport::ScopedCwd> cwd;
    void SetUp() override {
        std::filesystem::create_directories(dir.file("cache/data"));
        cwd.emplace(dir.path());
    }
    void TearDown() override { cwd.reset(); }
};

TEST_F(ItemsCacheTest, WrittenWhenTheSentinelItemIsThere) {
    std::vector<DataRecord> items = {{{"name", "Orcish Frat House blueprints"}, {"id", "7"}},
                                     {{"name", "pie"}, {"id", "8"}, {"fullness", "3"}}};
    ConsoleCapture console;
    writeItemsCache(items);
    // A successful write prints nothing.
    EXPECT_TRUE(console.lines().empty());
    // The text is compared exactly: numbers are printed in quotes because record values are
    // strings, and no line feed follows.
    EXPECT_EQ(testsupport::readFile(kItemsCacheFile),
              "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"7\")],"
              "[(\"name\",\"pie\"),(\"id\",\"8\"),(\"fullness\",\"3\")]]");
}

TEST_F(ItemsCacheTest, WithoutTheSentinelTheOldFileStaysAndTheBlockIsShown) {
    // The earlier content makes a wrong write visible; without it, a file never written and one
    // kept would look different only by a read failure.
    testsupport::writeFile(kItemsCacheFile, "old");
    ConsoleCapture console;
    writeItemsCache({{{"name", "pie"}, {"id", "8"}}});
    // An empty list has no sentinel either and prints a second block of eight lines, with "0
    // items" and "[]".
    writeItemsCache({});
    EXPECT_EQ(testsupport::readFile(kItemsCacheFile), "old");
    const std::string rule = "  ---   ";
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{rule, "Error parsing item names!", rule, "  1 items, data:",
                                        "      [[(\"name\",\"pie\"),(\"id\",\"8\")]]", rule,
                                        "Error parsing item names!", rule, rule, "Error parsing item names!", rule,
                                        "  0 items, data:", "      []", rule, "Error parsing item names!", rule}));
}

}  // namespace
}  // namespace brimvane
