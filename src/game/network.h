// Page fetches through the context's fetch functions, and the one-shot login
// posts and plain downloads. All wait on the caller's thread (rawGetKeepStatusPair
// in its wait action). Raw fetches check the answer's path: NotLoggedInException
// for "/login.php" and "/maint.php", UrlMismatchException for any other path;
// network failures arrive as HttpRequestException.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/request_context.h"

namespace brimvane {

// Through the context's pageFetcher (the whole page road); an error page is a
// result, not a failure. Gives (page text, final URI).
std::pair<std::string, Uri> pipelineGet(const RefType& ref, const std::string& uriText);
std::pair<std::string, Uri> pipelinePost(const RefType& ref, const std::string& uriText, const Params& fields);

// Through the context's rawPageFetcher (no page processing); path checked.
std::string rawGet(const RefType& ref, const std::string& uriText);
std::string rawPost(const RefType& ref, const std::string& uriText, const Params& fields);

// Through the context's requestSender without the status refresh; path checked.
std::string rawGetKeepStatus(const RefType& ref, const std::string& uriText);
// Sends at once; the wait action waits, checks the path and gives the text.
Waiter<std::string> rawGetKeepStatusPair(const RefType& ref, const std::string& uriText);
// The wait action of an answer to `uriText` that checks the path and gives
// the text, once however often it runs.
Waiter<std::string> pathCheckedBody(Waiter<UpstreamResult> answer, const std::string& uriText);

// The path check of the raw fetches, applied to an answer's final URI.
void checkFetchedPath(const std::string& uriText, const Uri& finalUri);

// ---- login posts and downloads (one-shot, no connection channel) ----------

// The caller's connection triple; only the user agent and base URI are used.
struct LoginConnection {
    RefType ref;
    std::string userAgent;
    Uri baseUri;
};

// (page bytes, final URI, the answer's "Set-Cookie" and "Location" pairs).
using LoginAnswer = UpstreamResult;

// A form POST without a cookie over plain HTTP, redirects followed.
LoginAnswer postLogin(const Uri& path, const Params& fields, const LoginConnection& connection);
// The same over TLS; no redirects, so only "Set-Cookie" pairs are kept.
LoginAnswer postHttpsLogin(const Uri& path, const Params& fields, const LoginConnection& connection);

// The body of a one-shot GET without a cookie, whatever its status.
std::string downloadPlain(const std::string& userAgent, const Uri& absoluteUri);
// The same, failing a read or write that waits longer than `timeLimit` for
// the host, and an answer whose body passes `maxBodyBytes`, as read failures.
std::string downloadPlainWithin(const std::string& userAgent, const Uri& absoluteUri,
                                std::chrono::milliseconds timeLimit, uint64_t maxBodyBytes);

}  // namespace brimvane
