// Upstream requests of a game session: the pipelined road (its replies taken
// up in answer order as they arrive), and the one-shot plain and TLS roads;
// redirects on both.
#include "game/upstream.h"

#include <algorithm>
#include <chrono>

#include "core/console.h"
#include "core/failures.h"
#include "core/form_fields.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "game/api.h"
#include "transport/transport.h"

namespace brimvane {

namespace {

// ---- small helpers ------------------------------------------------------------

TimePoint toTimePoint(const UtcTime& t) {
    using namespace std::chrono;
    return TimePoint(duration_cast<Clock::duration>(seconds(t.seconds) + nanoseconds(t.picos / 1000)));
}

UtcTime toUtcTime(const TimePoint& t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t seconds = ns / 1000000000, rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    return UtcTime{seconds, rest * 1000};
}

HeaderPairs headersNamed(const HeaderPairs& headers, std::initializer_list<std::string_view> names) {
    HeaderPairs kept;
    for (const auto& pair : headers)
        if (std::find(names.begin(), names.end(), pair.first) != names.end()) kept.push_back(pair);
    return kept;
}

HeaderPairs joined(HeaderPairs first, const HeaderPairs& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The answer's first "Set-Cookie" value cut before its first ";", else `fallback`.
std::optional<std::string> redirectCookie(const HeaderPairs& headers, const std::optional<std::string>& fallback) {
    auto setCookie = lookupParam(headers, "Set-Cookie");
    if (!setCookie) return fallback;
    return setCookie->substr(0, setCookie->find(';'));
}

bool isRedirect(int status) { return status / 100 == 3; }

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

int effectivePort(const Uri& uri) {
    if (auto port = uri.portNumber()) return *port;
    return uri.scheme == "https:" ? 443 : 80;
}

// The session's credential goes only to the game server's own host and port.
bool sameServer(const Uri& target, const Uri& base) {
    return lowerAscii(target.host()) == lowerAscii(base.host()) && effectivePort(target) == effectivePort(base);
}

// A "Location" value as a URI reference; a value that does not parse is
// tried once more with its blanks as "+".
Uri parseLocationReference(const std::string& location) {
    if (auto uri = Uri::parseReference(location)) return *uri;
    brimvane::consoleLine("parseuriref fail: " + showText(brimvane::maskedReferenceText(location)));
    std::string plussed = location;
    std::replace(plussed.begin(), plussed.end(), ' ', '+');
    if (auto uri = Uri::parseReference(plussed)) return *uri;
    throw InternalError("Error parsing redirect: Invalid location header: " +
                        brimvane::maskedReferenceText(location));
}

std::string locationOf(const HeaderPairs& headers) {
    auto location = lookupParam(headers, "Location");
    if (!location) throw InternalError("Error parsing redirect: No location header");
    return *location;
}

void checkHopsLeft(int hopsLeft, const Uri& uri) {
    if (hopsLeft <= 0)
        throw InternalError("Error following redirect: more than " + std::to_string(kMaxRedirectHops) +
                            " redirects while loading " + uri.path);
}

// The http-log text: the URI as the caller gave it and the printed form
// fields, with passwords and the form password "pwd" masked.
std::string httpLogText(const Uri& givenUri, const OptParams& fields) {
    std::string text = brimvane::maskedUriText(givenUri);
    if (!fields) return text;
    return text + " " + showValue(brimvane::maskSecrets(*fields));
}

// ---- the one-shot road --------------------------------------------------------

UpstreamResult plainRequestHops(const Uri& uri, const OptParams& fields, const OneShotSettings& settings,
                                bool noFollow, int hopsLeft) {
    Uri absolute = uri.resolvedAgainst(settings.baseUri);
    auto cookie = sameServer(absolute, settings.baseUri) ? settings.cookie : std::nullopt;
    OneShotResult answer = doHTTPreq(makeRequest(settings.userAgent, cookie, absolute, fields, true));
    if (noFollow || !isRedirect(answer.status)) return UpstreamResult{answer.body, absolute, answer.headers};

    std::string location = locationOf(answer.headers);
    checkHopsLeft(hopsLeft, absolute);
    std::optional<Uri> absoluteLocation = Uri::parseAbsolute(location);
    Uri next = absoluteLocation ? *absoluteLocation : parseLocationReference(location);
    OneShotSettings nextSettings{redirectCookie(answer.headers, settings.cookie), settings.userAgent, settings.baseUri};
    UpstreamResult followed = plainRequestHops(next, std::nullopt, nextSettings, false, hopsLeft - 1);
    return UpstreamResult{followed.body, followed.uri,
                          joined(headersNamed(answer.headers, {"Set-Cookie"}), followed.headers)};
}

// ---- the pipelined road -------------------------------------------------------

Waiter<UpstreamResult> pipelinedRequestHops(const RefType& ref, const Uri& uri, const OptParams& fields,
                                            bool refresh, int hopsLeft, std::function<void()> whenAnswered = nullptr);

// Sends, on leaving the scope, what a request put with `moreFollows` left held back.
struct ChannelHeldFlush {
    ConnectionChannel* channel;
    ~ChannelHeldFlush() {
        if (!channel) return;
        try {
            channel->flushHeld();
        } catch (...) {
            // Nothing can be held back unsent: a failed flush is a broken connection, and its reads fail.
        }
    }
};

// One request sent over the channel. Its reply is taken up on the thread that
// fills the reply cell (whoever reads the answers, in answer order): the http-log
// line, then the result at once, or a redirect followed on a pooled thread.
struct PendingRequest {
    RefType ref;
    Uri givenUri;
    Uri absolute;
    OptParams fields;
    bool refresh;
    UtcTime sendTime;
    int hopsLeft;
    ResultCellPtr<UpstreamResult> result = newResultCell<UpstreamResult>();
};
using PendingPtr = std::shared_ptr<const PendingRequest>;

UpstreamResult followRedirect(const PendingRequest& p, const ChannelAnswer& answer) {
    const ConnectionType& connection = p.ref.connection();
    std::string location = locationOf(answer.headers);
    checkHopsLeft(p.hopsLeft, p.absolute);
    if (auto absolute = Uri::parseAbsolute(location)) {
        OneShotSettings settings{redirectCookie(answer.headers, connection.cookie), connection.userAgent,
                                 connection.baseUri};
        return plainRequestHops(*absolute, std::nullopt, settings, false, p.hopsLeft - 1);
    }
    Uri reference = parseLocationReference(location);
    UpstreamResult followed = pipelinedRequestHops(p.ref, reference, std::nullopt, p.refresh, p.hopsLeft - 1)();
    return UpstreamResult{followed.body, followed.uri,
                          joined(headersNamed(answer.headers, {"Location", "Set-Cookie"}), followed.headers)};
}

std::string noAnswerWithin(std::chrono::milliseconds waited) {
    std::string amount = waited.count() % 1000 == 0 ? std::to_string(waited.count() / 1000) + " seconds"
                                                    : std::to_string(waited.count()) + " ms";
    return "no answer from the game server within " + amount;
}

// The arrival of an answer: lastRequestDone and the http-log line.
void recordArrival(const PendingRequest& p) {
    UtcTime arrival = brimvane::nowUtc();
    TimePoint previous = p.ref.sessiondata()->lastRequestDone.exchange(toTimePoint(arrival));
    UtcTime start = std::max(p.sendTime, toUtcTime(previous));
    brimvane::logHttpLine(p.ref, httpLogText(p.givenUri, p.fields), start, arrival);
}

// Runs on the thread that filled the reply cell; never blocks. The reply has
// no other reader, so its answer is moved out, not copied.
void takeReply(const PendingPtr& p, ResultCell<ChannelAnswer>& reply) {
    if (p->result->isFilled()) return;  // the caller stopped waiting for it
    ChannelAnswer answer;
    try {
        answer = reply.take();
    } catch (...) {
        p->result->setFailure(std::make_exception_ptr(HttpRequestException(p->absolute, currentExceptionText())));
        return;
    }
    try {
        recordArrival(*p);
        if (!isRedirect(answer.status)) {
            p->result->setValue(UpstreamResult{std::move(answer.body), p->absolute, std::move(answer.headers)});
            return;
        }
        runPooled("redirect", [p, answer = std::move(answer)] {
            p->result->fillFrom([&] { return followRedirect(*p, answer); });
        });
    } catch (...) {
        p->result->setFailure(std::current_exception());
    }
}

// The caller's wait: the reply within the channel's reply limit from the send,
// then the result (a redirect's own steps have their own bounds; the backstop
// only keeps the caller safe should they never finish).
// A caller given its own answer reads it here, within the same limit.
Waiter<UpstreamResult> resultWaiter(const PendingPtr& p, const ResultCellPtr<ChannelAnswer>& reply,
                                    std::chrono::milliseconds replyLimit, OwnAnswerPtr ownAnswer) {
    auto replyDeadline = std::chrono::steady_clock::now() + replyLimit;
    auto backstop = 2 * replyLimit;
    // Holds no context: a script may keep the action for as long as its
    // instance lives, and the context holds the instance.
    return [result = p->result, absolute = p->absolute, reply, replyDeadline, replyLimit, backstop,
            ownAnswer = std::move(ownAnswer)] {
        if (ownAnswer) ownAnswer->read(replyDeadline);
        if (!reply->waitFilledUntil(replyDeadline))
            result->setFailure(std::make_exception_ptr(HttpRequestException(absolute, noAnswerWithin(replyLimit))));
        if (!result->waitFilledFor(backstop)) throw HttpRequestException(absolute, noAnswerWithin(backstop));
        return result->wait();
    };
}

Waiter<UpstreamResult> pipelinedRequestHops(const RefType& ref, const Uri& uri, const OptParams& fields,
                                            bool refresh, int hopsLeft, std::function<void()> whenAnswered) {
    const ConnectionType& connection = ref.connection();
    if (!connection.connectionChannel) throw InternalError("Upstream request without a connection channel");
    // A refresh's new status cell: its request goes right behind this one.
    std::optional<StatusRefresh> statusRefresh;
    if (refresh) statusRefresh.emplace(ref);

    auto pending = std::make_shared<const PendingRequest>(PendingRequest{
        ref, uri, uri.resolvedAgainst(connection.baseUri), fields, refresh, brimvane::nowUtc(), hopsLeft});
    // A request with an answer hook has no caller waiting at once.
    const bool callerWaits = !whenAnswered && CallerWaitsForReplies::active();
    if (whenAnswered)
        pending->result->whenFilled([whenAnswered = std::move(whenAnswered)](ResultCell<UpstreamResult>&) {
            whenAnswered();
        });
    auto reply = newResultCell<ChannelAnswer>();
    // The hook holds the request, not its reply cell: no cycle through the cell.
    reply->whenFilled([pending](ResultCell<ChannelAnswer>& filled) { takeReply(pending, filled); });
    auto request = makeRequest(connection.userAgent, connection.cookie, pending->absolute, fields, true);
    // The refresh's status request goes out in one write with this one.
    ChannelHeldFlush flushAtEnd{nullptr};
    PutOutcome put = connection.connectionChannel->put(
        ChannelRequest{request.first, request.second, reply, ref, callerWaits, statusRefresh.has_value()});
    if (put.heldBack) flushAtEnd.channel = connection.connectionChannel.get();
    Waiter<UpstreamResult> wait =
        resultWaiter(pending, reply, connection.connectionChannel->limits().replyWait, std::move(put.ownAnswer));
    if (statusRefresh) statusRefresh->send();
    return wait;
}

}  // namespace

Waiter<UpstreamResult> pipelinedRequest(const RefType& ref, const Uri& uri, const OptParams& fields, bool refresh) {
    return pipelinedRequestHops(ref, uri, fields, refresh, kMaxRedirectHops);
}

Waiter<UpstreamResult> pipelinedRequestThen(const RefType& ref, const Uri& uri, const OptParams& fields,
                                            std::function<void()> whenAnswered) {
    return pipelinedRequestHops(ref, uri, fields, false, kMaxRedirectHops, std::move(whenAnswered));
}

UpstreamResult plainRequest(const Uri& uri, const OptParams& fields, const OneShotSettings& settings, bool noFollow) {
    return plainRequestHops(uri, fields, settings, noFollow, kMaxRedirectHops);
}

UpstreamResult httpsRequest(const Uri& uri, const OptParams& fields, const OneShotSettings& settings) {
    Uri absolute = uri.resolvedAgainst(settings.baseUri);
    OneShotResult answer = doHTTPSreq(makeRequest(settings.userAgent, settings.cookie, absolute, fields, true));
    return UpstreamResult{answer.body, absolute, headersNamed(answer.headers, {"Set-Cookie"})};
}

}  // namespace brimvane
