// HTML escaping and percent-encoding for the report pages.
#include "reports/html_text.h"

#include "core/form_fields.h"

namespace brimvane {

// Each byte is looked at once and the output is never rescanned, so the "&" of a new reference
// stays single. Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string percentEncode(std::string_view text) { return brimvane::percentEncoded(text, "-._~", false); }

}  // namespace brimvane
