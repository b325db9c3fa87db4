// The data getters offered to scripts at every run level: game data from the
// cache files under "cache/data/", items from the session's item database,
// and the game status and inventory of the session's cached status. Each is a
// guarded raw function bound to the request context it was registered with,
// timed through the lua log under its own name (a failed call writes no
// line). Runs on the script's thread. Failures (an unreadable or malformed
// file, an invalid record, a failing status fetch) reach the script as Lua
// errors and the console as "lua error in <name>: ..." lines; an item the
// database does not hold is no failure (no value).
#pragma once

#include "core/request_context.h"
#include "lua/modded.h"

namespace brimvane {

// Offers the eight getters as globals of the interpreter, bound to `ref` for
// the interpreter's life (through a BoundContext: the game session is not
// kept alive by its own cached instances).
void registerDataGetters(lua_State* L, const brimvane::RefType& ref);

}  // namespace brimvane
