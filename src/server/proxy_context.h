// Completing a browser request's context: makeRef gives the page road its
// four processing functions, makes the game status known and loads the state
// (stateValid true only when both worked); the chat road gets its lighter
// functions; every status read goes through the session's status cell (the
// game layer's cachedApiStatus). Safe on any thread; makeRef never fails.
#pragma once

#include <string>

#include "core/request_context.h"

namespace brimvane {

// The page road's context: processPage (and loadPageNow for a caller that
// waits), rawFetchAsync, pipelinedRequest, cachedApiStatus; status fetched if unknown, state loaded when its key
// changed (a state database started anew in place of an unreadable file is
// first filled from the state document on the game server, as at a login). A
// failure prints "loadstate exception: " and leaves stateValid false.
brimvane::RefType makeRef(const brimvane::RefType& context);

// The chat road's context: processPageSync (run at once when waited for), pipelinedRequest without the
// status refresh, pipelinedRequest, cachedApiStatus; stateValid unchanged.
brimvane::RefType makeChatRef(const brimvane::RefType& context);

// The context of a login's new cookie: the connection carries that cookie,
// and the context has game session data of its own (an empty status cell, no
// loaded state, an empty script cache; the same database runners), so the
// session the login was posted from is neither read nor changed through it.
brimvane::RefType loginContext(const brimvane::RefType& context, const std::string& cookie);

}  // namespace brimvane
