// The coloured message block that the request pipeline puts above a page when
// a script fails, a page cannot be fetched or the state cannot be read.
// Pure functions on byte strings: safe on any thread, never fail.
// The message is inserted as it is (no HTML escaping: it may hold markup).
#pragma once

#include <string>
#include <string_view>

namespace brimvane {

// Placeholder pages put under the block when there is no page to show.
inline constexpr std::string_view kPageProcessingPlaceholder = "{ Brimvane page processing. }";
inline constexpr std::string_view kNoPageLoadedPlaceholder = "{ No page loaded. }";
inline constexpr std::string_view kAutomationScriptPlaceholder = "{ Brimvane automation script. }";

// The page with the block in front of the last game-layout table that a later
// "</body></html>" closes, or at the very beginning of pages of another layout.
std::string insertMessageBlock(std::string_view colour, std::string_view message, std::string_view page);

// insertMessageBlock in red: the form every error page of the pipeline takes.
std::string errorPage(std::string_view message, std::string_view page);

}  // namespace brimvane
