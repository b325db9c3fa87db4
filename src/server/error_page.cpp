// The message block. The page is split as the anchored pattern
// "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$"
// would split it with leftmost-longest matching (earlier groups as long as
// possible), but by plain searches: that needs no regex engine and stays
// linear on large pages.
#include "server/error_page.h"

namespace brimvane {

namespace {

constexpr std::string_view kLayoutMarker = "<div style='overflow: auto'><center><table";
constexpr std::string_view kPageEnd = "</body></html>";

// Where the marker (group 2) starts, or npos when the page has another layout.
size_t blockPosition(std::string_view page) {
    size_t end = page.rfind(kPageEnd);  // group 4 is the last "</body></html>"
    if (end == std::string_view::npos || end < kLayoutMarker.size() + 1) return std::string_view::npos;
    // The marker must leave at least one character (group 3) before that end
    // and follow at least one character (group 1).
    size_t marker = page.rfind(kLayoutMarker, end - kLayoutMarker.size() - 1);
    if (marker == std::string_view::npos || marker == 0) return std::string_view::npos;
    return marker;
}

std::string preBlock(std::string_view colour, std::string_view message) {
    std::string block = "<pre style=\"color: ";
    block += colour;
    block += "\">";
    block += message;
    block += "</pre>";
    return block;
}

}  // namespace

std::string insertMessageBlock(std::string_view colour, std::string_view message, std::string_view page) {
    size_t marker = blockPosition(page);
    if (marker == std::string_view::npos) return preBlock(colour, message) + std::string(page);
    std::string out(page.substr(0, marker));
    out += "<center><table width=95%><tr><td>";
    out += preBlock(colour, message);
    out += "</td></tr></table></center><br>";
    out += page.substr(marker);
    return out;
}

std::string errorPage(std::string_view message, std::string_view page) {
    return insertMessageBlock("red", message, page);
}

}  // namespace brimvane
