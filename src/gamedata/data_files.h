// Game data files: the daily update schedule (stamps in "cache/data/"), the
// version queries, and the cache file formats that the script API reads.
// Runs on its caller's thread; only one update runs at a time in the process
// (a check that finds another one running returns at once). The update check
// never throws: failures become console lines and a "failed" stamp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/value_text.h"

namespace brimvane {

// ---- cache files (relative to the working directory) ----------------------
// Each holds one value in the value text form, without a line end.

inline const std::string kDataCacheDir = "cache/data/";
inline const std::string kLastUpdateFile = "cache/data/last_update";
inline const std::string kLastAttemptFile = "cache/data/last_attempt";
inline const std::string kItemsCacheFile = "cache/data/items";                     // std::vector<DataRecord>
inline const std::string kRecipesCacheFile = "cache/data/recipes";                 // std::vector<Recipe>
inline const std::string kSemiraresCacheFile = "cache/data/semirares";             // std::vector<std::string>
inline const std::string kChoiceSpoilersCacheFile = "cache/data/choice-spoilers";  // std::vector<DataRecord>
inline const std::string kPulverizeGroupsCacheFile = "cache/data/pulverize-groups";  // std::vector<PulverizeGroup>
inline const std::string kFaxbotMonstersCacheFile = "cache/data/faxbot-monsterlist";  // std::vector<DataRecord>

// A record: (name, value) text pairs in order. Items carry "name", "id" and
// optionally "fullness", "drunkenness", "spleen" (all decimal texts).
using DataRecord = std::vector<std::pair<std::string, std::string>>;
// (made item, [("type","cocktailcrafting"),("ingredients", printed [(1,"a"),...])]
//          or [("type","still"),("ingredient", printed "a")])
using Recipe = std::pair<std::string, DataRecord>;
using PulverizeGroup = std::pair<std::string, std::vector<int64_t>>;

// The schedule stamp: (versionTag, start time of the check).
using ScheduleStamp = std::pair<std::string, brimvane::UtcTime>;

// ---- the schedule -----------------------------------------------------------

// Runs updateDataFiles with the current time (nowUtc()).
void dataFileUpdateCheck();
// Downloads everything when "cache/data/last_update" is missing, unreadable,
// of another version or a day old, unless "cache/data/last_attempt" shows an
// attempt of this version less than two hours before `now`.
void updateDataFiles(const brimvane::UtcTime& now);
// The same schedule with the download step given (tests use it).
void updateDataFilesWith(const brimvane::UtcTime& now, const std::function<void()>& download);

// ---- versions ---------------------------------------------------------------

// The running program's version (brimvane::version).
std::string getCurrentVersion();
// The newest published version, fetched anew from the update host at each
// call, or "?" when the answer is no plausible version. Download failures
// are thrown to the caller.
std::string getLatestVersion();
// The text without white space when it is 1..100 of [0-9A-Za-z.-], else "?".
std::string validateVersionString(const std::string& text);

// ---- the download -----------------------------------------------------------

// Downloads every data file and writes the cache files in their fixed order
// (items, recipes, rare encounters, choice spoilers, item groups, monster
// list). Throws on the first download failure or data error; cache files
// written before it stay.
void downloadAllDataFiles();

}  // namespace brimvane
