// Requests to the game server: the pipelined road over a session's channel
// (http-log line, redirects, optional status refresh) and the one-shot plain
// and TLS roads. Callable from any thread; an answer is taken up as it
// arrives, by the thread that reads it (the channel's reader, or a caller
// that waits at once and reads its own; a redirect on a pooled thread), and
// only the wait action waits. Failures: HttpRequestException for a failed
// reply, InternalError for a redirect that cannot be followed.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/request_context.h"

namespace brimvane {

// Redirect chains longer than this fail with InternalError.
inline constexpr int kMaxRedirectHops = 20;

// Sends the request at once over the context's connection channel and returns
// a wait action for its outcome; the action may be run any number of times and
// gives the same result (or raises the same failure) each time. A relative URI
// is resolved against the context's baseUri. With `refresh` the session's
// cached game status is discarded and fetched again behind this request.
Waiter<UpstreamResult> pipelinedRequest(const RefType& ref, const Uri& uri, const OptParams& fields, bool refresh);
// As pipelinedRequest without the refresh; `whenAnswered` runs once the result
// (or the failure) is there, on the thread that fills it: it must not block.
Waiter<UpstreamResult> pipelinedRequestThen(const RefType& ref, const Uri& uri, const OptParams& fields,
                                            std::function<void()> whenAnswered);

// Connection settings of a one-shot request.
struct OneShotSettings {
    std::optional<std::string> cookie;
    std::string userAgent;
    Uri baseUri;
};

// A one-shot request over plain HTTP (or the outgoing proxy); follows
// redirects unless `noFollow`. The cookie is sent only to the host and port of
// the settings' base URI.
UpstreamResult plainRequest(const Uri& uri, const OptParams& fields, const OneShotSettings& settings, bool noFollow);

// A one-shot request over TLS; no redirects. The result's header pairs are
// only the answer's "Set-Cookie" pairs.
UpstreamResult httpsRequest(const Uri& uri, const OptParams& fields, const OneShotSettings& settings);

// A wait action that runs `action` once, on its first run, and gives the same
// value (or raises the same failure) on every run; safe on any thread.
template <class T>
Waiter<T> onceWaiter(std::function<T()> action) {
    struct Once {
        OnceGate gate;
        ResultCell<T> outcome;
    };
    auto once = std::make_shared<Once>();
    return [once, action = std::move(action)]() -> T {
        once->gate.run([&] { once->outcome.fillFrom(action); });
        return once->outcome.wait();
    };
}

}  // namespace brimvane
