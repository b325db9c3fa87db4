// Every answer that the local server gives the browser: three builders for
// the pipeline (HTML page, page with exactly the given headers, redirect) and
// three fixed answers for the server itself (failure 500, not ready 503, the
// test page). Pure functions: safe on any thread, never fail. Every answer has
// an empty reason phrase; bodies are passed through byte for byte.
#pragma once

#include <string>

#include "core/params.h"
#include "transport/transport.h"

namespace brimvane {

// 200; the extra headers, then "Content-Type" (HTML) and "Cache-Control".
brimvane::HttpResponse htmlResponse(std::string body, const brimvane::HeaderPairs& extraHeaders = {});
// 200 with exactly the given headers (none for an empty list).
brimvane::HttpResponse headersResponse(std::string body, const brimvane::HeaderPairs& headers);
// 302; the given headers (the caller's "Location" among them), then the two fixed ones.
brimvane::HttpResponse redirectResponse(std::string body, const brimvane::HeaderPairs& headers);

// 500 "Error:\n\n" + the failure's text, as plain text.
brimvane::HttpResponse failureResponse(const std::string& failureText);
// 503 while the first data-file check has not ended.
brimvane::HttpResponse notReadyResponse();
// 200 "Brimvane is alive." for "/brimvane-test".
brimvane::HttpResponse testResponse();

}  // namespace brimvane
