/*
 * Checks where the message block lands in a page and that the bytes around it stay unchanged.
 * Literal expectations come first: the bare block at the start for pages without a usable marker,
 * the centred one before the last usable marker otherwise. The final test runs the pattern itself
 * through matchGroups over several pages and rebuilds the expected result from its groups, so the
 * plain searches and the pattern are held to the same split.
 */
#include "server/error_page.h"

#include <gtest/gtest.h>

#include "core/match_groups.h"

namespace brimvane {
namespace {

const std::string kMarker = "<div style='overflow: auto'><center><table";
// Holds the colour red and the text oops, so it fits only expectations for errorPage called with
// that message.
const std::string kBlock = "<center><table width=95%><tr><td><pre style=\"color: red\">oops</pre></td></tr></table></center><br>";

TEST(ErrorPage, PlaceholderGetsTheBlockInFront) {
    EXPECT_EQ(errorPage("oops", kNoPageLoadedPlaceholder), "<pre style=\"color: red\">oops</pre>{ No page loaded. }");
    EXPECT_EQ(insertMessageBlock("green", "a<b>&c", "x"), "<pre style=\"color: green\">a<b>&c</pre>x");
}

TEST(ErrorPage, GameLayoutGetsTheCentredBlockBeforeTheMarker) {
    std::string page = "<html><body>top" + kMarker + "><tr>content</tr></table></div></body></html>\n";
    EXPECT_EQ(errorPage("oops", page),
              "<html><body>top" + kBlock + kMarker + "><tr>content</tr></table></div></body></html>\n");
}

TEST(ErrorPage, PagesOfAnotherLayoutGetTheBlockAtTheStart) {
    const std::string pre = "<pre style=\"color: red\">oops</pre>";
    for (const std::string& page : {
             "top" + kMarker + "content",                   // no "</body></html>"
             kMarker + "content</body></html>",             // nothing before the marker
             "top" + kMarker + "</body></html>",            // nothing between marker and end
             "top</body></html>" + kMarker + "content",     // the end comes before the marker
             std::string(),
         }) {
        EXPECT_EQ(errorPage("oops", page), pre + page) << page;
    }
}

TEST(ErrorPage, TheLastUsableMarkerIsChosenAndLineBreaksDoNotMatter) {
    std::string page = "a\n" + kMarker + "one</body></html>\nb" + kMarker + "two\n</body></html>tail";
    EXPECT_EQ(errorPage("oops", page),
              "a\n" + kMarker + "one</body></html>\nb" + kBlock + kMarker + "two\n</body></html>tail");
    // A second marker with no content before the last end still leaves the first one usable.
    std::string late = "a" + kMarker + "one" + kMarker + "</body></html>";
    // The second marker touches the end tags, one character past where the backward search may
    // start. The search therefore lands on the first marker, and the text one plus the second
    // marker become the content.
    EXPECT_EQ(errorPage("oops", late), "a" + kBlock + kMarker + "one" + kMarker + "</body></html>");
}

TEST(ErrorPage, MessageKeepsItsNewlineInsideThePreBlock) {
    EXPECT_EQ(errorPage("line1\nline2", "{ Brimvane page processing. }"),
              "<pre style=\"color: red\">line1\nline2</pre>{ Brimvane page processing. }");
}

// The split is the one the anchored leftmost-longest pattern gives.
TEST(ErrorPage, SplitAgreesWithThePosixPattern) {
    const std::string pattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
    // The second page has two usable markers and two ends: the first group stretches to the later
    // marker, and the content runs on to the last end.
    const std::vector<std::string> pages = {
        "x" + kMarker + "y</body></html>",
        "xx" + kMarker + "y" + kMarker + "z</body></html>w</body></html>",
        "x" + kMarker + kMarker + "</body></html>",
        "x" + kMarker + "y</body></html></body></html>",
        "\n" + kMarker + "\n</body></html>\n",
        "plain page",
    };
    for (const auto& page : pages) {
        auto matches = brimvane::matchGroups(pattern, page);
        std::string expected;
        if (matches.empty()) {
            expected = "<pre style=\"color: red\">m</pre>" + page;
        } else {
            // The pattern's first group is g[0]. The five groups cover the whole page, so joining
            // them with the block after g[0] loses nothing.
            const auto& g = matches[0];
            expected = g[0] + "<center><table width=95%><tr><td><pre style=\"color: red\">m</pre>"
                              "</td></tr></table></center><br>" + g[1] + g[2] + g[3] + g[4];
        }
        EXPECT_EQ(errorPage("m", page), expected) << page;
    }
}

}  // namespace
}  // namespace brimvane
