// The report of one logged ascension: reading the rows of a page-load
// database into LogPageload records (where each page load happened, its
// turns, its day and the base stats around it) and rendering them as the
// HTML report page (report_page.h). Runs on the caller's thread and opens the
// database itself. A row that cannot be read into a record is reported on the
// console and left out; a row of the wrong shape (a NULL or blob column, a
// status that is not an object with an object "status", an unreadable
// "freedralph") fails the whole report with an exception.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uri.h"
#include "game/api.h"

namespace brimvane {

using BaseStats = std::array<int64_t, 3>;  // muscle, mysticality, moxie

struct LogPageload {
    int64_t logidx = 0;
    brimvane::Uri uri;     // requested
    brimvane::Uri effuri;  // retrieved
    int64_t turn_before = 0;  // the turn about to be played, counting from 1
    int64_t turn_after = 0;
    int64_t ascensionday = 0;
    std::string zonename;
    std::string zonecontainer;
    BaseStats stats_before{};
    BaseStats stats_after{};
};

// The columns of `pageloads` that the records are built from.
struct PageloadRow {
    int64_t idx = 0;
    std::string requestedurl;
    std::string retrievedurl;
    std::string statusbefore;
    std::string statusafter;
};

// A number member of a game status object by the whole-number rule: nothing
// when the member is missing, a boolean, a list or an object; 0 for null; a
// number rounded half to even; a string read as a whole number. A string that
// does not read, or a number outside the 64-bit range, is an InternalError.
std::optional<int64_t> numberMember(const brimvane::Json& object, const std::string& name);

// The record of one row, or nothing for a row that is left out: silently for
// a freed-ralph page load, with the two "Error parsing row: " console lines
// for a row whose record cannot be built.
std::optional<LogPageload> go_build_thing(const PageloadRow& row);

// The report page of the database at `path`, as lines (joined by "\n" they
// make the page). Prints the path, " length rsgood: " and the record count.
std::vector<std::string> renderLogReport(const std::string& path);

}  // namespace brimvane
