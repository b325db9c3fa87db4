/*
 * Checks the shared helpers against fixed expected values, from digests and pattern groups through
 * cookie and form parsing to data directories and name checks. The text helpers are called
 * directly with literals; those holding a NUL byte carry the s suffix, since a plain literal
 * turned into a string would end there. The directory cases share a fixture with a temporary
 * directory and set the environment through ScopedEnv objects before the call, because the path
 * follows the variables as they stand at that moment.
 */
#include "core/util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brimvane {
namespace {

using namespace std::string_literals;
using Groups = std::vector<std::vector<std::string>>;

TEST(Md5Hex, GivesLowerCaseDigestsOfTheBytes) {
    EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Three bytes, FF 00 61: the digest has to cover what follows the NUL.
    EXPECT_EQ(md5hex("\xff\0a"s), "310e56cdb9dccaf757dbcab30054500e");
}

TEST(MatchGroups, GivesTheGroupsOfEveryMatchLeftToRight) {
    EXPECT_EQ(matchGroups("([a-z]+)=([0-9]+)", "a=1 b=22; c=333"),
              (Groups{{"a", "1"}, {"b", "22"}, {"c", "333"}}));
    // A pattern without groups still reports its matches, as one empty list for each of the three
    // numbers.
    EXPECT_EQ(matchGroups("[0-9]+", "1 22 333"), (Groups{{}, {}, {}}));
    EXPECT_EQ(matchGroups("(x)", "abc"), Groups{});
    EXPECT_EQ(matchGroups("(a)|(b)", "ab"), (Groups{{"a", ""}, {"", "b"}}));
    EXPECT_EQ(matchGroups("(abc)", "ABC abc"), (Groups{{"abc"}}));
}

// The dot does not take a NUL byte: in the text with both, the first b is followed by NUL and
// gives no match, so only the second b with its high byte is reported.
TEST(MatchGroups, MatchesPosixStyleAndBytewise) {
    // Leftmost-longest: the whole "abcd", not the first alternative's "abc".
    EXPECT_EQ(matchGroups("(a|ab)(c|bcd)", "abcd"), (Groups{{"a", "bcd"}}));
    // A line end is an ordinary character; ^ and $ mark the whole text only.
    EXPECT_EQ(matchGroups("(.+)", "line one\nline two"), (Groups{{"line one\nline two"}}));
    EXPECT_EQ(matchGroups("([^x]+)", "a\nb"), (Groups{{"a\nb"}}));
    // Neither the start of the second line nor the place where the search goes on after "a" counts
    // as the start of the text.
    EXPECT_EQ(matchGroups("^([a-z])", "ab\ncd"), (Groups{{"a"}}));
    EXPECT_EQ(matchGroups("([a-z])$", "ab\ncd"), (Groups{{"d"}}));
    // The search resumes at offset 1 after the first match; if ^ matched there again, the result
    // would hold three groups.
    EXPECT_EQ(matchGroups("^(a)", "aaa"), (Groups{{"a"}}));
    // High bytes are characters like any other; a NUL byte does not end the text.
    EXPECT_EQ(matchGroups("(b.)", "ab\0b\xe9"s), (Groups{{"b\xe9"}}));
    EXPECT_EQ(matchGroups("([a-z]+)", "ab\0cd"s), (Groups{{"ab"}, {"cd"}}));
    EXPECT_EQ(matchGroups("=(.)", "=\xe9=\xff"), (Groups{{"\xe9"}, {"\xff"}}));
}

TEST(MatchGroups, RefusesAPatternThatDoesNotCompile) {
    EXPECT_THROW(matchGroups("(unclosed", "text"), InternalError);
}

TEST(GetSessid, HashesTheOneLowerCasePhpSessionId) {
    const std::string ab12 = "749d7048edd2de31c2c7a88d4d196254";  // md5 of "ab12"
    EXPECT_EQ(md5hex("ab12"), ab12);
    EXPECT_EQ(get_sessid("PHPSESSID=ab12; appserver=www7"s), ab12);
    EXPECT_EQ(get_sessid("other=1; PHPSESSID=ab12"s), ab12);
    // Upper-case letters are not folded: the value is refused, not hashed as "ab12".
    EXPECT_EQ(get_sessid("PHPSESSID=AB12"s), std::nullopt);
    // Two ids leave the session ambiguous, so neither the first nor the last is picked.
    EXPECT_EQ(get_sessid("PHPSESSID=ab12; PHPSESSID=cd34"s), std::nullopt);
    EXPECT_EQ(get_sessid("appserver=www7"s), std::nullopt);
    EXPECT_EQ(get_sessid(""s), std::nullopt);
    EXPECT_EQ(get_sessid(std::nullopt), std::nullopt);
    // Repeats the first question after several that gave nothing, so a result carried over from an
    // earlier call would show.
    EXPECT_EQ(get_sessid("PHPSESSID=ab12; appserver=www7"s), ab12) << "asked again after others";
}

TEST(UriParams, DecodesTheQueryAsFormFields) {
    EXPECT_EQ(uriParams(mkuri("/inventory.php")), std::nullopt);
    EXPECT_EQ(uriParams(mkuri("/inventory.php?")), Params{});
    EXPECT_EQ(uriParams(mkuri("/x.php?a=1&b=two+words")), (Params{{"a", "1"}, {"b", "two words"}}));
    // Escapes take hex digits of either case, and %e9 stays the single byte E9. An escaped plus
    // remains a plus, a repeated name keeps both pairs in order, and a name without "=" gets an
    // empty value.
    EXPECT_EQ(uriParams(mkuri("/x.php?q=%41%2b%2B%e9&q=2&flag")),
              (Params{{"q", "A++\xe9"}, {"q", "2"}, {"flag", ""}}));
    // The fragment is no part of the query, so b=2 must not appear.
    EXPECT_EQ(uriParams(mkuri("/x.php?a=1#b=2")), (Params{{"a", "1"}}));
}

TEST(FormFields, KeepBrokenEscapesAsTheyAre) {
    // An escape needs two hex digits; the percent sign stays when they are wrong, cut off by "&"
    // or cut off by the end of the text.
    EXPECT_EQ(decodeFormFields("a=%zz&b=%4&c=%&d=1%2"), (Params{{"a", "%zz"}, {"b", "%4"}, {"c", "%"}, {"d", "1%2"}}));
    // Empty pieces between ampersands give no pair, and only the first "=" splits, so x keeps
    // "a=b".
    EXPECT_EQ(decodeFormFields("&&x=a=b&"), (Params{{"x", "a=b"}}));
    EXPECT_EQ(decodeFormFields(""), Params{});
}

TEST(Mkuri, ParsesReferencesAndRefusesOtherTexts) {
    EXPECT_EQ(mkuri("/game.php").path, "/game.php");
    EXPECT_EQ(mkuri("http://127.0.0.1:18481/").host(), "127.0.0.1");
    EXPECT_THROW(mkuri("/a b"), InternalError);
}

TEST(LookupEnv, FindsOnlyTheExactName) {
    testsupport::ScopedEnv set("BRIMVANE_TEST_LOOKUP", "value=with=equals");
    testsupport::ScopedEnv empty("BRIMVANE_TEST_EMPTY", "");
    EXPECT_EQ(lookupEnv("BRIMVANE_TEST_LOOKUP"), "value=with=equals");
    // A variable that is set but empty differs from one that is unset.
    EXPECT_EQ(lookupEnv("BRIMVANE_TEST_EMPTY"), "");
    EXPECT_EQ(lookupEnv("brimvane_test_lookup"), std::nullopt);
    EXPECT_EQ(lookupEnv("BRIMVANE_TEST_LOOKU"), std::nullopt);
}

class DirPathForTest : public ::testing::Test {
protected:
    // The framework builds a new fixture for each test, so each has its own TempDir object.
    testsupport::TempDir dir_;
};

TEST_F(DirPathForTest, PutsTheKindBelowBrimvaneDirectoryAndCreatesIt) {
    struct Case {
        std::string base, kind, expected;
    };
    const std::string root = dir_.path();
    // A base ending in a slash or a backslash gets no second separator. The "sqlite3 log" case
    // comes before "log", so logs/ already exists as a parent when it is asked for itself.
    const std::vector<Case> cases = {
        {root + "/plain", "state", root + "/plain/state/"},
        {root + "/slash/", "state", root + "/slash/state/"},
        {root + "/back\\", "state", root + "/back\\state/"},
        {root + "/kinds", "sqlite3 log", root + "/kinds/logs/raw/"},
        {root + "/kinds", "log", root + "/kinds/logs/"},
        {root + "/kinds", "detailed log", root + "/kinds/logs/detailed/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.kind);
        testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", c.base);
        EXPECT_EQ(dirPathFor(c.kind), c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(c.expected));
        EXPECT_EQ(dirPathFor(c.kind), c.expected);  // an existing directory is fine
    }
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", root);
    EXPECT_EQ(filePathFor("state", "Hero.state.sqlite3"), root + "/state/Hero.state.sqlite3");
}

TEST_F(DirPathForTest, DefaultsToTheUsersDataDirectory) {
    testsupport::ScopedEnv unset("BRIMVANE_DIRECTORY", std::nullopt);
    {
        testsupport::ScopedEnv xdg("XDG_DATA_HOME", dir_.path() + "/xdg");
        EXPECT_EQ(dirPathFor("state"), dir_.path() + "/xdg/brimvane/state/");
        // An empty setting is no setting: never the root directory.
        testsupport::ScopedEnv empty("BRIMVANE_DIRECTORY", "");
        EXPECT_EQ(dirPathFor("state"), dir_.path() + "/xdg/brimvane/state/");
        EXPECT_EQ(baseDirectory(), dir_.path() + "/xdg/brimvane/");
    }
    testsupport::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
    // HOME has to point into the temporary directory, because dirPathFor creates what it names and
    // would otherwise do so in the real home.
    testsupport::ScopedEnv home("HOME", dir_.path() + "/home");
    EXPECT_EQ(dirPathFor("state"), dir_.path() + "/home/.local/share/brimvane/state/");
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/home/.local/share/brimvane/state"));
}

TEST_F(DirPathForTest, RefusesUnknownKindsAndReportsDirectoriesThatCannotBeMade) {
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", dir_.path());
    try {
        dirPathFor("cache");
        FAIL() << "unknown kind accepted";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "InternalError \"Invalid directory path type: cache\"");
    }
    // The kind is refused before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/cache"));
    testsupport::writeFile(dir_.path() + "/file", "x");
    // A regular file as the base makes creating the directory below it fail; the file itself must
    // keep its content.
    testsupport::ScopedEnv fileBase("BRIMVANE_DIRECTORY", dir_.path() + "/file");
    EXPECT_THROW(dirPathFor("state"), std::filesystem::filesystem_error);
    EXPECT_EQ(testsupport::readFile(dir_.path() + "/file"), "x");
}

TEST(ConstantTimeEquals, IsTrueOnlyForTheSameBytes) {
    EXPECT_TRUE(constantTimeEquals("0123abcd", "0123abcd"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    // Near misses: last byte changed, first byte changed, one byte short, one byte long, empty,
    // and other letter case.
    for (const char* other : {"0123abce", "1123abcd", "0123abc", "0123abcd0", "", "0123ABCD"})
        EXPECT_FALSE(constantTimeEquals(other, "0123abcd")) << other;
    // The difference lies behind a NUL, so a comparison that stopped there would call these equal.
    EXPECT_FALSE(constantTimeEquals("a\0b"s, "a\0c"s));
}

TEST(LookupParam, TakesTheFirstPairWithTheName) {
    Params params{{"pwd", "query"}, {"which", ""}, {"pwd", "form"}};
    EXPECT_EQ(lookupParam(params, "pwd"), std::optional<std::string>("query"));
    // A pair with an empty value is found, unlike a name that is absent.
    EXPECT_EQ(lookupParam(params, "which"), std::optional<std::string>(""));
    EXPECT_EQ(lookupParam(params, "Pwd"), std::nullopt);
}

TEST(CheckedFileNamePart, RefusesNamesThatLeaveTheirDirectory) {
    // The function returns a reference, so with a temporary argument like this one the result may
    // be used only within the same statement.
    EXPECT_EQ(checkedFileNamePart("Hero Name_1", "character name"), "Hero Name_1");
    // Two dots are refused inside a name too, not just when they are the whole name.
    for (const std::string& bad : {""s, "a/b"s, "a\\b"s, ".."s, "a..b"s, "c:"s, "a\nb"s, "a\0b"s}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(checkedFileNamePart(bad, "character name"), InternalError);
    }
}

}  // namespace
}  // namespace brimvane
