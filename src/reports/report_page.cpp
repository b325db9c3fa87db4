// The report page: grouping, blocks, labels, turn lines and encounter names.
#include "reports/report_page.h"

#include <optional>

#include "reports/html_text.h"
#include "reports/page_patterns.h"

namespace brimvane {

namespace {

using Records = std::span<const LogPageload>;

// A block has no inline display style at first, so the first click takes the else branch and opens
// it, although the class hides it. Returning false keeps the browser from following the "#" link.
const std::vector<std::string>& pageHeader() {
    static const std::vector<std::string> lines{
        "<html>",
        "<head>",
        "  <style>",
        "    body { font-family: monospace; }",
        "    .expander { color: green; }",
        "    .turnrange { color: blue; }",
        "    .turnrange.pageload { color: darkcyan; }",
        "    .inside { min-width: 12em; }",
        "    .details { margin-left: 20px; color: dimgray; display: none; }",
        "  </style>",
        "  <script type=\"text/javascript\">",
        "    function toggle(t, id) {",
        "      if (id.style.display == 'block') {",
        "        t.innerHTML = '[+]'",
        "        id.style.display = 'none'",
        "        return false",
        "      } else {",
        "        t.innerHTML = '[-]'",
        "        id.style.display = 'block'",
        "        return false",
        "      }",
        "    }",
        "  </script>",
        "</head>",
        "<body>"};
    return lines;
}

// Whole numbers of any sign, also the differences of two 64-bit numbers.
std::string showWide(__int128 n) {
    bool negative = n < 0;
    // Negated as unsigned, since the lowest signed value has no positive counterpart and negating
    // it would overflow.
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    } while (u != 0);
    return negative ? "-" + digits : digits;
}

std::string showSigned(__int128 n) { return n < 0 ? showWide(n) : "+" + showWide(n); }

// Spans from the first record's start to the last one's end, so the run must not be empty. Turns 4
// to 7 give "[4-6]" for a block and "(4-6)" for a turn line.
std::string turnRangeSpan(Records run, bool pageloadStyle) {
    std::string range = format_number_range(run.front().turn_before, run.back().turn_after);
    std::string text = pageloadStyle ? "(" + range + ")" : "[" + range + "]";
    return std::string("<span class=\"turnrange inside") + (pageloadStyle ? " pageload" : "") + "\">" + text +
           "</span>";
}

std::string statGains(Records run) {
    const BaseStats& before = run.front().stats_before;
    const BaseStats& after = run.back().stats_after;
    // Widened before the subtraction, so two far-apart values cannot overflow; no change shows as
    // "+0".
    auto gain = [&](size_t i) { return showSigned(static_cast<__int128>(after[i]) - before[i]); };
    return "(" + gain(0) + " mus, " + gain(1) + " mys, " + gain(2) + " mox)";
}

// Cuts the records into runs of consecutive records with an equal key.
template <class Key>
std::vector<Records> runsOf(Records records, Key key) {
    // Keys A, A, B, A give runs of 2, 1 and 1. No run is empty, which the front() and back() calls
    // elsewhere count on, and empty input gives no runs. The runs are views, so the records must
    // outlive them.
    std::vector<Records> runs;
    size_t begin = 0;
    for (size_t i = 1; i <= records.size(); ++i) {
        // The step one past the end closes the last run; the size test comes first so that
        // records[i] is not read there.
        if (i == records.size() || key(records[i]) != key(records[begin])) {
            runs.push_back(records.subspan(begin, i - begin));
            begin = i;
        }
    }
    return runs;
}

// An encounter name is a page's own HTML, taken by a [^<] run, and stands in
// element content, where only a "<" could open markup. It goes in as the page
// had it, so the game's character references show as their characters; a "<"
// is escaped all the same, so the guarantee does not rest on the patterns.
std::string pageHtmlInContent(const std::string& capture) {
    if (capture.find('<') == std::string::npos) return capture;
    std::string out;
    for (char c : capture) out += c == '<' ? std::string("&lt;") : std::string(1, c);
    return out;
}

bool isEncounterPath(const std::string& path) {
    return path == "/fight.php" || path == "/choice.php" || path == "/adventure.php";
}

// Renders a day into nested blocks, from container to zone to turn line. One renderer serves the
// whole page, since its counters keep the element ids unique. It holds only a reference to the
// lookup, which must outlive it.
class PageRenderer {
public:
    explicit PageRenderer(const PageTextLookup& pageText) : pageText_(pageText) {}

    std::string day(Records run) {
        // Taken before the children are rendered and even if block() then drops this level, so the
        // numbers shown can have gaps.
        int number = dayCounter_++;
        std::vector<std::string> children;
        for (Records container : runsOf(run, [](const LogPageload& r) { return r.zonecontainer; }))
            children.push_back(this->container(container));
        return block("d", number, run, "Day " + showWide(run.front().ascensionday), children);
    }

private:
    std::string container(Records run) {
        int number = containerCounter_++;
        std::vector<std::string> children;
        for (Records zone : runsOf(run, [](const LogPageload& r) { return r.zonename; }))
            children.push_back(this->zone(zone));
        return block("c", number, run, htmlEscape(run.front().zonecontainer), children);
    }

    std::string zone(Records run) {
        int number = zoneCounter_++;
        std::vector<std::string> children;
        for (Records group : runsOf(run, [](const LogPageload& r) { return r.turn_before; }))
            if (auto line = turnLine(group)) children.push_back(std::move(*line));
        return block("z", number, run, htmlEscape(run.front().zonename), children);
    }

    std::optional<std::string> turnLine(Records group) {
        // A group that ends at the turn it began on gets no line, and its page texts are not
        // looked up.
        if (group.front().turn_before == group.back().turn_after) return std::nullopt;
        return turnRangeSpan(group, true) + " " + encounterName(group, pageText_) + "<br>\n";
    }

    static std::string block(const std::string& prefix, int number, Records run, const std::string& key,
                             const std::vector<std::string>& children) {
        // A lone child stands in for its parent, label and all: a day with one container and one
        // zone of two turn lines shows just the zone's block.
        if (children.size() == 1) return children.front();
        std::string id = prefix + std::to_string(number);
        std::string label = turnRangeSpan(run, false) + " " + key + " " + statGains(run);
        std::string out = "<div id=\"" + id + "\" class=\"" + prefix + "\">\n" + label;
        if (children.empty()) return out + "<br>\n</div>\n";
        std::string details = prefix + "d" + std::to_string(number);
        // The details id goes in without quotes: browsers expose an element with an id as a global
        // variable, so toggle receives the element itself. The id, such as zd4, must therefore be
        // a valid script name.
        out += " <a href=\"#\" onclick=\"return toggle(this, " + details + ");\" class=\"expander\">[+]</a><br>\n";
        out += "  <div id=\"" + details + "\" class=\"details\">\n";
        for (const std::string& child : children) out += child;
        return out + "  </div>\n</div>\n";
    }

    const PageTextLookup& pageText_;
    int dayCounter_ = 1;
    int containerCounter_ = 1;
    int zoneCounter_ = 1;
};

}  // namespace

std::string format_number_range(int64_t start, int64_t end) {
    if (start == end) return "#";
    // A turn counter that went down inside a run (a new ascension in the same
    // log) is shown like a range too, so the two numbers stay visible.
    if (static_cast<__int128>(start) == static_cast<__int128>(end) - 1) return showWide(start);
    // From 500 to 2 gives "500-1". The widening keeps end - 1 from overflowing at the lowest
    // value.
    return showWide(start) + "-" + showWide(static_cast<__int128>(end) - 1);
}

std::string encounterName(Records group, const PageTextLookup& pageText) {
    std::optional<std::string> rememberedPath;
    for (size_t i = group.size(); i-- > 0;) {
        const LogPageload& record = group[i];
        const std::string& path = record.effuri.path;
        bool encounterPage = isEncounterPath(path);
        std::optional<std::string> name = encounterNameOnPage(pageText(record.logidx));
        // A title on a page outside the encounter paths counts only if that load changed the turn.
        if (name && (record.turn_before != record.turn_after || encounterPage)) return pageHtmlInContent(*name);
        if (encounterPage && (!rememberedPath || *rememberedPath == path)) {
            rememberedPath = path;
            continue;
        }
        return "??? " + htmlEscape(rememberedPath.value_or("?")) + " <- " + htmlEscape(path) + " ???";
    }
    return "??? " + htmlEscape(rememberedPath.value_or("?")) + " ???";
}

std::vector<std::string> reportPageLines(const std::vector<LogPageload>& records, const PageTextLookup& pageText) {
    std::vector<std::string> lines = pageHeader();
    PageRenderer renderer(pageText);
    for (Records day : runsOf(Records(records), [](const LogPageload& r) { return r.ascensionday; }))
        lines.push_back(renderer.day(day));
    lines.push_back("</body>");
    lines.push_back("</html>");
    return lines;
}

}  // namespace brimvane
