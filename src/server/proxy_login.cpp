// Login and logout roads.
#include "server/proxy_login.h"

#include <mutex>

#include "core/console.h"
#include "core/failures.h"
#include "core/form_fields.h"
#include "core/request_context.h"
#include "core/session_key.h"
#include "core/value_text.h"
#include "core/version.h"
#include "game/api.h"
#include "game/network.h"
#include "game/state_document.h"
#include "game/state_load.h"
#include "reports/log_compress.h"
#include "server/answers.h"
#include "server/proxy_context.h"
#include "server/proxy_pipeline.h"

namespace brimvane {

namespace {

// loadStateFromServer looks this name up and storeStateOnServer writes it; if the two differed, a
// stored state would not be found at the next login.
const std::string kStateMember = "brimvane state";

// Works on its own copy, for printing only; the headers that go to the browser keep the real
// cookie.
brimvane::HeaderPairs maskedCookies(brimvane::HeaderPairs pairs) {
    for (auto& [name, value] : pairs)
        if (name == "Set-Cookie") value = std::string(kSecretMask);
    return pairs;
}

std::string printedMaskedCookie(const std::optional<std::string>& cookie) {
    return cookie ? "Just " + brimvane::showText(kSecretMask) : "Nothing";
}

// Only a password field that is present and empty goes without TLS. A form with no password field
// at all gives true and is posted over https.
bool loginGoesOverTls(const brimvane::Params& fields) {
    auto password = brimvane::lookupParam(fields, "password");
    return !password || !password->empty();
}

brimvane::LoginAnswer postLoginForm(const brimvane::Uri& uri, const brimvane::Params& fields, const brimvane::RefType& firstRef) {
    brimvane::LoginConnection connection{firstRef, firstRef.connection().userAgent, firstRef.connection().baseUri};
    if (loginGoesOverTls(fields)) {
        consoleLine("Logging in over https...");
        return brimvane::postHttpsLogin(uri, fields, connection);
    }
    consoleLine("Logging in...");
    return brimvane::postLogin(uri, fields, connection);
}

// Log compression runs one at a time: two quick logins never compress one file twice.
void compressLogsInBackground(const std::string& name, int64_t ascension) {
    // The name and number are captured by value, because the thread may still run after the login
    // request has been answered.
    brimvane::startThread("log compression", [name, ascension] {
        static std::mutex oneAtATime;
        std::lock_guard<std::mutex> lock(oneAtATime);
        compressAscensionLogs(name, ascension);
    });
}

// Throws unless the answer parses to a JSON object, so callers can look up and walk its members
// without checking again.
brimvane::Json fetchActionBar(const brimvane::RefType& ref) {
    std::string text = brimvane::rawGet(ref, actionBarFetchPath());
    auto document = brimvane::parseJsonBytes(text);
    if (!document || !document->is_object())
        throw brimvane::InternalError("The action bar document is not a JSON object: " + text);
    return *document;
}

// The member may be a string holding JSON or the JSON itself; both give the same kind of text. The
// string "{}" is taken as it is, and an empty object is dumped to {}.
std::string stateDocumentText(const brimvane::Json& member) {
    return member.is_string() ? member.get<std::string>() : brimvane::dumpJsonBytes(member);
}

// Steps after the cookie: context with the new cookie, facts, state document,
// compression. The login context never shares the status or state of the
// session it came from, which may be another character's.
brimvane::HttpResponse completeLogin(const brimvane::LoginAnswer& answer, const std::string& cookie,
                                const brimvane::RefType& connectionRef) {
    brimvane::RefType loginRef = makeRef(loginContext(connectionRef, cookie));
    consoleLine("login.php getting state");
    // A failed status read raises here, before anything is merged or compressed; login catches it
    // and still answers the browser.
    brimvane::ApiInfo info = brimvane::getApiInfo(loginRef);
    std::string name = info.name;
    int64_t ascension = info.ascension;
    consoleLine("New login: (" + brimvane::showValue(brimvane::get_sessid(cookie)) + "," +
                maskedUriText(loginRef.connection().baseUri) + "," + brimvane::showText(name) + "," +
                std::to_string(ascension) + ")");
    consoleLine("Logging in as " + name + " (ascension " + std::to_string(ascension) + ")");
    // The merge is finished before the redirect is answered, so the browser's next page finds the
    // merged state. Compression, in contrast, does not hold up the answer.
    auto loaded = loadStateFromServer(loginRef);
    consoleLine("  loaded settings: " + loaded.value_or("nothing"));
    compressLogsInBackground(name, ascension);
    consoleLine("login.php redirect");
    consoleLine("  hdrs: " + brimvane::showValue(maskedCookies(answer.headers)));
    consoleLine("  pt: " + answer.body);
    brimvane::HeaderPairs headers = answer.headers;
    headers.emplace_back("Location", "game.php");
    return redirectResponse(answer.body, headers);
}

}  // namespace

std::string actionBarFetchPath() {
    return "/actionbar.php?action=fetch&for=brimvane+" + brimvane::version + "+by+Ostrel&format=json";
}

brimvane::HttpResponse login(const brimvane::Uri& uri, const brimvane::Params& fields, const brimvane::RefType& connectionRef,
                        const brimvane::RefType& firstRef) {
    // Stands outside the try block below, so a failed post escapes instead of being reported as a
    // state failure.
    brimvane::LoginAnswer answer = postLoginForm(uri, fields, firstRef);
    consoleLine("Login fetch " + brimvane::showText(uri.path) + ", gave " + brimvane::showText(answer.uri.path));
    std::optional<std::string> cookie = brimvane::lookupParam(answer.headers, "Set-Cookie");
    consoleLine("new_cookie: " + printedMaskedCookie(cookie));
    if (!cookie) {
        consoleLine("Error: No cookie from logging in!");
        consoleLine("  headers: " + brimvane::showValue(maskedCookies(answer.headers)));
        consoleLine("  url: " + maskedUriText(answer.uri));
        // Without a cookie there is no new session to set up, so the game's answer is shown as an
        // ordinary page in the context the request came with.
        return handleRequest(firstRef, uri, answer.uri, answer.headers, fields, answer.body);
    }
    try {
        return completeLogin(answer, *cookie, connectionRef);
    } catch (...) {
        consoleLine("Error: Failed to read state. This can happen if you try to log in for the first time in a day "
                    "while in combat, in a choice adventure or in valhalla.");
        consoleLine("Login error: " + brimvane::currentExceptionText());
        // The game's own headers are passed on, the new cookie among them, so the browser keeps
        // its login even though the state was not read.
        return redirectResponse(answer.body, answer.headers);
    }
}

std::optional<std::string> loadStateFromServer(const brimvane::RefType& ref) {
    brimvane::Json document = fetchActionBar(ref);
    auto member = document.find(kStateMember);
    // A document without the member is no error: the result is empty and callers print "nothing".
    // A document that cannot be fetched or parsed throws instead.
    if (member == document.end()) return std::nullopt;
    return loadStateJSON(ref, stateDocumentText(*member));
}

void fillNewStateDatabase(const brimvane::RefType& ref) {
    consoleLine("filling the new state database from the state document on the game server");
    try {
        consoleLine("  loaded settings: " + loadStateFromServer(ref).value_or("nothing"));
    } catch (...) {
        // Must come before the rethrow: if the state stayed loaded, the next request would take it
        // as good and not try to fill it again.
        forgetLoadedState(ref);
        throw;
    }
    // Reached only when the load did not throw. A server document that holds no state also counts
    // as filled, so a character with nothing stored is not asked for again.
    markStateDatabaseFilled(ref);
}

// The document is fetched afresh and the new text is built completely before the post, so a
// failure in any earlier step leaves the server's copy as it was.
void storeStateOnServer(const brimvane::RefType& ref) {
    brimvane::Json document = fetchActionBar(ref);
    brimvane::ApiInfo info = brimvane::getApiInfo(ref);
    brimvane::Json updated = brimvane::Json::object();
    // Members other than the state are carried over, because the post sends the whole document.
    // From {"bars": 1, "brimvane state": "old"} the result keeps "bars" and gets a newly made
    // state.
    for (auto it = document.begin(); it != document.end(); ++it)
        if (it.key() != kStateMember) updated[it.key()] = it.value();
    updated[kStateMember] = makeStateJSON(ref, info.turnsplayed);
    std::string text = brimvane::dumpJsonBytes(updated);
    // The "for" value is the same as in actionBarFetchPath, where the plus signs stand for these
    // spaces; change both together.
    brimvane::rawPost(ref, "/actionbar.php",
                 {{"action", "set"}, {"for", "brimvane " + brimvane::version + " by Ostrel"}, {"format", "json"},
                  {"bar", text}});
    consoleLine("stored settings on server (" + std::to_string(text.size()) + " bytes.)");
}

}  // namespace brimvane
