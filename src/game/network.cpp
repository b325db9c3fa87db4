// Page fetches with the path check, login posts and plain downloads.
#include "game/network.h"

#include "core/console.h"
#include "core/failures.h"
#include "core/request_context.h"
#include "game/upstream.h"
#include "transport/transport.h"

namespace brimvane {

namespace {

// Keeps matching pairs in their given order, duplicates included, so several "Set-Cookie" pairs
// all survive. Names are compared exactly, letter case included.
HeaderPairs pairsNamed(const HeaderPairs& headers, std::initializer_list<std::string_view> names) {
    HeaderPairs kept;
    for (const auto& pair : headers)
        for (auto name : names)
            if (pair.first == name) kept.push_back(pair);
    return kept;
}

LoginAnswer loginAnswer(UpstreamResult answer) {
    answer.headers = pairsNamed(answer.headers, {"Set-Cookie", "Location"});
    return answer;
}

OneShotSettings loginSettings(const LoginConnection& connection) {
    return OneShotSettings{std::nullopt, connection.userAgent, connection.baseUri};
}

std::pair<std::string, Uri> fetchThroughPageRoad(const RefType& ref, const std::string& uriText, const OptParams& fields) {
    PageOutcome outcome = loadPage(ref, mkuri(uriText), fields);
    // The URI has to be read before the next line moves the outcome away to take its text.
    Uri uri = pageUri(outcome);
    return {takePageText(std::move(outcome)), std::move(uri)};
}

std::string rawFetch(const RefType& ref, const std::string& uriText, const OptParams& fields) {
    CallerWaitsForReplies waitedForAtOnce;
    UpstreamResult answer = ref.processing().rawPageFetcher(ref, mkuri(uriText), fields)();
    // Comes before the return, so the text of a login page or some other page is not handed back
    // as the requested one.
    checkFetchedPath(uriText, answer.uri);
    return answer.body;
}

}  // namespace

void checkFetchedPath(const std::string& uriText, const Uri& finalUri) {
    if (mkuri(uriText).path == finalUri.path) return;
    // Leaves before the console line below, so a lost login is reported by the exception alone.
    if (finalUri.path == "/login.php" || finalUri.path == "/maint.php") throw NotLoggedInException();
    brimvane::consoleLine("got uri: " + brimvane::maskedUriText(finalUri) + " when raw-getting " +
                          brimvane::maskedUriText(mkuri(uriText)));
    throw UrlMismatchException(uriText, finalUri);
}

std::pair<std::string, Uri> pipelineGet(const RefType& ref, const std::string& uriText) {
    return fetchThroughPageRoad(ref, uriText, std::nullopt);
}

std::pair<std::string, Uri> pipelinePost(const RefType& ref, const std::string& uriText, const Params& fields) {
    return fetchThroughPageRoad(ref, uriText, fields);
}

std::string rawGet(const RefType& ref, const std::string& uriText) { return rawFetch(ref, uriText, std::nullopt); }

std::string rawPost(const RefType& ref, const std::string& uriText, const Params& fields) {
    return rawFetch(ref, uriText, fields);
}

std::string rawGetKeepStatus(const RefType& ref, const std::string& uriText) {
    CallerWaitsForReplies waitedForAtOnce;
    // The wait action is run right away, so sending, waiting and the path check all happen within
    // this call.
    return rawGetKeepStatusPair(ref, uriText)();
}

Waiter<std::string> rawGetKeepStatusPair(const RefType& ref, const std::string& uriText) {
    // The request goes out in this call, before the returned action runs, so a caller can start
    // several fetches and wait for them afterwards.
    return pathCheckedBody(ref.processing().requestSender(ref, mkuri(uriText), std::nullopt, false), uriText);
}

Waiter<std::string> pathCheckedBody(Waiter<UpstreamResult> answer, const std::string& uriText) {
    // Captures copies, because the action may run after the caller's string is gone.
    return onceWaiter<std::string>([answer, uriText] {
        UpstreamResult result = answer();
        checkFetchedPath(uriText, result.uri);
        return result.body;
    });
}

LoginAnswer postLogin(const Uri& path, const Params& fields, const LoginConnection& connection) {
    brimvane::consoleLine("posting login!");
    return loginAnswer(plainRequest(path, fields, loginSettings(connection), false));
}

LoginAnswer postHttpsLogin(const Uri& path, const Params& fields, const LoginConnection& connection) {
    brimvane::consoleLine("posting https login!");
    UpstreamResult answer = httpsRequest(path, fields, loginSettings(connection));
    // A copy is masked for the console; the caller still needs the real cookie value in the answer
    // itself.
    HeaderPairs shown = answer.headers;
    for (auto& [name, value] : shown)
        if (name == "Set-Cookie") value = std::string(brimvane::kSecretMask);
    brimvane::consoleLine("response: " + brimvane::maskedUriText(answer.uri) + " | " + showValue(shown));
    brimvane::consoleLine("response: " + answer.body);
    return loginAnswer(std::move(answer));
}

std::string downloadPlain(const std::string& userAgent, const Uri& absoluteUri) {
    return doHTTPreq(makeRequest(userAgent, std::nullopt, absoluteUri, std::nullopt, true)).body;
}

std::string downloadPlainWithin(const std::string& userAgent, const Uri& absoluteUri,
                                std::chrono::milliseconds timeLimit, uint64_t maxBodyBytes) {
    ConnectionTimeLimit timeScope{timeLimit};
    UpstreamBodyLimit bodyScope{maxBodyBytes};
    return downloadPlain(userAgent, absoluteUri);
}

}  // namespace brimvane
