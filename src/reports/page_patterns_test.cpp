/*
 * Checks the hand-matched page patterns against the regular expressions they stand for, and the
 * encounter name chosen from them. Sample pages go through both a pattern and the regex helper,
 * and the two optional strings must be equal, so that test lists no expected names. A table of
 * pages then gives the name expected for each, and the last test covers patterns the constructor
 * must refuse.
 */
#include "reports/page_patterns.h"

#include <gtest/gtest.h>

#include "core/match_groups.h"
#include "support/pageload_fixture.h"

namespace brimvane {
namespace {

// These texts must follow any change to the patterns, or the comparison would set two different
// languages side by side.
const std::string kMonsterRegex = ">You're fighting <span id='monname'>([^<]*)</span><";
const std::string kResultsBoxRegex =
    "<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* Results:</b></td></tr><tr><td "
    "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>([^<]*)</b>";
const std::string kBoxTitleRegex = "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>";

// What the POSIX reading gives: the group of the one match, else nothing.
std::optional<std::string> regexOnlyCapture(const std::string& regex, const std::string& text) {
    auto matches = brimvane::matchGroups(regex, text);
    if (matches.size() != 1) return std::nullopt;
    return matches[0][0];
}

// An empty capture stays a set optional holding "", so it does not compare equal to no match.
std::optional<std::string> asString(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(PagePatterns, AgreeWithThePosixReadingOfTheirRegularExpressions) {
    using testsupport::boxTitlePage;
    using testsupport::fightPage;
    using testsupport::resultsBoxPage;
    // Everything up to the captured name. In the doubled case the first start fails, because its
    // run ends at once at the second "<b>" and not at "</span><"; the second start then yields
    // "nested".
    const std::string prefix = "<b>You're fighting <span id='monname'>";
    std::vector<std::string> texts{
        "",
        fightPage("a grumbling snark"),
        fightPage(""),
        fightPage("two\nlines & \"quotes\""),
        fightPage("a snark") + fightPage("a snark"),
        fightPage("one") + fightPage("two"),
        prefix + "no closing tag",
        prefix + "wrong</b><" + fightPage("after a near miss"),
        prefix + prefix + "nested</span><",
        prefix + "tail</span>",  // no "<" after the closing tag
        fightPage(std::string("nul\0inside", 10)),
        resultsBoxPage("Adventure Results:", "The Gloomy Gate"),
        resultsBoxPage("Results:", "A bare heading"),
        resultsBoxPage("Combat Results:", ""),
        resultsBoxPage("Adventure9 Results:", "a digit in the heading"),
        resultsBoxPage("Adventure Results:", "once") + resultsBoxPage("Adventure Results:", "twice"),
        boxTitlePage("Noncombat Puzzle"),
        boxTitlePage(""),
        boxTitlePage("Adventure Results:"),
        boxTitlePage("first") + boxTitlePage("second"),
        boxTitlePage("a < b"),
    };
    // Each text goes to all three patterns, so a page made for one also tests the near misses of
    // the others.
    for (const std::string& text : texts) {
        EXPECT_EQ(asString(monsterNamePattern().onlyCapture(text)), regexOnlyCapture(kMonsterRegex, text)) << text;
        EXPECT_EQ(asString(resultsBoxNamePattern().onlyCapture(text)), regexOnlyCapture(kResultsBoxRegex, text))
            << text;
        EXPECT_EQ(asString(boxTitlePattern().onlyCapture(text)), regexOnlyCapture(kBoxTitleRegex, text)) << text;
    }
}

TEST(PagePatterns, EncounterNameTakesTheMonsterThenTheResultsTitles) {
    using testsupport::boxTitlePage;
    using testsupport::fightPage;
    using testsupport::resultsBoxPage;
    // Two monster names make that pattern give nothing, so the fog page falls through to its box
    // title; the bare results headings are refused as titles and leave no name.
    struct Case {
        std::string page;
        std::optional<std::string> name;
    } cases[] = {
        {fightPage("a grumbling snark"), "a grumbling snark"},
        {fightPage("x") + fightPage("y") + boxTitlePage("Lost in the Fog"), "Lost in the Fog"},
        {resultsBoxPage("Adventure Results:", "The Gloomy Gate"), "The Gloomy Gate"},
        {boxTitlePage("Adventure Results:"), std::nullopt},
        {boxTitlePage("Results:"), std::nullopt},
        {boxTitlePage("A Fork in the Path"), "A Fork in the Path"},
        {"<html>plain</html>", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(encounterNameOnPage(c.page), c.name) << c.page;
}

TEST(PagePatterns, ARunMustEndWhereItsLiteralBegins) {
    using Run = PagePattern::Run;
    // The "a" of "abc" is itself a letter, so the run would have no fixed end.
    EXPECT_THROW(PagePattern("<b>", {Run{PagePattern::CharClass::Letter, false, true, "abc"}}), std::logic_error);
    EXPECT_THROW(PagePattern("", {}), std::logic_error);
}

}  // namespace
}  // namespace brimvane
