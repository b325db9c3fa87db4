// Encounter-name patterns over logged page texts.
#include "reports/page_patterns.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace brimvane {

namespace {

// NotLessThan accepts every other character, line breaks included; Letter is plain ASCII and does
// not depend on the locale.
bool inClass(PagePattern::CharClass chars, char c) {
    switch (chars) {
    case PagePattern::CharClass::NotLessThan:
        return c != '<';
    case PagePattern::CharClass::Letter:
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return false;
}

}  // namespace

// The searcher keeps iterators into start_, so start_ has to be initialised first, which its place
// in the class ensures. A run of NotLessThan followed by "abc" is refused, since the run would
// swallow the "a".
PagePattern::PagePattern(std::string start, std::vector<Run> runs)
    : start_(std::move(start)), findStart_(start_.begin(), start_.end()), runs_(std::move(runs)) {
    if (start_.empty()) throw std::logic_error("a page pattern starts with a literal");
    for (const Run& run : runs_)
        if (run.then.empty() || inClass(run.chars, run.then[0]))
            throw std::logic_error("a page pattern's run must end where its literal begins");
}

// The caller must already have found start_ at pos; it is skipped here without a check. Each run
// takes as much as it can and never gives any back, which is enough because its following literal
// cannot begin inside the run.
std::optional<PagePattern::Match> PagePattern::matchAt(std::string_view text, size_t pos) const {
    pos += start_.size();
    std::string_view capture;
    for (const Run& run : runs_) {
        size_t runStart = pos;
        while (pos < text.size() && inClass(run.chars, text[pos])) ++pos;
        if (run.atLeastOne && pos == runStart) return std::nullopt;
        // Near the end of the text substr gives a shorter piece, which compares unequal, so a
        // cut-off page is simply no match.
        if (text.substr(pos, run.then.size()) != run.then) return std::nullopt;
        if (run.captured) capture = text.substr(runStart, pos - runStart);
        pos += run.then.size();
    }
    return Match{pos, capture};
}

// No match and several matches both give nothing. The result is a view into text and is valid only
// as long as that text is.
std::optional<std::string_view> PagePattern::onlyCapture(std::string_view text) const {
    std::optional<std::string_view> found;
    size_t from = 0;
    while (true) {
        // The starts are long literals: a skipping search passes most of a page unread.
        const char* hit = std::search(text.data() + from, text.data() + text.size(), findStart_);
        if (hit == text.data() + text.size()) return found;
        size_t at = static_cast<size_t>(hit - text.data());
        auto match = matchAt(text, at);
        if (!match) {
            // Only one character is skipped after a failed start, so a start that overlaps it is
            // still found.
            from = at + 1;
            continue;
        }
        if (found) return std::nullopt;  // a second match
        found = match->capture;
        from = match->end;
    }
}

// Built once on first use and shared by reference, as patterns cannot be copied. The name may be
// empty, since the run does not ask for a character.
const PagePattern& monsterNamePattern() {
    static const PagePattern pattern(">You're fighting <span id='monname'>",
                                     {{PagePattern::CharClass::NotLessThan, false, true, "</span><"}});
    return pattern;
}

// The first run takes a single word or none: "Adventure Results:" fits, but with two words before
// "Results:" the run stops at the first space and the literal fails.
const PagePattern& resultsBoxNamePattern() {
    static const PagePattern pattern(
        "<td style=\"color: white;\" align=center bgcolor=blue><b>",
        {{PagePattern::CharClass::Letter, false, false,
          " Results:</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td>"
          "<center><b>"},
         {PagePattern::CharClass::NotLessThan, false, true, "</b>"}});
    return pattern;
}

const PagePattern& boxTitlePattern() {
    static const PagePattern pattern("<tr><td style=\"color: white;\" align=center bgcolor=blue><b>",
                                     {{PagePattern::CharClass::NotLessThan, true, true, "</b></td></tr>"}});
    return pattern;
}

std::optional<std::string> resultsTitle(std::string_view page) {
    if (auto name = resultsBoxNamePattern().onlyCapture(page)) return std::string(*name);
    auto title = boxTitlePattern().onlyCapture(page);
    // A box title that is only the heading names no encounter, so it is dropped.
    if (title && *title != "Adventure Results:" && *title != "Results:") return std::string(*title);
    return std::nullopt;
}

// A page with two monster names is treated like one with none and falls through to the results
// title.
std::optional<std::string> encounterNameOnPage(std::string_view page) {
    if (auto name = monsterNamePattern().onlyCapture(page)) return std::string(*name);
    return resultsTitle(page);
}

}  // namespace brimvane
