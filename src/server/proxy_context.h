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

// The context with its connection's cookie replaced (a login's new cookie).
qel::RefType withCookie(const qel::RefType& context, std::optional<std::string> cookie);

}  // namespace brimvane
