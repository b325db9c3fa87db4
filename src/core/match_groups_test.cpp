#include "core/match_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/failures.h"

namespace brimvane {
namespace {

using namespace std::string_literals;
using Groups = std::vector<std::vector<std::string>>;

TEST(MatchGroups, GivesTheGroupsOfEveryMatchLeftToRight) {
    EXPECT_EQ(matchGroups("([a-z]+)=([0-9]+)", "a=1 b=22; c=333"),
              (Groups{{"a", "1"}, {"b", "22"}, {"c", "333"}}));
    EXPECT_EQ(matchGroups("[0-9]+", "1 22 333"), (Groups{{}, {}, {}}));
    EXPECT_EQ(matchGroups("(x)", "abc"), Groups{});
    EXPECT_EQ(matchGroups("(a)|(b)", "ab"), (Groups{{"a", ""}, {"", "b"}}));
    EXPECT_EQ(matchGroups("(abc)", "ABC abc"), (Groups{{"abc"}}));
}

TEST(MatchGroups, MatchesPosixStyleAndBytewise) {
    // Leftmost-longest: the whole "abcd", not the first alternative's "abc".
    EXPECT_EQ(matchGroups("(a|ab)(c|bcd)", "abcd"), (Groups{{"a", "bcd"}}));
    // A line end is an ordinary character; ^ and $ mark the whole text only.
    EXPECT_EQ(matchGroups("(.+)", "line one\nline two"), (Groups{{"line one\nline two"}}));
    EXPECT_EQ(matchGroups("([^x]+)", "a\nb"), (Groups{{"a\nb"}}));
    EXPECT_EQ(matchGroups("^([a-z])", "ab\ncd"), (Groups{{"a"}}));
    EXPECT_EQ(matchGroups("([a-z])$", "ab\ncd"), (Groups{{"d"}}));
    EXPECT_EQ(matchGroups("^(a)", "aaa"), (Groups{{"a"}}));
    // High bytes are characters like any other; a NUL byte does not end the text.
    EXPECT_EQ(matchGroups("(b.)", "ab\0b\xe9"s), (Groups{{"b\xe9"}}));
    EXPECT_EQ(matchGroups("([a-z]+)", "ab\0cd"s), (Groups{{"ab"}, {"cd"}}));
    EXPECT_EQ(matchGroups("=(.)", "=\xe9=\xff"), (Groups{{"\xe9"}, {"\xff"}}));
}

TEST(MatchGroups, RefusesAPatternThatDoesNotCompile) {
    EXPECT_THROW(matchGroups("(unclosed", "text"), InternalError);
}

}  // namespace
}  // namespace brimvane
