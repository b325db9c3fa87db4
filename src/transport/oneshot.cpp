/*
 * Sends one HTTP request over a newly opened connection, reads its answer and closes the
 * connection. doHTTPreq chooses the road by the URI's scheme, while doHTTPSreq takes the TLS road
 * whatever the scheme; both roads end in exchange, which works on either kind of connection. A
 * read error travels back as a value until resultOrRaise turns it into an exception. Both entry
 * points put a time limit in place before opening anything.
 */
#include "transport/oneshot.h"

#include "core/console.h"
#include "core/environment.h"
#include "core/uri.h"

namespace brimvane {

namespace {

constexpr const char* kProxyVariable = "BRIMVANE_USE_PROXY_SERVER";

// The flush has to come before the read: bytes still buffered would leave the peer waiting for the
// request and this side waiting for the answer.
ReadResult<HttpResponse> exchange(ConnFunctionsBundle& conn, const HttpRequest& request) {
    conn.connPutStr(printRequest(request));
    conn.connPutStr(request.body);
    conn.connFlush();
    auto answer = switchResponse(conn, readResponseHead(conn), request);
    conn.close();
    return answer;
}

// A connection closed too early, for example, prints "doHTTPreq: ErrorClosed" and throws
// "doHTTPreq [ErrorClosed]".
OneShotResult resultOrRaise(const Uri& uri, ReadResult<HttpResponse> answer, const std::string& name) {
    if (auto* e = std::get_if<MessageReadError>(&answer)) {
        brimvane::consoleLine(name + ": " + e->printed());
        throw IoError(name + " [" + e->printed() + "]");
    }
    auto& response = std::get<HttpResponse>(answer);
    return {uri, std::move(response.body), headerPairs(response.headers), response.code};
}

}  // namespace

ReadResult<HttpResponse> sendPlainRequest(const HttpRequest& request) {
    HostPort target;
    if (auto proxy = lookupEnv(kProxyVariable)) {
        target = hostPortOf("proxy://" + *proxy + "/");
    } else {
        auto host = findHeader(request.headers, "Host");
        if (!host) throw IoError("sendPlainRequest: the request has no Host header");
        target = hostPortOf("http://" + *host + "/");
    }
    HttpRequest closing = request;
    std::erase_if(closing.headers, [](const Header& h) { return h.name == "Connection"; });
    closing.headers.insert(closing.headers.begin(), {"Connection", "close"});

    PlainStream stream(connectTCP(target.host, target.port));
    return exchange(stream, closing);
}

HostPort tlsTargetOf(const Uri& uri) {
    HostPort target = hostPortOf(uri, 443);
    if (uri.scheme != "https:") target.port = 443;  // a plain server's port speaks no TLS
    return target;
}

ReadResult<HttpResponse> sendTlsRequest(const Uri& uri, const HttpRequest& request) {
    HostPort target = tlsTargetOf(uri);
    auto conn = openTLSConnection(target.host, target.port);
    return exchange(*conn, request);
}

namespace {
// A peer that accepts and never answers must not hold a one-shot request
// (and with it every page request, during a login) for ever.
void applyDefaultTimeLimit(std::optional<ConnectionTimeLimit>& limit) {
    // A limit the caller already has active is kept. The optional belongs to the caller, so the
    // new limit outlives this helper.
    if (!ConnectionTimeLimit::active()) limit.emplace(std::chrono::seconds(kOneShotIoTimeoutSeconds));
}
}  // namespace

OneShotResult doHTTPreq(const std::pair<Uri, HttpRequest>& request) {
    std::optional<ConnectionTimeLimit> limit;
    applyDefaultTimeLimit(limit);
    const auto& [uri, httpRequest] = request;
    // An "https:" URI never travels in clear, not even to the outgoing proxy.
    auto answer = uri.scheme == "https:" ? sendTlsRequest(uri, httpRequest) : sendPlainRequest(httpRequest);
    return resultOrRaise(uri, std::move(answer), "doHTTPreq");
}

OneShotResult doHTTPSreq(const std::pair<Uri, HttpRequest>& request) {
    std::optional<ConnectionTimeLimit> limit;
    applyDefaultTimeLimit(limit);
    const auto& [uri, httpRequest] = request;
    return resultOrRaise(uri, sendTlsRequest(uri, httpRequest), "doHTTPSreq");
}

}  // namespace brimvane
