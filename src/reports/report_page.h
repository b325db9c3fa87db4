// The report page: LogPageload records grouped into days, zone containers,
// zones and turn groups, with the collapsible blocks, their toggle script,
// turn ranges, stat gains and the encounter name of every turn group, named
// from the page texts. Runs on the caller's thread. An encounter name is the
// page's own HTML and goes in as the page had it; every other text (zone
// names, containers, paths) is HTML-escaped. A page text that cannot be
// looked up fails the page.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "reports/log_report.h"

namespace brimvane {

// The stored page text of the row with the given index; fails when there is
// not exactly one such text.
using PageTextLookup = std::function<std::string(int64_t logidx)>;

// "#" for an empty range, "5" for one turn, "5-8" for several (end exclusive).
std::string format_number_range(int64_t start, int64_t end);

// The encounter name of one turn group (its records, in log order), searching
// its page texts from the last backwards, as HTML: a name as its page had it
// (never holding a "<"), or the paths of the search escaped.
std::string encounterName(std::span<const LogPageload> group, const PageTextLookup& pageText);

// The whole page as lines: the fixed header, one line per day, the footer.
std::vector<std::string> reportPageLines(const std::vector<LogPageload>& records, const PageTextLookup& pageText);

}  // namespace brimvane
