/*
 * Checks URI parsing, printing, reference resolution and dot-segment removal against fixed texts.
 * The parse tests look at the stored components with their delimiters, then at round trips through
 * text(), refused inputs and port limits. The resolution tests parse a reference and a base,
 * combine them and compare the printed result, so a failure there can come from parsing, merging
 * or printing. The tests share no state and can run in any order.
 */
#include "core/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/failures.h"

namespace brimvane {
namespace {

TEST(UriParse, KeepsEachComponentWithItsDelimiters) {
    auto uri = Uri::parseAbsolute("http://user:pw@www.example.com:8080/a/b.php?x=1&y=%20#frag");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->scheme, "http:");
    ASSERT_TRUE(uri->authority);
    EXPECT_EQ(uri->authority->userInfo, "user:pw@");
    EXPECT_EQ(uri->authority->regName, "www.example.com");
    EXPECT_EQ(uri->authority->port, ":8080");
    EXPECT_EQ(uri->path, "/a/b.php");
    EXPECT_EQ(uri->query, "?x=1&y=%20");
    EXPECT_EQ(uri->fragment, "#frag");
    EXPECT_EQ(uri->host(), "www.example.com");
    EXPECT_EQ(uri->portNumber(), 8080);

    // The colons inside the brackets must not be read as a port separator, and the brackets stay
    // part of the host.
    auto v6 = Uri::parseAbsolute("http://[::1]:80/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->portNumber(), 80);

    auto relative = Uri::parseReference("game.php?");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(relative->isAbsolute());
    EXPECT_FALSE(relative->authority);
    // A lone "?" is a present but empty query. It must stay distinct from "", because resolution
    // treats the two differently.
    EXPECT_EQ(relative->query, "?");
}

TEST(UriParse, SchemesReadInTheirLowerCaseForm) {
    auto uri = Uri::parseAbsolute("HTTPS://Game.Example:8443/x");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->scheme, "https:");
    // Only the scheme is lower-cased; the host keeps the letters it was given.
    EXPECT_EQ(uri->text(), "https://Game.Example:8443/x");
}

TEST(UriParse, PrintsBackTheTextItParsed) {
    for (const char* text : {"http://a/b/c/d;p?q", "https://www.example.com/", "http://127.0.0.1:18481/x?a=1#f",
                             "http://a", "http://a:/", "file:///etc/x", "mailto:someone@example.com", "g:h",
                             "/game.php", "game.php", "?x", "#f", "", "//host/p", "./a:b", "a/b:c",
                             "/fight.php?action=attack&whichskill=%2B1", "http://u@h/~p!$&'()*+,;=:@/"}) {
        SCOPED_TRACE(text);
        auto uri = Uri::parseReference(text);
        // ASSERT leaves the test at the first text that does not parse, before the empty optional
        // would be dereferenced below.
        ASSERT_TRUE(uri);
        EXPECT_EQ(uri->text(), text);
    }
}

TEST(UriParse, RefusesBlanksAndOtherCharactersOutsideTheGrammar) {
    // Besides blanks and stray characters, the list covers broken escapes ("%zz", "%4"), a port
    // with a letter, two ports, an unclosed bracket, text after a bracket, a second "#" and a
    // second "@".
    for (const char* text : {"http://a/b c", " http://a/", "http://a/ ", "/a b", "a b", "http://a b/", "?a b",
                             "#a b", "/a\tb", "/a\nb", "http://a/%zz", "http://a/%4", "/%", "http://a:8x/",
                             "http://a:80:80/", "1a:b", "http://[::1/", "http://[::1]x/",
                             "http://a/b\"c", "<a>", "/a{b}", "/a\\b", "/a|b", "/a^b", "/a`b", "#a#b",
                             "http://a@b@c/", "/\x01", "/caf\xe9"}) {
        SCOPED_TRACE(text);
        // parseReference is the more lenient of the two parsers, so what it refuses is refused by
        // parseAbsolute too.
        EXPECT_FALSE(Uri::parseReference(text));
    }
    EXPECT_TRUE(Uri::parseReference("a:b/c"));  // "a:" is a valid scheme
    // The next three are valid references, refused here just because they have no scheme.
    EXPECT_FALSE(Uri::parseAbsolute("/game.php"));
    EXPECT_FALSE(Uri::parseAbsolute("//host/p"));
    EXPECT_FALSE(Uri::parseAbsolute(""));
}

TEST(UriParse, PortNumbersOnlyWhenDigitsAreThere) {
    EXPECT_EQ(Uri::parseAbsolute("http://a/")->portNumber(), std::nullopt);
    EXPECT_EQ(Uri::parseAbsolute("http://a:/")->portNumber(), std::nullopt);
    // Port 0 is a number that was given, and differs from the nullopt of a missing port.
    EXPECT_EQ(Uri::parseAbsolute("http://a:0/")->portNumber(), 0);
    EXPECT_EQ(Uri::parseAbsolute("http://a:65535/")->portNumber(), 65535);
    EXPECT_EQ(Uri::parseAbsolute("http://a:65536/")->portNumber(), std::nullopt);
    // This value does not fit in 64 bits. The conversion gives up at the fifth digit, when 99999
    // exceeds 65535, so it never overflows.
    EXPECT_EQ(Uri::parseAbsolute("http://a:99999999999999999999/")->portNumber(), std::nullopt);
    EXPECT_EQ(Uri::parseReference("/x")->portNumber(), std::nullopt);
}

struct ResolutionCase {
    const char* reference;
    const char* expected;
};

// The normal and abnormal examples of RFC 3986, sections 5.4.1 and 5.4.2.
TEST(UriResolve, ResolvesTheStandardExamples) {
    // With "../../../g" the merged path is "/b/c/../../../g"; two steps up empty it, the third has
    // nothing to remove, and "/g" is left. Dots after "?" or "#" stay as they are, because just
    // the path goes through removeDotSegments.
    const std::vector<ResolutionCase> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    const Uri base = *Uri::parseAbsolute("http://a/b/c/d;p?q");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        auto reference = Uri::parseReference(c.reference);
        ASSERT_TRUE(reference);
        EXPECT_EQ(reference->resolvedAgainst(base).text(), c.expected);
    }
}

TEST(UriResolve, HandlesBasesWithoutPathAndTheGameServersPages) {
    const Uri bare = *Uri::parseAbsolute("http://a");
    EXPECT_EQ(Uri::parseReference("g")->resolvedAgainst(bare).text(), "http://a/g");
    // An empty reference copies the base path unchanged, so no slash is added to a base that has
    // none.
    EXPECT_EQ(Uri::parseReference("")->resolvedAgainst(bare).text(), "http://a");
    const Uri game = *Uri::parseAbsolute("http://www.example.com:80/game.php?x=1");
    EXPECT_EQ(Uri::parseReference("/fight.php?action=attack")->resolvedAgainst(game).text(),
              "http://www.example.com:80/fight.php?action=attack");
    // "main.php" replaces the last segment of "/game.php", and the base's query is dropped because
    // the reference has a path.
    EXPECT_EQ(Uri::parseReference("main.php")->resolvedAgainst(game).text(), "http://www.example.com:80/main.php");
    // An absolute reference ignores the base but still has its dot segments removed.
    EXPECT_EQ(Uri::parseReference("https://other/x/../y")->resolvedAgainst(game).text(), "https://other/y");
}

TEST(UriResolve, RemovesDotSegmentsAsTheStandardShows) {
    EXPECT_EQ(removeDotSegments("/a/b/c/./../../g"), "/a/g");
    // The input may be relative: "content=5" is taken back together with its slash, and "/6" is
    // then added to "mid".
    EXPECT_EQ(removeDotSegments("mid/content=5/../6"), "mid/6");
    EXPECT_EQ(removeDotSegments("/.."), "/");
    EXPECT_EQ(removeDotSegments("/a/.."), "/");
    EXPECT_EQ(removeDotSegments(""), "");
    // The empty segment between the two slashes counts as a segment, so ".." removes just "/b" and
    // the double slash stays.
    EXPECT_EQ(removeDotSegments("/a//b/../c"), "/a//c");
}

TEST(Mkuri, ParsesReferencesAndRefusesOtherTexts) {
    EXPECT_EQ(mkuri("/game.php").path, "/game.php");
    EXPECT_EQ(mkuri("http://127.0.0.1:18481/").host(), "127.0.0.1");
    // The blank makes the text unparsable, which mkuri reports by throwing.
    EXPECT_THROW(mkuri("/a b"), InternalError);
}

}  // namespace
}  // namespace brimvane
