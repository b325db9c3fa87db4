// Completing a browser request's context: makeRef gives the page road its
// four processing functions, makes the game status known and loads the state
// (stateValid true only when both worked); the chat road gets its lighter
// functions. cachedApiStatus is the per-session status cache behind every
// status read. Safe on any thread; makeRef never fails.
#pragma once

#include <functional>
#include <string>

#include "core/util_types.h"

namespace brimvane {

// The page road's context: processPage, rawFetchAsync, pipelinedRequest,
// cachedApiStatus; status fetched if unknown, state loaded when its key
// changed. A failure prints "loadstate exception: " and leaves stateValid false.
qel::RefType makeRef(const qel::RefType& context);

// The chat road's context: processPageSync, pipelinedRequest without the
// status refresh, pipelinedRequest, cachedApiStatus; stateValid unchanged.
qel::RefType makeChatRef(const qel::RefType& context);

// An action bound to the session's status cell of this moment: it yields the
// cell's status, fetching it (under the cell's lock) when the cell holds none.
std::function<std::string()> cachedApiStatus(const qel::RefType& ref);

// The context of a login's new cookie: the connection carries that cookie,
// and the context has game session data of its own (an empty status cell, no
// loaded state, an empty script cache; the same database runners), so the
// session the login was posted from is neither read nor changed through it.
qel::RefType loginContext(const qel::RefType& context, const std::string& cookie);

}  // namespace brimvane
