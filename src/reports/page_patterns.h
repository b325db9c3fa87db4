// The patterns that name an encounter in a logged page text (the monster
// name, the results box titles), matched without a regular-expression engine:
// each pattern is a literal followed by runs of one character class, each run
// ending where a literal begins whose first character is outside the class.
// At any start such a pattern has at most one match, so substring searches
// find exactly the matches of the POSIX leftmost-longest reading. Values;
// safe on any thread. Matching never fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvane {

class PagePattern {
public:
    enum class CharClass { NotLessThan, Letter };  // [^<], [a-zA-Z]
    struct Run {
        CharClass chars;
        bool atLeastOne;   // "+" rather than "*"
        bool captured;     // the pattern's one group
        std::string then;  // the literal after the run; must not start inside the class
    };

    // Throws std::logic_error when a run's following literal could start inside it.
    PagePattern(std::string start, std::vector<Run> runs);
    PagePattern(const PagePattern&) = delete;  // the searcher points into start_
    PagePattern& operator=(const PagePattern&) = delete;

    // The group's text when the pattern matches the whole text exactly once;
    // the search stops at the second match.
    std::optional<std::string_view> onlyCapture(std::string_view text) const;

private:
    struct Match {
        size_t end;
        std::string_view capture;
    };
    std::optional<Match> matchAt(std::string_view text, size_t pos) const;

    std::string start_;
    std::boyer_moore_horspool_searcher<std::string::const_iterator> findStart_;
    std::vector<Run> runs_;
};

// ">You're fighting <span id='monname'>([^<]*)</span><"
const PagePattern& monsterNamePattern();
// The bold name under a "... Results:" box heading.
const PagePattern& resultsBoxNamePattern();
// "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>"
const PagePattern& boxTitlePattern();

// The results title of a page: the bold name under a results box, else a box
// title other than "Adventure Results:" and "Results:".
std::optional<std::string> resultsTitle(std::string_view page);
// The monster name when it shows once, else the results title.
std::optional<std::string> encounterNameOnPage(std::string_view page);

}  // namespace brimvane
