/*
 * Feeds short literal texts to findSection and the scraped-data parsers and compares the whole
 * result, so order, quoting and dropped entries all count. No test here downloads or writes
 * anything. The inputs mix fitting lines with near misses, which pins down what a parser skips in
 * silence and what it answers with an exception.
 */
#include <gtest/gtest.h>

#include "core/failures.h"
#include "gamedata/scraped.h"

namespace brimvane {
namespace {

using Lines = std::vector<std::string>;

TEST(Section, RunsFromTheStartLineToBeforeTheEndLine) {
    // "var x" occurs twice and "};" twice; the first of each bounds the section, so the second
    // block never shows up.
    const std::string text = "a\nvar x = {\n1\n2\n};\nvar x again\n};\n";
    EXPECT_EQ(findSection(text, "var x", "\\};"), (Lines{"var x = {", "1", "2"}));
    EXPECT_EQ(findSection(text, "nothing", "\\};"), Lines{});
    EXPECT_EQ(findSection("var x = {\n1\n2", "var x", "\\};"), (Lines{"var x = {", "1", "2"}));
    // The start line is itself searched for the end pattern, so a block opened and closed on one
    // line gives an empty section.
    EXPECT_EQ(findSection("var x = {};\n1\n};", "var x", "\\};"), Lines{});
    // The end is looked for only from the start line on.
    EXPECT_EQ(findSection("};\nvar x\n1\n", "var x", "\\};"), (Lines{"var x", "1"}));
}

TEST(Semirares, OneNamePerLineInSourceOrder) {
    const std::string text =
        "class X {\n"
        "  { \"Bat Cave Party\",SEMIRARE },\n"
        "  {\"All The Rave\",  SEMIRARE},\n"
        "  { \"Not rare\", COMMON },\n"
        "  { \"A\", SEMIRARE }, { \"B\", SEMIRARE },\n";
    // The last input line holds two entries, yet gives one name: the match runs from the first
    // opening quote to the last SEMIRARE and takes the text between along.
    EXPECT_EQ(parseSemirares(text),
              (Lines{"Bat Cave Party", "All The Rave", "A\", SEMIRARE }, { \"B"}));  // leftmost-longest
    EXPECT_TRUE(parseSemirares("").empty());
}

TEST(ChoiceSpoilers, RecordsDropTheFirstListElement) {
    // Entry 13 has only a title and still gives a record with "[]". Entries 14 (single quotes) and
    // 15 (empty list) are skipped without an error, and 16 lies behind the closing line.
    const std::string text =
        "var other = 1;\n"
        "var advOptions = {\n"
        "  12:[\"Lever Room\",\"open the door\",\"pull the \\\"lever\\\"\"],\n"
        "  13:[\"Only a title\"],\n"
        "  14:['single','quotes'],\n"
        "  15:[],\n"
        "  not a choice line\n"
        "};\n"
        "  16:[\"After\",\"the end\"],\n";
    EXPECT_EQ(parseChoiceSpoilers(text),
              (std::vector<DataRecord>{
                  {{"choice number", "12"}, {"spoilers", "[\"open the door\",\"pull the \\\"lever\\\"\"]"}},
                  {{"choice number", "13"}, {"spoilers", "[]"}},
              }));
    // The section closes on its own start line, so the well-formed entry 12 below it is outside.
    EXPECT_TRUE(parseChoiceSpoilers("var advOptions = {};\n  12:[\"a\",\"b\"],\n").empty());
}

TEST(PulverizeGroups, EntriesGoToTheirGroupsAndWorthlessGetsTheList) {
    // The numbers in brackets are zero-based positions in groupNames: 6:[0] puts item 6 into
    // "Twinkly". Item 5 names groups 2 and 3, and 3 has no name and adds nothing. "Worthless"
    // takes 5 and 7 from groupList, then 40, 41 and 43 from the other list, where 42 is left out
    // for its 0.
    const std::string text =
        "var worthless = ({\n"
        "  40:1, 41:1,\n"
        "  42:0, 43:1\n"
        "});\n"
        "var groupList = ({\n"
        "  5:[2,3], 6:[0],\n"
        "  7:[2]\n"
        "});\n"
        "var groupNames = [\"Twinkly\", \"Empty\", \"Worthless\"];\n";
    EXPECT_EQ(parsePulverizeGroups(text), (std::vector<PulverizeGroup>{
                                              {"Twinkly", {6}},
                                              {"Empty", {}},
                                              {"Worthless", {5, 7, 40, 41, 43}},
                                          }));
}

TEST(PulverizeGroups, GroupNamesLineMustBeUnique) {
    EXPECT_THROW(parsePulverizeGroups("var groupList = ({ 5:[1] });\n"), brimvane::InternalError);
    EXPECT_THROW(parsePulverizeGroups("var groupNames = [\"a\"];\nvar groupNames = [\"b\"];\n"), brimvane::InternalError);
    EXPECT_EQ(parsePulverizeGroups("var groupNames = [];\n"), std::vector<PulverizeGroup>{});
}

TEST(PulverizeGroups, UnreadableNumbersAreDataErrors) {
    // Twenty nines exceed a 64-bit integer. The exception type depends on the list the number
    // stands in: InternalError for groupList, UserError for worthless.
    const std::string hugeEntry = "var groupList = ({\n 99999999999999999999:[0]\n});\nvar groupNames = [\"a\"];\n";
    EXPECT_THROW(parsePulverizeGroups(hugeEntry), brimvane::InternalError);
    const std::string hugeWorthless =
        "var worthless = ({\n 99999999999999999999:1\n});\nvar groupNames = [\"Worthless\"];\n";
    EXPECT_THROW(parsePulverizeGroups(hugeWorthless), brimvane::UserError);
}

// The tags stand in another order than the record fields, and <name> supplies "description" while
// <actual_name> supplies "name".
const std::string kMonsterChunk =
    "<monsterdata>\n<actual_name>cave bat</actual_name>\n<command>bat</command>\n"
    "<category>Cave</category>\n<name>a cave bat</name>\n</monsterdata>\n";

TEST(MonsterList, ChunksComeFromExactTagLines) {
    EXPECT_EQ(splitMonsterData({"junk", "<monsterdata>", "a", "b", "</monsterdata>", "tail"}),
              (Lines{"<monsterdata>ab</monsterdata>"}));
    // A closing line ends a chunk even without an opening one, and gathering then starts afresh.
    EXPECT_EQ(splitMonsterData({"x", "</monsterdata>", "y", "</monsterdata>"}), (Lines{"x</monsterdata>", "y</monsterdata>"}));
    EXPECT_EQ(splitMonsterData({" <monsterdata>", "a", "</monsterdata> "}), Lines{});
    EXPECT_EQ(splitMonsterData({"<monsterdata>", "a", "</monsterdata>\r"}), Lines{});
}

TEST(MonsterList, EachChunkGivesOneRecord) {
    std::string text = "<?xml version=\"1.0\"?>\n<faxbot>\n" + kMonsterChunk + kMonsterChunk + "</faxbot>\n";
    DataRecord bat = {{"name", "cave bat"}, {"command", "bat"}, {"category", "Cave"}, {"description", "a cave bat"}};
    EXPECT_EQ(parseMonsterList(text), (std::vector<DataRecord>{bat, bat}));
    // With "\r\n" line ends no line equals a tag exactly, so the list comes out empty instead of
    // failing.
    std::string crlf;
    for (char c : kMonsterChunk) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(parseMonsterList(crlf).empty());
}

TEST(MonsterList, ChunkWithoutExactlyOneOfEachTagIsADataError) {
    EXPECT_THROW(parseMonsterList("<monsterdata>\n<actual_name>a</actual_name>\n</monsterdata>\n"), brimvane::InternalError);
    // substr(14) cuts off "<monsterdata>" and its line feed, so both <command> lines fall into one
    // chunk.
    std::string twice = "<monsterdata>\n<command>c</command>\n" + kMonsterChunk.substr(14);
    EXPECT_THROW(parseMonsterList(twice), brimvane::InternalError);
}

}  // namespace
}  // namespace brimvane
