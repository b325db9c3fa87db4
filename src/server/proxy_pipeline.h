// The page handler: proxyHandler completes the context, picks the road (a
// local page, the login, or the default pipeline of intercept, fetch,
// automate and printer) and builds the answer; handleRequest is the last step
// of every road that ends in a page. Runs in the page turn, one page request
// at a time: on the connection thread that took the request when the page
// lane is idle, else on the page worker (see sessions.h). A failing script
// never fails a request (it gives a red error page); every other failure
// escapes to the page step, which answers 500.
#pragma once

#include <string>

#include "core/request_context.h"
#include "transport/transport.h"

namespace brimvane {

// The page handler given to the server.
brimvane::HttpResponse proxyHandler(const brimvane::Uri& uri, const brimvane::OptParams& fields, const brimvane::RefType& connectionRef);

// Runs printer.lua on the page and answers 200 with the extra headers first.
brimvane::HttpResponse handleRequest(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::Uri& retrieved,
                                const brimvane::HeaderPairs& extraHeaders, const brimvane::OptParams& fields,
                                const std::string& page);

// The request URI's query pairs followed by the form fields.
brimvane::Params allParams(const brimvane::Uri& uri, const brimvane::OptParams& fields);

// Fails with InternalError when the context's game-server base address is not
// an absolute URI (a BRIMVANE_SERVER that does not parse).
void requireGameServerBase(const brimvane::RefType& ref);

// The console line of a request made while the state cannot be read.
inline const std::string kCantReadStateLine =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, "
    "and don't log in while in valhalla!";

}  // namespace brimvane
