// One-shot requests: a connection of their own, opened for one request and
// closed after its answer; plain HTTP directly or through the outgoing proxy
// (BRIMVANE_USE_PROXY_SERVER), and TLS for every "https:" URI. They run on the
// caller's thread and share nothing. Failures are raised: the connection's
// own (IoError, std::system_error), and IoError "doHTTPreq [...]" /
// "doHTTPSreq [...]" for an answer that cannot be read.
#pragma once

#include <string>
#include <utility>

#include "transport/message.h"

namespace brimvane {

struct OneShotResult {
    Uri uri;
    std::string body;
    HeaderPairs headers;
    int status = 0;
};

// "https:" over TLS (directly, also when a proxy is set); anything else as
// plain HTTP, through the proxy when one is set.
OneShotResult doHTTPreq(const std::pair<Uri, HttpRequest>& request);
// Always over TLS, to tlsTargetOf the URI.
OneShotResult doHTTPSreq(const std::pair<Uri, HttpRequest>& request);

// Where a TLS request goes: an "https:" URI's host and port (443 when it names
// none); for any other scheme (the TLS login of an "http:" game server) port
// 443 of its host. Throws IoError for a port above 65535.
HostPort tlsTargetOf(const Uri& uri);

// The two roads, for tests and callers that want the whole answer.
// Plain: to the proxy when set, else to the host and port of "Host"; a
// "Connection: close" header goes first.
ReadResult<HttpResponse> sendPlainRequest(const HttpRequest& request);
ReadResult<HttpResponse> sendTlsRequest(const Uri& uri, const HttpRequest& request);

}  // namespace brimvane
