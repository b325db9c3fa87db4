// Reading the status columns of page-load rows for the report: the "status"
// object of each, holding only the members the report uses (turns, day,
// rollover, freed ralph, base stats, last adventure), so that a long log's
// statuses are read without building their whole JSON trees. Pure; safe on
// any thread; never throws.
#pragma once

#include <optional>
#include <string_view>

#include "game/api.h"

namespace brimvane {

// The "status" member of a status text, reduced to the members the report
// reads (the same values the whole JSON would give for them), or nothing
// when the text is not a JSON object with an object "status".
std::optional<brimvane::Json> reportStatusObject(std::string_view text);

}  // namespace brimvane
