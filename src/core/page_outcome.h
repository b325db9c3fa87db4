// What a page fetch gives back: a page loaded through the page road or one
// that failed there (both with the page text and its URI), and an upstream
// answer as the game session sees it. Plain values; safe on any thread.
#pragma once

#include <string>
#include <variant>

#include "core/params.h"
#include "core/uri.h"

namespace brimvane {

// The result of a page fetched through the page road.
struct LoadedPage {
    std::string page;
    Uri uri;
};
struct FailedPage {
    std::string page;
    Uri uri;
};
using PageOutcome = std::variant<LoadedPage, FailedPage>;
const std::string& pageText(const PageOutcome& outcome);
std::string takePageText(PageOutcome&& outcome);
const Uri& pageUri(const PageOutcome& outcome);

// An upstream answer as the game session sees it: body bytes, the final
// absolute URI after redirects, and the header pairs.
struct UpstreamResult {
    std::string body;
    Uri uri;
    HeaderPairs headers;
};

}  // namespace brimvane
