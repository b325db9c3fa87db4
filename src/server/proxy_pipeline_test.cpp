/*
 * Calls proxyHandler against a fake game server with steerable scripts, then checks the answer
 * together with what the request left behind: page-load rows, log files, console lines and the
 * requests the server received. Server modes and script behaviour are set before the request they
 * are meant to affect, and a ConsoleCapture is created before the lines it has to catch. Some
 * effects, such as the status refresh or the compression of old logs, finish after the answer is
 * returned, so those checks poll with eventually.
 */
#include "server/proxy_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/console.h"
#include "core/logging.h"
#include "game/state.h"
#include "server/error_page.h"
#include "server/proxy_context.h"
#include "server/proxy_local_pages.h"
#include "support/server_pipeline_fixture.h"

namespace brimvane {
namespace {

using servertest::PipelineFixture;
using servertest::eventually;

// The default session. Only the part after the equals sign is the session id, which the page-load
// row keeps as an MD5 digest.
const std::string kCookie = "PHPSESSID=sessa";

// Gives the label of each section start in log order, that is, the text between the marker ">] "
// and the end of its line.
std::vector<std::string> startedSections(const std::string& timingLog) {
    std::vector<std::string> labels;
    size_t at = 0;
    while ((at = timingLog.find(">] ", at)) != std::string::npos) {
        // On a last line without a newline this is npos: substr then takes the rest of the text
        // and the next search finds nothing, so the loop still ends.
        size_t end = timingLog.find('\n', at);
        // The 3 is the length of the marker ">] ".
        labels.push_back(timingLog.substr(at + 3, end - at - 3));
        at = end;
    }
    return labels;
}

// Drops the query, so "/main.php?x=1" becomes "/main.php". Without a question mark find gives npos
// and the path is kept whole.
std::vector<std::string> paths(const std::vector<testsupport::RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.pathAndQuery().substr(0, r.pathAndQuery().find('?')));
    return out;
}

// The requests skip the listening server and run on the test's own thread, so a failure that
// escapes the pipeline reaches the test as an exception and not as a 500 answer.
class Pipeline : public PipelineFixture {
protected:
    // Passing std::nullopt as the cookie makes a request from a browser without a session, as the
    // login tests need.
    brimvane::HttpResponse get(const std::string& target, const std::optional<std::string>& cookie = kCookie) {
        return proxyHandler(brimvane::mkuri(target), std::nullopt, connectionRef(cookie));
    }
    // The fields are always present here, even when the list is empty, so the pipeline treats the
    // request as a POST.
    brimvane::HttpResponse post(const std::string& target, const brimvane::Params& fields,
                           const std::optional<std::string>& cookie = kCookie) {
        return proxyHandler(brimvane::mkuri(target), fields, connectionRef(cookie));
    }
};

// The full trace of one ordinary request: the answer, its database row, the order of game
// requests, the timed sections and the log lines.
TEST_F(Pipeline, PageArrivesUnchangedAndLeavesItsRecordAndLogLines) {
    brimvane::HttpResponse answer = get("/main.php?x=1");
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(answer.body, "page /main.php");
    ASSERT_EQ(answer.headers.size(), 2u);
    EXPECT_EQ(answer.headers[0].value, "text/html; charset=UTF-8");
    EXPECT_EQ(answer.headers[1].value, "no-cache");

    auto rows = pageloads(1);
    ASSERT_EQ(rows.size(), 1u);
    const brimvane::DbRow& row = rows[0];
    EXPECT_NE(row[1]->find("\"name\":\"Testchar\""), std::string::npos);  // status before
    EXPECT_NE(row[2]->find("\"name\":\"Testchar\""), std::string::npos);  // status after
    // The three state sets are written even when they are empty, in the order character,
    // ascension, day.
    EXPECT_EQ(row[3], std::optional<std::string>("[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]"));
    // The row identifies the session by a digest; the id itself is not stored in this column.
    EXPECT_EQ(row[5], std::optional<std::string>(brimvane::md5hex("sessa")));
    EXPECT_EQ(row[6], std::optional<std::string>("/main.php?x=1"));
    EXPECT_FALSE(row[7]);  // no form fields
    // Column 6 holds the path as requested, this one the full address the page came from. A
    // redirect would make them differ in more than the base.
    EXPECT_EQ(row[8], std::optional<std::string>(game_.baseUrl() + "main.php?x=1"));
    EXPECT_EQ(row[9], std::optional<std::string>("page /main.php"));

    // The status is known before the page and fetched again behind it.
    EXPECT_TRUE(eventually([&] { return game_.requestsTo("/api.php").size() == 2; }));
    auto order = paths(game_.requests());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"/api.php", "/main.php", "/api.php"}));

    // Sections are listed by start, so a nested one follows the one that contains it: the fetch
    // and the processing start inside the intercept section, because the script does the fetching.
    // The state is read from the database under the first makeRef only; the second one starts no
    // such section.
    EXPECT_EQ(startedSections(logFile(kTimingLog)),
              (std::vector<std::string>{"make ref for: /main.php?x=1", "read state from db",
                                        "run handler for: /main.php?x=1",
                                        "intercepting: /main.php?x=1", "fetchpage: /main.php?x=1",
                                        "processing: /main.php?x=1", "make ref-2 for: /main.php?x=1",
                                        "automating: /main.php?x=1", "run handle request for: /main.php?x=1",
                                        "printing: /main.php?x=1", "making response"}));
    EXPECT_EQ(logFile(kFilesDownloadedLog), "/main.php?x=1  Nothing\n");
    EXPECT_NE(logFile(kHttpLog).find("] /main.php?x=1\n"), std::string::npos);
    // The pair appears twice because printer.lua gets the query of the requested URI and then that
    // of the retrieved one, and both are ?x=1.
    EXPECT_EQ(scripts_->printerParams(), (brimvane::Params{{"x", "1"}, {"x", "1"}}));
}

// The form goes to the game server unchanged, while the row, the three logs and the console must
// not show the password.
TEST_F(Pipeline, PasswordOfAFormNeverReachesARecordOrALog) {
    ConsoleCapture console;
    // The quote in the name checks escaping in two places: a\"b in the recorded form and a%22b in
    // the body sent to the game.
    brimvane::HttpResponse answer = post("/inv.php?which=2", {{"name", "a\"b"}, {"password", "hunter2"}});
    EXPECT_EQ(answer.body, "page /inv.php");
    auto rows = pageloads(1);
    ASSERT_EQ(rows.size(), 1u);
    // Only the value of the password field is masked; its name and the other field stay readable.
    EXPECT_EQ(rows[0][7], std::optional<std::string>("[(\"name\",\"a\\\"b\"),(\"password\",\"" +
                                                     std::string(kSecretMask) + "\")]"));
    for (const char* log : {kFilesDownloadedLog, kTimingLog, kHttpLog})
        EXPECT_EQ(logFile(log).find("hunter2"), std::string::npos) << log;
    for (const auto& line : console.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // The game server got the real form.
    auto sent = game_.requestsTo("/inv.php");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "name=a%22b&password=hunter2");
}

// One script failure with everything it should cause. The run counts are for a single request.
struct FailingScriptCase {
    const char* name;
    // Makes one script fail and leaves the others at their defaults.
    std::function<void(servertest::SteeredScripts&)> arrange;
    std::string body;
    std::string consoleLine;  // "" when the failure prints nothing
    int automateRuns, printerRuns;
};

TEST_F(Pipeline, FailingScriptsGiveRedBlocksAndStopTheLaterScripts) {
    // A failure is shown as its message and its traceback on separate lines, hence
    // "boom\ntraceback" in the expected texts.
    const ScriptFailure boom{"boom", "traceback"};
    // The two numbers show how far the request gets. A failed intercept.lua stops before
    // automate.lua and printer.lua (0, 0). A failed automate.lua has run once but keeps the
    // printer from running (1, 0). A failed printer.lua comes last, so both have run (1, 1).
    const std::vector<FailingScriptCase> cases = {
        {"intercept", [&](auto& s) { s.intercept = [&](auto&&...) { return ScriptResult<InterceptedPage>(boom); }; },
         errorPage("intercept.lua error: boom\ntraceback", kNoPageLoadedPlaceholder),
         "intercept.lua error: boom\ntraceback", 0, 0},
        {"process", [&](auto& s) { s.processFailure = boom; },
         errorPage("process-page.lua error: boom\ntraceback", "page /main.php"),
         "Error processing page[/main.php]: boom\ntraceback", 1, 1},  // the pass-through intercept hands the error page on
        {"automate", [&](auto& s) { s.automateFailure = boom; },
         errorPage("automate.lua error: boom\ntraceback", "page /main.php"),
         "automate.lua error: boom\ntraceback", 1, 0},
        {"printer", [&](auto& s) { s.printerFailure = boom; },
         errorPage("printer.lua error: boom\ntraceback", "page /main.php"), "", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New scripts for each case, so the run counters start at zero and the failure of the case
        // before is gone. They must be installed before the request, which picks up the installed
        // set when it starts.
        scripts_ = std::make_shared<servertest::SteeredScripts>();
        installScripts(scripts_);
        c.arrange(*scripts_);
        ConsoleCapture console;
        brimvane::HttpResponse answer = get("/main.php");
        EXPECT_EQ(answer.code, 200);
        EXPECT_EQ(answer.body, c.body);
        if (!c.consoleLine.empty()) {
            EXPECT_TRUE(console.contains(c.consoleLine));
        }
        // Holds for all four cases: a printer failure is shown in the page only.
        EXPECT_FALSE(console.contains("printer.lua error"));
        EXPECT_EQ(scripts_->automateRuns.load(), c.automateRuns);
        EXPECT_EQ(scripts_->printerRuns.load(), c.printerRuns);
    }
    // The page whose process-page.lua failed is still recorded, unprocessed.
    auto rows = pageloads(3);
    // Four requests give three rows, because the failing intercept.lua never fetched a page. The
    // process, automate and printer cases each loaded /main.php once.
    EXPECT_EQ(rows.size(), 3u);
}

// With nothing listening, both the status fetch and the page fetch fail. The player still gets a
// 200 with a red page, because a failed load is an outcome and not an exception.
TEST_F(Pipeline, UnreachableGameServerGivesTheRedPageWithoutARecord) {
    ConsoleCapture console;
    // A port without a listener makes the connection fail at once, with no need to wait for a
    // timeout.
    std::string base = "http://127.0.0.1:" + std::to_string(servertest::closedPort()) + "/";
    brimvane::HttpResponse answer = proxyHandler(brimvane::mkuri("/main.php"), std::nullopt, connectionRef(kCookie, false, base));
    EXPECT_EQ(answer.code, 200);
    // Only the start and the end of the body are compared, since the exception text between them
    // depends on the system.
    const std::string start = "<pre style=\"color: red\">process-page.lua exception: Network connection error while loading /main.php (exception: ";
    EXPECT_EQ(answer.body.rfind(start, 0), 0u) << answer.body;
    EXPECT_TRUE(answer.body.ends_with("</pre>{ Brimvane page processing. }"));
    EXPECT_TRUE(console.contains("loadstate exception: "));
    EXPECT_TRUE(console.contains("Exception while processing page[/main.php]: Network connection error"));
    EXPECT_EQ(scripts_->interceptRuns.load(), 0);  // no state, so no intercept.lua
    // A FailedPage is answered as it is, so the printer does not run either.
    EXPECT_EQ(scripts_->printerRuns.load(), 0);
    // No page was loaded, so there was no row to write and the log directory was never created.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/logs"));
}

// Missing state is no failure: the page is fetched and printed, and only the steps that need state
// are left out.
TEST_F(Pipeline, BrowserThatIsNotLoggedInGetsThePageWithoutState) {
    game_.setModes({{"logged_in", "no"}});
    ConsoleCapture console;
    brimvane::HttpResponse answer = get("/main.php");
    EXPECT_EQ(answer.code, 200);
    EXPECT_NE(answer.body.find("login"), std::string::npos);
    EXPECT_TRUE(console.contains("loadstate exception: Not logged in"));
    EXPECT_EQ(scripts_->interceptRuns.load(), 0);
    // Unlike in the test before, a page did arrive, so printer.lua runs on it.
    EXPECT_EQ(scripts_->printerRuns.load(), 1);
    // The row needs a status that a browser without a login cannot get. The page logger reports
    // this on its own thread, after the answer may already have gone out, so the line is polled
    // for.
    EXPECT_TRUE(eventually([&] { return console.contains("processpage logging error: Not logged in"); }));
}

// A fetch is sent when pageFetcher is called, and the returned wait action only collects the
// outcome. Scripts may therefore wait in another order than they sent, and more than once.
TEST_F(Pipeline, ScriptsCanHaveTwoPagesInFlightAndWaitInAnyOrder) {
    scripts_->intercept = [](const brimvane::RefType& ref, const brimvane::Uri&, const brimvane::Params&, const std::string&) {
        auto first = ref.processing().pageFetcher(ref, brimvane::mkuri("/a.php"), std::nullopt);
        auto second = ref.processing().pageFetcher(ref, brimvane::mkuri("/b.php"), brimvane::Params{{"k", "v"}});
        // Waits for the second page first; this must not block on the first page or swap the two
        // outcomes.
        brimvane::PageOutcome b = second();
        brimvane::PageOutcome a = first();
        // A second run of the same wait action has to give the same page again, not an empty or
        // moved-from one.
        brimvane::PageOutcome again = first();
        std::string page = "A:" + brimvane::pageText(a) + "|B:" + brimvane::pageText(b) + "|" +
                           (brimvane::pageText(again) == brimvane::pageText(a) ? "same" : "different");
        return ScriptResult<InterceptedPage>(InterceptedPage{page, brimvane::pageUri(a)});
    };
    brimvane::HttpResponse answer = get("/main.php");
    EXPECT_EQ(answer.body, "A:page /a.php|B:page /b.php|same");
    auto order = paths(game_.requests());
    auto a = std::find(order.begin(), order.end(), "/a.php");
    auto b = std::find(order.begin(), order.end(), "/b.php");
    ASSERT_TRUE(a != order.end() && b != order.end());
    EXPECT_LT(a, b);  // sent in call order
    // The script fetched other pages instead, and the pipeline does not fetch the requested page
    // on its own once intercept.lua has run.
    EXPECT_TRUE(std::find(order.begin(), order.end(), "/main.php") == order.end());
    auto rows = pageloads(2);
    ASSERT_EQ(rows.size(), 2u);
    // Compared as a set, because the two pages may finish processing in either order and the rows
    // follow that order.
    std::set<std::string> recorded{*rows[0][6], *rows[1][6]};
    EXPECT_EQ(recorded, (std::set<std::string>{"/a.php", "/b.php"}));
}

// Covers both sides of the state gate: with state the page is answered locally, without it the
// path goes to the game server.
TEST_F(Pipeline, LocalPagesNeedReadableStateElseTheyAreFetchedLikeAnyPage) {
    {
        brimvane::HttpResponse answer = get("/custom-logs");
        EXPECT_EQ(answer.code, 200);
        EXPECT_EQ(answer.body, kInvalidPwdText);  // answered here, by its pwd check
        EXPECT_TRUE(game_.requestsTo("/custom-logs").empty());
    }
    // A status that is not JSON makes the state unreadable for sessions loaded from here on, and
    // the redirect makes one local path end in a fight.
    game_.setModes({{"status_body", "not json"}, {"redirect_paths", {{"/custom-settings", "/fight.php"}}}});
    ConsoleCapture console;
    // A session not used before, so its state has to be loaded while the status is broken.
    brimvane::HttpResponse fight = get("/custom-settings", "PHPSESSID=other");
    EXPECT_EQ(fight.body, errorPage("Error: brimvane can't read state!", "page /fight.php"));
    EXPECT_TRUE(console.contains(kCantReadStateLine));
    // The fight is shown inside the red block without passing through printer.lua.
    EXPECT_EQ(scripts_->printerRuns.load(), 0);

    // The same road without a redirect: the path is neither a fight nor a choice, so the page is
    // printed normally and the counter goes from 0 to 1.
    brimvane::HttpResponse other = get("/custom-logs", "PHPSESSID=other");
    EXPECT_EQ(other.body, "page /custom-logs");
    EXPECT_EQ(scripts_->printerRuns.load(), 1);
    // A path that differs by a trailing slash is no local page.
    EXPECT_EQ(get("/custom-logs/", "PHPSESSID=other").body, "page /custom-logs/");
}

// The setting governs intercept.lua and automate.lua only; process-page.lua belongs to the fetch
// and printer.lua to the answer, so both still run.
TEST_F(Pipeline, AutomationSwitchedOffSkipsInterceptAndAutomateButNotThePrinter) {
    // A context is completed first, since the setting can only be written once the state is
    // loaded. The request below uses the same session and so sees it.
    brimvane::RefType ref = makeRef(connectionRef(kCookie));
    ASSERT_TRUE(ref.isStateValid());
    setState(ref, "character", "run automation scripts", "no");
    brimvane::HttpResponse answer = get("/main.php");
    EXPECT_EQ(answer.body, "page /main.php");
    EXPECT_EQ(scripts_->interceptRuns.load(), 0);
    EXPECT_EQ(scripts_->automateRuns.load(), 0);
    EXPECT_EQ(scripts_->processRuns.load(), 1);
    EXPECT_EQ(scripts_->printerRuns.load(), 1);
    std::string timing = logFile(kTimingLog);
    // This section is started only when intercept.lua is skipped, so it shows which of the two
    // roads was taken.
    EXPECT_NE(timing.find("run getpage for: /main.php"), std::string::npos);
    // Without intercept.lua the first context is kept for the whole request.
    EXPECT_EQ(timing.find("make ref-2 for:"), std::string::npos);
}

// The state has to be on the server before the logout ends the session that is allowed to store
// it.
TEST_F(Pipeline, LogoutStoresTheStateDocumentBeforeItIsForwarded) {
    // The stored document already holds an old state between two members that are not ours, to
    // show what is replaced and what is kept.
    game_.setModes({{"actionbar", "{\"pages\":[1],\"brimvane state\":{\"old\":{}},\"zz\":\"kept\"}"}});
    ConsoleCapture console;
    brimvane::HttpResponse answer = get("/logout.php");
    EXPECT_EQ(answer.body, "page /logout.php");
    auto stored = brimvane::Json::parse(game_.actionbar());
    std::vector<std::string> members;
    for (auto it = stored.begin(); it != stored.end(); ++it) members.push_back(it.key());
    // The other members keep their order and values, while the new state moves from second place
    // to the end.
    EXPECT_EQ(members, (std::vector<std::string>{"pages", "zz", "brimvane state"}));
    EXPECT_EQ(stored["brimvane state"]["character"]["name"], "Testchar");
    // The reported size is that of the whole document, including the members that were kept.
    EXPECT_TRUE(console.contains("stored settings on server (" + std::to_string(game_.actionbar().size()) + " bytes.)"));
    auto order = paths(game_.requests());
    auto store = std::find(order.begin(), order.end(), "/actionbar.php");
    auto logout = std::find(order.begin(), order.end(), "/logout.php");
    // If the document had never been stored, store would be the end iterator and this comparison
    // would fail.
    EXPECT_LT(store, logout);
}

// Text that cannot be parsed gives nothing to merge the state into. The exception leaves the
// pipeline before the fetch, so the session stays alive and its state is not lost.
TEST_F(Pipeline, LogoutWhoseDocumentCannotBeStoredFailsAndIsNotForwarded) {
    game_.setModes({{"actionbar", "this is no document"}});
    EXPECT_THROW(get("/logout.php"), std::exception);
    EXPECT_TRUE(game_.requestsTo("/logout.php").empty());
}

// The stored document matches the character, the ascension (5) and the day (5-2) the fake server
// reports, so all of its sets can be taken over.
TEST_F(Pipeline, LoginRedirectsToTheGameAndMergesTheServersStateDocument) {
    game_.setModes({{"actionbar",
                     "{\"brimvane state\":{\"character\":{\"name\":\"Testchar\",\"state\":\"fromList [(\\\"a\\\",\\\"b\\\")]\"},"
                     "\"ascension\":{\"ascension\":\"5\",\"state\":\"fromList []\"},"
                     "\"day\":{\"ascension-day\":\"5-2\",\"state\":\"fromList []\"},"
                     "\"timestamp\":{\"turnsplayed\":\"1000\"}}}"}});
    ConsoleCapture console;
    // The empty password selects plain HTTP, the only protocol the fake server speaks, and there
    // is no cookie because the browser has no session yet.
    brimvane::HttpResponse answer = post("/login.php", {{"loginname", "Testchar"}, {"password", ""}}, std::nullopt);
    EXPECT_EQ(answer.code, 302);
    // The cookie and the redirect come first, followed by the two headers found on every HTML
    // answer.
    ASSERT_EQ(answer.headers.size(), 4u);
    EXPECT_EQ(answer.headers[0].name, "Set-Cookie");
    // Only the start is compared, so attributes may follow the session id.
    EXPECT_EQ(answer.headers[0].value.rfind("PHPSESSID=sess0001Testchar", 0), 0u);
    EXPECT_EQ(answer.headers[1].name, "Location");
    EXPECT_EQ(answer.headers[1].value, "game.php");
    EXPECT_EQ(answer.headers[2].name, "Content-Type");
    EXPECT_EQ(answer.headers[3].name, "Cache-Control");
    EXPECT_TRUE(console.contains("Logging in..."));
    // The console reports that a cookie arrived but masks its value; the loop below checks that
    // the id appears in no line.
    EXPECT_TRUE(console.contains("new_cookie: Just \"" + std::string(kSecretMask) + "\""));
    EXPECT_TRUE(console.contains("Logging in as Testchar (ascension 5)"));
    EXPECT_TRUE(console.contains("  loaded settings: [\"day flags\",\"ascension flags\",\"skills\",\"account\"]"));
    for (const auto& line : console.lines()) EXPECT_EQ(line.find("sess0001"), std::string::npos) << line;

    // The merged set is in the state database: a new session of that login sees it.
    brimvane::RefType next = makeRef(connectionRef("PHPSESSID=sess0001Testchar"));
    ASSERT_TRUE(next.isStateValid());
    EXPECT_EQ(getState(next, "character", "a"), std::optional<std::string>("b"));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/state/character-Testchar.state.sqlite3"));
}

// A state document of the fake server's default ascension (5) and day (2).
std::string stateDocumentOf(const std::string& name, const std::string& who) {
    brimvane::Json doc = brimvane::Json::object();
    // Only the character set carries a value, so a test can tell by "who" whose document was
    // merged.
    doc["character"] = {{"name", name}, {"state", brimvane::showValue(brimvane::StateSet{{"who", who}})}};
    doc["ascension"] = {{"ascension", "5"}, {"state", "fromList []"}};
    doc["day"] = {{"ascension-day", "5-2"}, {"state", "fromList []"}};
    doc["timestamp"] = {{"turnsplayed", "1000"}};
    // The state sits under one member of the action bar document, the same place where the logout
    // stores it.
    return brimvane::Json{{"brimvane state", doc}}.dump();
}

// The login is sent with the cookie of a session that is still live as Alpha. Nothing of Beta's
// may end up in Alpha's state, and the live session must not change its character.
TEST_F(Pipeline, LoginOfAnotherCharacterLeavesTheLiveSessionsCharacterAlone) {
    const std::string alphaCookie = "PHPSESSID=alpha1";
    // The sessions alpha1 and alpha2 both belong to Alpha, and only Beta has a document on the
    // server. Any "beta from the server" found under Alpha would therefore be a mix-up.
    game_.setModes({{"characters", {{"Alpha", brimvane::Json::object()}, {"Beta", brimvane::Json::object()}}},
                    {"character_sessions", {{"alpha1", "Alpha"}, {"alpha2", "Alpha"}}},
                    {"actionbars", {{"Beta", stateDocumentOf("Beta", "beta from the server")}}}});
    const std::string logs = dir_.path() + "/data/logs/raw/";
    std::filesystem::create_directories(logs);
    // One finished log per character, so the end of the test can tell whose logs the login
    // compressed.
    for (const char* finished : {"Alpha-1.ascension-log.sqlite3", "Beta-1.ascension-log.sqlite3"})
        testsupport::writeFile(logs + finished, "an earlier ascension's log");

    // Alpha's session is live, with state of its own.
    EXPECT_EQ(get("/main.php", alphaCookie).code, 200);
    brimvane::RefType alpha = makeRef(connectionRef(alphaCookie));
    ASSERT_TRUE(alpha.isStateValid());
    // Written after the first request has loaded Alpha's state and before the login, so an
    // overwrite by Beta's document would show.
    setState(alpha, "character", "who", "alpha here");

    ConsoleCapture console;
    // Alpha's cookie goes along on purpose, as a browser would send it when the player logs in as
    // someone else.
    brimvane::HttpResponse answer = post("/login.php", {{"loginname", "Beta"}, {"password", ""}}, alphaCookie);
    EXPECT_EQ(answer.code, 302);
    EXPECT_TRUE(console.contains("Logging in as Beta (ascension 5)"));
    EXPECT_TRUE(console.contains("  loaded settings: [\"day flags\",\"ascension flags\",\"skills\",\"account\"]"));

    // Each character's database holds its own sets.
    brimvane::RefType beta = makeRef(connectionRef("PHPSESSID=sess0001Beta"));
    ASSERT_TRUE(beta.isStateValid());
    EXPECT_EQ(getState(beta, "character", "who"), std::optional<std::string>("beta from the server"));
    // A second session of Alpha, so the value must come from what is stored for the character and
    // not from what session alpha1 holds.
    brimvane::RefType alphaElsewhere = makeRef(connectionRef("PHPSESSID=alpha2"));
    ASSERT_TRUE(alphaElsewhere.isStateValid());
    EXPECT_EQ(getState(alphaElsewhere, "character", "who"), std::optional<std::string>("alpha here"));
    // The live session still is Alpha's.
    brimvane::RefType alphaAgain = makeRef(connectionRef(alphaCookie));
    EXPECT_EQ(brimvane::getApiInfo(alphaAgain).name.value(), "Alpha");
    EXPECT_EQ(getState(alphaAgain, "character", "who"), std::optional<std::string>("alpha here"));

    // The logs compressed are Beta's.
    EXPECT_TRUE(eventually([&] {
        return std::filesystem::exists(logs + "Beta-1.ascension-log.sqlite3.bz2") &&
               !std::filesystem::exists(logs + "Beta-1.ascension-log.sqlite3");
    }));
    // Checked after Beta's log is done, when the login's compression has had its chance to touch
    // Alpha's file as well.
    EXPECT_TRUE(std::filesystem::exists(logs + "Alpha-1.ascension-log.sqlite3"));
    EXPECT_FALSE(std::filesystem::exists(logs + "Alpha-1.ascension-log.sqlite3.bz2"));
}

// Only a password that is present and empty goes over plain HTTP. A real password and a missing
// field both take the TLS road.
TEST_F(Pipeline, LoginChoosesTlsUnlessThePasswordIsEmpty) {
    ConsoleCapture console;
    // The fake game server speaks plain HTTP here, so the TLS post fails the request.
    EXPECT_ANY_THROW(post("/login.php", {{"loginname", "Testchar"}, {"password", "secret"}}, std::nullopt));
    EXPECT_TRUE(console.contains("Logging in over https..."));
    // A form without a password field is not the same as an empty password, so this post fails on
    // TLS too.
    EXPECT_ANY_THROW(post("/login.php", {{"loginname", "Testchar"}}, std::nullopt));
    // Neither attempt may fall back to plain HTTP, where the fake server would have recorded the
    // request.
    EXPECT_TRUE(game_.requestsTo("/login.php").empty());
    for (const auto& line : console.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// A login that yields no cookie is no redirect: the player sees the page the game server gave,
// printed like any other.
TEST_F(Pipeline, LoginWithoutCookieShowsTheGameServersAnswer) {
    // The redirect puts a password into the final address, to check that the console line with the
    // URL masks it.
    game_.setModes({{"login_cookie", false}, {"redirect_paths", {{"/main.php", "/landing.php?password=hunter2"}}}});
    // The mark is added by printer.lua, so finding it in the body shows that the answer went
    // through handleRequest.
    scripts_->printerMark = " [printed]";
    ConsoleCapture console;
    brimvane::HttpResponse answer = post("/login.php", {{"loginname", "Testchar"}, {"password", ""}}, std::nullopt);
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(answer.body, "page /landing.php [printed]");
    EXPECT_TRUE(console.contains("Error: No cookie from logging in!"));
    EXPECT_TRUE(console.contains("  url: " + game_.baseUrl() + "landing.php?password=" + std::string(kSecretMask)));
    for (const auto& line : console.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // The usual headers stay at the end, after any extra ones the login adds.
    EXPECT_EQ(answer.headers.back().name, "Cache-Control");
}

// A wrong server address is a configuration error, so it is raised as an InternalError and not
// shown as a red page.
TEST_F(Pipeline, ProxyHandlerRefusesAGameServerAddressThatIsNoAbsoluteUri) {
    brimvane::RefType ref = connectionRef(kCookie);
    // An empty URI has no scheme and is therefore not absolute, which stands for an address that
    // did not parse.
    ref.otherstuff.connection->baseUri = brimvane::Uri{};
    EXPECT_THROW(proxyHandler(brimvane::mkuri("/main.php"), std::nullopt, ref), brimvane::InternalError);
}

}  // namespace
}  // namespace brimvane
