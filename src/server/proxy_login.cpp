// Login and logout roads.
#include "server/proxy_login.h"

#include <mutex>

#include "core/console.h"
#include "core/util.h"
#include "game/api.h"
#include "game/network.h"
#include "game/state_document.h"
#include "reports/log_compress.h"
#include "server/answers.h"
#include "server/proxy_context.h"
#include "server/proxy_pipeline.h"

namespace brimvane {

namespace {

// loadStateFromServer and storeStateOnServer both use this key; if it changes, documents stored
// earlier are no longer found.
const std::string kStateMember = "brimvane state";

// Takes the pairs by value, so masking for the console leaves the headers that go to the browser
// as they were.
qel::HeaderPairs maskedCookies(qel::HeaderPairs pairs) {
    for (auto& [name, value] : pairs)
        if (name == "Set-Cookie") value = std::string(kSecretMask);
    return pairs;
}

std::string printedMaskedCookie(const std::optional<std::string>& cookie) {
    return cookie ? "Just " + qel::showText(kSecretMask) : "Nothing";
}

// Only a password field that is present and empty gives false. A missing field gives true, so a
// form without one is posted over https too.
bool loginGoesOverTls(const qel::Params& fields) {
    auto password = qel::lookupParam(fields, "password");
    return !password || !password->empty();
}

qel::LoginAnswer postLoginForm(const qel::Uri& uri, const qel::Params& fields, const qel::RefType& firstRef) {
    qel::LoginConnection connection{firstRef, firstRef.connection().userAgent, firstRef.connection().baseUri};
    if (loginGoesOverTls(fields)) {
        consoleLine("Logging in over https...");
        return qel::postHttpsLogin(uri, fields, connection);
    }
    consoleLine("Logging in...");
    return qel::postLogin(uri, fields, connection);
}

// Log compression runs one at a time: two quick logins never compress one file twice.
void compressLogsInBackground(const std::string& name, int64_t ascension) {
    // The name and ascension are captured by value because the thread can outlive the login
    // request that started it.
    qel::startThread("log compression", [name, ascension] {
        static std::mutex oneAtATime;
        std::lock_guard<std::mutex> lock(oneAtATime);
        compressAscensionLogs(name, ascension);
    });
}

qel::Json fetchActionBar(const qel::RefType& ref) {
    std::string text = qel::rawGet(ref, actionBarFetchPath());
    auto document = qel::parseJsonBytes(text);
    // The callers look up and copy members by name, so an array or a bare value is refused here.
    if (!document || !document->is_object())
        throw qel::InternalError("The action bar document is not a JSON object: " + text);
    return *document;
}

// The member may be the document's text or the document itself. A string holding {"a":1} is used
// as it stands, without a second layer of quotes; an object is written out as JSON first.
std::string stateDocumentText(const qel::Json& member) {
    return member.is_string() ? member.get<std::string>() : qel::dumpJsonBytes(member);
}

// Steps after the cookie: context with the new cookie, facts, state document,
// compression. The login context never shares the status or state of the
// session it came from, which may be another character's.
qel::HttpResponse completeLogin(const qel::LoginAnswer& answer, const std::string& cookie,
                                const qel::RefType& connectionRef) {
    // makeRef does not throw but notes a failure in stateValid. What the later calls throw ends in
    // login's catch, which still sends the browser on.
    qel::RefType loginRef = makeRef(loginContext(connectionRef, cookie));
    consoleLine("login.php getting state");
    qel::ApiInfo info = qel::getApiInfo(loginRef);
    std::string name = info.name;
    int64_t ascension = info.ascension;
    consoleLine("New login: (" + qel::showValue(qel::get_sessid(cookie)) + "," +
                maskedUriText(loginRef.connection().baseUri) + "," + qel::showText(name) + "," +
                std::to_string(ascension) + ")");
    consoleLine("Logging in as " + name + " (ascension " + std::to_string(ascension) + ")");
    // The merge ends before the redirect is answered, so the browser's request for game.php comes
    // after it.
    auto loaded = loadStateFromServer(loginRef);
    consoleLine("  loaded settings: " + loaded.value_or("nothing"));
    compressLogsInBackground(name, ascension);
    consoleLine("login.php redirect");
    consoleLine("  hdrs: " + qel::showValue(maskedCookies(answer.headers)));
    consoleLine("  pt: " + answer.body);
    // The copy keeps the login answer's headers, Set-Cookie among them, which is how the browser
    // receives its new cookie.
    qel::HeaderPairs headers = answer.headers;
    headers.emplace_back("Location", "game.php");
    return redirectResponse(answer.body, headers);
}

}  // namespace

std::string actionBarFetchPath() {
    // The plus signs are spaces in a query, so this "for" value matches the one storeStateOnServer
    // posts with plain spaces.
    return "/actionbar.php?action=fetch&for=brimvane+" + qel::version + "+by+Ostrel&format=json";
}

// firstRef serves the post itself and the page shown when no cookie came; connectionRef is the
// base for the new cookie's context.
qel::HttpResponse login(const qel::Uri& uri, const qel::Params& fields, const qel::RefType& connectionRef,
                        const qel::RefType& firstRef) {
    qel::LoginAnswer answer = postLoginForm(uri, fields, firstRef);
    consoleLine("Login fetch " + qel::showText(uri.path) + ", gave " + qel::showText(answer.uri.path));
    std::optional<std::string> cookie = qel::lookupParam(answer.headers, "Set-Cookie");
    consoleLine("new_cookie: " + printedMaskedCookie(cookie));
    if (!cookie) {
        consoleLine("Error: No cookie from logging in!");
        consoleLine("  headers: " + qel::showValue(maskedCookies(answer.headers)));
        consoleLine("  url: " + maskedUriText(answer.uri));
        // Without a cookie there is no new session to open, so the login answer is handled as an
        // ordinary page and the user can read what it says.
        return handleRequest(firstRef, uri, answer.uri, answer.headers, fields, answer.body);
    }
    // The login itself has succeeded by now, so a failure in here must not cost the browser its
    // cookie: the catch still passes on the answer's headers.
    try {
        return completeLogin(answer, *cookie, connectionRef);
    } catch (...) {
        consoleLine("Error: Failed to read state. This can happen if you try to log in for the first time in a day "
                    "while in combat, in a choice adventure or in valhalla.");
        consoleLine("Login error: " + qel::currentExceptionText());
        return redirectResponse(answer.body, answer.headers);
    }
}

std::optional<std::string> loadStateFromServer(const qel::RefType& ref) {
    qel::Json document = fetchActionBar(ref);
    auto member = document.find(kStateMember);
    // A missing member is no failure: completeLogin prints "nothing" and goes on.
    if (member == document.end()) return std::nullopt;
    return loadStateJSON(ref, stateDocumentText(*member));
}

void storeStateOnServer(const qel::RefType& ref) {
    // The post sends a whole bar document, so the current one is fetched first and its other
    // members are carried over. If the fetch throws, nothing is posted.
    qel::Json document = fetchActionBar(ref);
    qel::ApiInfo info = qel::getApiInfo(ref);
    qel::Json updated = qel::Json::object();
    for (auto it = document.begin(); it != document.end(); ++it)
        if (it.key() != kStateMember) updated[it.key()] = it.value();
    // The old member was skipped in the loop, so the state made here is the only one in the
    // document; it is built with the turn count of the status read above.
    updated[kStateMember] = makeStateJSON(ref, info.turnsplayed);
    std::string text = qel::dumpJsonBytes(updated);
    qel::rawPost(ref, "/actionbar.php",
                 {{"action", "set"}, {"for", "brimvane " + qel::version + " by Ostrel"}, {"format", "json"},
                  {"bar", text}});
    consoleLine("stored settings on server (" + std::to_string(text.size()) + " bytes.)");
}

}  // namespace brimvane
