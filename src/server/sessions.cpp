// Browser connections and the session table.
#include "server/sessions.h"

#include <chrono>

#include "core/console.h"
#include "core/environment.h"
#include "core/form_fields.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "core/session_key.h"
#include "core/thread_tools.h"
#include "core/version.h"
#include "server/answers.h"
#include "server/workers.h"
#include "transport/message.h"

namespace brimvane {

namespace {

const std::string kTestPath = "/brimvane-test";

brimvane::OptParams formFieldsOfBody(const std::string& body) {
    if (body.empty()) return std::nullopt;
    return brimvane::decodeFormFields(body);
}

std::shared_ptr<brimvane::SessionDataType> newSessionData(const ServerValues& server) {
    auto data = std::make_shared<brimvane::SessionDataType>();  // status cell, clock, caches as new
    data->logDbRunner = server.logDbRunner;
    data->stateDbRunner = server.stateDbRunner;
    data->logDbFileRunner = server.logDbFileRunner;
    return data;
}

}  // namespace

brimvane::RefType browserRequestContext(const ServerValues& server, const brimvane::ServerSessionType& session, bool chat,
                                   brimvane::ConnectionType connection) {
    brimvane::RefType ref;
    ref.logstuff.logChannel = chat ? server.chatLogChannel : server.logQueue;
    ref.logstuff.httpLogChannel = server.logQueue;
    connection.connectionChannel = session.connectionChannel;
    ref.otherstuff.connection = std::move(connection);
    ref.otherstuff.sessiondata = session.sessiondata;
    ref.otherstuff.intervalDepth = chat ? std::make_shared<std::atomic<int>>(0) : server.intervalDepth;
    ref.stateValid = false;
    return ref;
}

brimvane::RefType backgroundContextFor(const ServerValues& server) {
    brimvane::RefType ref;
    ref.logstuff = {server.logQueue, server.logQueue};
    ref.otherstuff.intervalDepth = server.intervalDepth;
    return ref;  // no processing functions, connection, session data or state flag
}

namespace {

constexpr std::chrono::milliseconds kAnswerLookPause{2};

// The request takes its place in the page lane where it arrives: served
// here at once when the lane is idle, else queued for the page worker. The
// turn passes on however the request ends, and before its answer is written
// to a browser that may be slow to read it. The server values outlive every
// request, and the step touches them no more once the result is filled.
void servePageInTurn(const ServerValues& server, RequestItem item) {
    server.pageLane->submit([&server, item = std::move(item)]() mutable {
        servePageRequest(std::move(item), server.pageHandler, server.backgroundContext);
    });
}

// The connection is the cell's one reader: the answer is moved out, not
// copied. The page worker may wake it a little after the fill, so it also
// looks by itself every kAnswerLookPause.
brimvane::HttpResponse awaitAnswer(const brimvane::ResultCellPtr<brimvane::HttpResponse>& result) {
    try {
        while (!result->waitFilledFor(kAnswerLookPause)) {
        }
        return result->take();
    } catch (...) {
        return failureResponse(brimvane::currentExceptionText());
    }
}

}  // namespace

bool isChatPath(const std::string& path) {
    return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

std::string upstreamUserAgent(const std::optional<std::string>& browserAgent) {
    std::string agent = brimvane::versionTag + " (" + platformName + ")";
    if (browserAgent) agent += " " + *browserAgent;
    if (agent.find("Safari") != std::string::npos && agent.find("Chrome") == std::string::npos)
        agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
    return agent;
}

UpstreamSettings upstreamSettings() {
    UpstreamSettings settings;
    settings.serverBase = brimvane::lookupEnv("BRIMVANE_SERVER").value_or(kDefaultGameServer);
    auto proxy = brimvane::lookupEnv("BRIMVANE_USE_PROXY_SERVER");
    // An https game server is always spoken to directly over TLS, so the
    // session cookie never travels in clear to the outgoing proxy.
    auto base = brimvane::Uri::parseAbsolute(settings.serverBase);
    bool httpsBase = base && base->scheme == "https:";
    settings.target = proxy && !httpsBase ? "proxy://" + *proxy + "/" : settings.serverBase;
    return settings;
}

brimvane::Uri browserRequestUri(const brimvane::Uri& received) {
    std::string text = received.text();
    while (text.rfind("//", 0) == 0) text.erase(0, 1);
    return brimvane::mkuri(text);
}

brimvane::ServerSessionType findOrCreateSession(const ServerValues& server, const SessionKey& key) {
    return server.sessionMap->with([&](std::map<SessionKey, brimvane::ServerSessionType>& sessions) {
        auto found = sessions.find(key);
        if (found != sessions.end()) return found->second;
        brimvane::ServerSessionType session{brimvane::openConnectionChannel(key.upstreamTarget), newSessionData(server)};
        sessions.emplace(key, session);
        return session;
    });
}

void handleConnection(brimvane::BrowserStream& stream, const ServerValues& server) {
    brimvane::AfterAnswer wakesPutOff;  // the page's logger and the log writer wake once the answer is out
    brimvane::ReadResult<brimvane::HttpRequest> read = brimvane::receiveHTTP(stream);
    TakenRequests::Taken taken(*server.takenRequests);
    if (!taken.served()) {  // read once the run is ending: closed without a word
        brimvane::closeStream(stream);
        return;
    }
    if (auto* error = std::get_if<brimvane::MessageReadError>(&read)) {
        // The unreadable request line may hold a password in its query.
        consoleLine("recverror " + maskedReferenceText(error->printed()));
        brimvane::closeStream(stream);
        return;
    }
    const brimvane::HttpRequest& request = std::get<brimvane::HttpRequest>(read);
    if (request.uri.path == kTestPath) {
        brimvane::respondHTTP(stream, testResponse());
        brimvane::closeStream(stream);
        return;
    }

    std::optional<std::string> cookie = findHeader(request.headers, "Cookie");
    brimvane::Uri uri = browserRequestUri(request.uri);
    brimvane::OptParams fields = formFieldsOfBody(request.body);
    std::string userAgent = upstreamUserAgent(findHeader(request.headers, "User-Agent"));
    UpstreamSettings upstream = upstreamSettings();

    brimvane::ServerSessionType session = findOrCreateSession(server, SessionKey{brimvane::get_sessid(cookie), upstream.target});
    bool chat = isChatPath(uri.path);
    // A base that is not an absolute URI stays empty here; the handlers refuse it.
    brimvane::Uri base = brimvane::Uri::parseAbsolute(upstream.serverBase).value_or(brimvane::Uri{});
    brimvane::RefType ref = browserRequestContext(server, session, chat, brimvane::ConnectionType{cookie, userAgent, base, nullptr});

    auto result = brimvane::newResultCell<brimvane::HttpResponse>();
    RequestItem item{uri, fields, ref, result, ref.intervalDepth()};
    if (chat) server.chatQueue->push(std::move(item));
    else servePageInTurn(server, std::move(item));
    brimvane::HttpResponse answer = awaitAnswer(result);
    if (taken.mayAnswer()) brimvane::respondHTTP(stream, answer);
    brimvane::closeStream(stream);
}

}  // namespace brimvane
