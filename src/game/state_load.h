// Loading a game session's state sets from the character's state database:
// only when the state cell holds another character, ascension, day or login
// session than the request's, and then with the script-instance cache emptied.
// Runs on the request's thread and waits for the state database's writer while
// holding the state lock, from the key comparison to the new cell, so no
// change made meanwhile is lost. Failures reach the caller with cell and
// cache unchanged.
#pragma once

#include "core/request_context.h"
#include "game/api.h"

namespace brimvane {

// Makes the session's state cell hold the state of the context's key. Reads
// the cell directly: the context's stateValid is still false when the context
// is being completed. Gives true when it read a state database that was
// started anew in place of an unreadable file and is still to be filled as at
// a first login: the caller merges the state document kept on the game
// server, then calls markStateDatabaseFilled (or forgetLoadedState when that
// failed, so that the next request reads and tries again).
bool loadStateFromDb(const brimvane::RefType& ref);

// Empties the session's state cell: the next request loads the state again.
void forgetLoadedState(const brimvane::RefType& ref);
// Notes on the state database's writer that its new file has been filled.
void markStateDatabaseFilled(const brimvane::RefType& ref);

}  // namespace brimvane
