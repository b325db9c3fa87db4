/*
 * Checks how an encounter name is found and how records turn into the lines of a page. TurnGroup
 * builds records and page texts from short load lists and notes every lookup, so tests see both
 * the name and how far the search went. The page tests build records with record() and pass a
 * lookup of their own, then read the day's text out of the returned lines.
 */
#include "reports/report_page.h"

#include <gtest/gtest.h>

#include <map>

#include "support/pageload_fixture.h"

namespace brimvane {
namespace {

using testsupport::boxTitlePage;
using testsupport::fightPage;
using testsupport::resultsBoxPage;

struct Load {
    std::string path;
    // Turns this load used up, added to the fixed starting turn.
    int64_t spent;
    std::string page;
};

// A turn group of consecutive page loads at one turn, with its page texts.
class TurnGroup {
public:
    explicit TurnGroup(std::vector<Load> loads) {
        // Indexes count from 1 in load order, so looked() shows which loads the search reached.
        int64_t idx = 1;
        for (const Load& load : loads) {
            LogPageload r;
            r.logidx = idx++;
            r.effuri = *brimvane::Uri::parseReference(load.path);
            // Each record starts at turn 4, which keeps them in one turn group whatever a load
            // spends.
            r.turn_before = 4;
            r.turn_after = 4 + load.spent;
            records_.push_back(r);
            pages_[r.logidx] = load.page;
        }
    }
    std::string name() {
        return encounterName(records_, [this](int64_t idx) {
            // Noted before the text is fetched, in the order the search asks.
            looked_.push_back(idx);
            return pages_.at(idx);
        });
    }
    const std::vector<int64_t>& looked() const { return looked_; }

private:
    std::vector<LogPageload> records_;
    std::map<int64_t, std::string> pages_;
    std::vector<int64_t> looked_;
};

TEST(ReportEncounterNames, TheSearchWalksBackOverEncounterPagesOfOnePath) {
    const std::string plain = "<html>nothing</html>";
    // Loads are listed in log order, while the search starts at the last. In the path change case
    // /choice.php is remembered, /adventure.php differs and ends the search, and /main.php is not
    // reached.
    struct Case {
        std::string what;
        std::vector<Load> loads;
        std::string name;
    } cases[] = {
        {"a fight page names its monster without a turn", {{"/fight.php", 0, fightPage("a bristly hog")}}, "a bristly hog"},
        {"a choice without a name takes the earlier choice's title",
         {{"/choice.php", 0, resultsBoxPage("Adventure Results:", "A Muddy Fork")}, {"/choice.php", 0, plain}},
         "A Muddy Fork"},
        {"a change of encounter path stops the search",
         {{"/main.php", 0, plain}, {"/adventure.php", 0, plain}, {"/choice.php", 1, plain}},
         "??? /choice.php <- /adventure.php ???"},
        {"a page that is no encounter stops the search",
         {{"/main.php", 0, plain}, {"/fight.php", 0, plain}, {"/fight.php", 1, plain}}, "??? /fight.php <- /main.php ???"},
        {"a named page that is no encounter needs a turn", {{"/main.php", 0, boxTitlePage("The Map")}}, "??? ? <- /main.php ???"},
        {"a named page that is no encounter but spent a turn", {{"/inv_use.php", 1, boxTitlePage("A Scroll")}}, "A Scroll"},
        {"two monster names leave the results title",
         {{"/fight.php", 1, fightPage("one") + fightPage("two") + boxTitlePage("A Double Fight")}}, "A Double Fight"},
        {"the first record reached without a name", {{"/fight.php", 0, plain}, {"/fight.php", 1, plain}}, "??? /fight.php ???"},
        {"a monster name stays as the page had it", {{"/fight.php", 0, fightPage("a fake &amp; \"odd\" > 'one'")}},
         "a fake &amp; \"odd\" > 'one'"},
        {"a results title stays as the page had it",
         {{"/choice.php", 0, resultsBoxPage("Adventure Results:", "Salt &amp; Pepper")}}, "Salt &amp; Pepper"},
        {"a box title stays as the page had it", {{"/choice.php", 0, boxTitlePage("Fish &#38; Chips")}},
         "Fish &#38; Chips"},
        {"paths are shown as text", {{"/a&b.php", 0, plain}}, "??? ? <- /a&amp;b.php ???"},
    };
    for (Case& c : cases) EXPECT_EQ(TurnGroup(c.loads).name(), c.name) << c.what;
}

TEST(ReportEncounterNames, TheSearchStopsAtTheFirstName) {
    TurnGroup group({{"/fight.php", 0, fightPage("early")}, {"/fight.php", 0, fightPage("late")},
                     {"/fight.php", 1, "<html></html>"}});
    EXPECT_EQ(group.name(), "late");
    // The last page has no name and the second has one, so page 1 must not be asked for.
    EXPECT_EQ(group.looked(), (std::vector<int64_t>{3, 2}));
}

// Container and path are the same for every record, so only the day and zone arguments can cut
// blocks.
LogPageload record(int64_t idx, int64_t day, std::string zone, int64_t turnBefore, int64_t turnAfter) {
    LogPageload r;
    r.logidx = idx;
    r.effuri = *brimvane::Uri::parseReference("/fight.php");
    r.ascensionday = day;
    r.zonecontainer = "Hills";
    r.zonename = std::move(zone);
    r.turn_before = turnBefore;
    r.turn_after = turnAfter;
    return r;
}

TEST(ReportPageLines, ATurnCounterThatGoesDownInsideARunStillGivesAPage) {
    // A new ascension logged into the same file: the turns start again.
    std::vector<LogPageload> records{record(1, 1, "Ridge", 500, 501), record(2, 1, "Ridge", 1, 2)};
    std::vector<std::string> lines = reportPageLines(records, [](int64_t) { return fightPage("a goat"); });
    // 25 header lines, one day and two closing lines; the day is therefore lines[25].
    ASSERT_EQ(lines.size(), 28u);
    // The zone runs from turn 500 to an exclusive end of 2, shown as 1. Its two turn lines keep
    // the zone block, while the day and container, each with one child, are left out.
    EXPECT_NE(lines[25].find("[500-1]</span> Ridge"), std::string::npos) << lines[25];
    EXPECT_NE(lines[25].find("(500)</span> a goat<br>"), std::string::npos);
    EXPECT_NE(lines[25].find("(1)</span> a goat<br>"), std::string::npos);
}

TEST(ReportPageLines, RunsAreCutOnlyWhereTheFieldChanges) {
    // The same zone twice, with another between: three zone runs, numbered in page order.
    std::vector<LogPageload> records{record(1, 1, "Ridge", 1, 1), record(2, 1, "Pier", 1, 1),
                                     record(3, 1, "Ridge", 1, 1)};
    // Every record starts and ends at turn 1, so no turn line is made and the lookup must not be
    // called; it throws to prove that.
    std::vector<std::string> lines = reportPageLines(records, [](int64_t) -> std::string { throw std::logic_error("no turn, no lookup"); });
    ASSERT_EQ(lines.size(), 28u);
    const std::string& day = lines[25];
    size_t z1 = day.find("<div id=\"z1\" class=\"z\">\n<span class=\"turnrange inside\">[#]</span> Ridge");
    size_t z2 = day.find("<div id=\"z2\" class=\"z\">\n<span class=\"turnrange inside\">[#]</span> Pier");
    size_t z3 = day.find("<div id=\"z3\" class=\"z\">\n<span class=\"turnrange inside\">[#]</span> Ridge");
    // npos is the largest size_t, so the rising order with z3 found also proves z1 and z2 found.
    EXPECT_TRUE(z1 < z2 && z2 < z3 && z3 != std::string::npos) << day;
    EXPECT_EQ(day.rfind("<div id=\"c1\" class=\"c\">", 0), 0u) << "the container holds three zones; the day only it";
}

}  // namespace
}  // namespace brimvane
