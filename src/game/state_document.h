// The state document kept on the game server: the "character", "ascension"
// and "day" sets as one JSON object, built at logout and merged back at login
// when it is at least as new as the last local change and belongs to the
// current character, ascension and day; after a merge the three sets' tables
// are rewritten from memory in one transaction. Runs on the caller's thread
// (the rewrite waits for the state database's writer, never under the state
// lock). Failures are exceptions raised before memory or database change; a
// failed rewrite is rolled back.
#pragma once

#include <cstdint>
#include <string>

#include "core/request_context.h"
#include "game/api.h"

namespace brimvane {

// The document of the loaded sets, stamped with the given turn count.
brimvane::Json makeStateJSON(const brimvane::RefType& ref, int64_t turnsplayed);

// Merges a document (its JSON text), rewrites the three tables (also when
// nothing was taken) and gives the printed list of merge labels, e.g.
// ["skills","account"] or ["Nothing"].
std::string loadStateJSON(const brimvane::RefType& ref, const std::string& documentText);

// Rewrites the "character", "ascension" and "day" tables from memory in one
// transaction and returns once it is committed. The tables and the file are
// those of the loaded state's key; when the game status is no longer of that
// character, ascension and day, both calls refuse with InternalError before
// anything changes.
void storeLoadedSettings(const brimvane::RefType& ref);

}  // namespace brimvane
