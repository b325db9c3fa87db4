/*
 * Checks the pipelined and one-shot roads against a fake game server, from both ends: the result
 * or exception the caller gets, and the requests the server recorded. The pipelined tests go
 * through a fake session, whose status cell, last-answer time and http-log queue are read to see
 * what a request left behind. A wait action has to be run before the server's record is read,
 * because the request may not have arrived earlier. Tests of the log write it to a temporary
 * working directory and read it back as text.
 */
#include "game/upstream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>
#include <thread>

#include "core/console.h"
#include "core/platform.h"
#include "support/fake_game_server.h"
#include "support/fake_game_session.h"
#include "support/test_support.h"
#include "transport/transport.h"

namespace {

using brimvane::testsupport::RecordedRequest;

// Gives the first pair whose name matches exactly, case included; a missing header gives nullopt,
// so a comparison with an expected text fails instead of crashing.
std::optional<std::string> headerOf(const brimvane::HeaderPairs& headers, const std::string& name) {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so request counts start from zero. The server has
// to stay declared before the session: the session's initializer uses its base URL, and reverse
// destruction ends the session while the server still exists.
class PipelinedRequests : public ::testing::Test {
protected:
    brimvane::testsupport::FakeGameServer server;
    brimvane::testsupport::FakeGameSession session{server.baseUrl()};

    // Sends and waits in one expression, so a failure of the request is raised here, in the
    // calling test.
    brimvane::UpstreamResult get(const std::string& uri, bool refresh = false) {
        return brimvane::pipelinedRequest(session.ref(), brimvane::mkuri(uri), std::nullopt, refresh)();
    }
    std::string mainUrl(const std::string& pathAndQuery) {
        return "http://127.0.0.1:" + std::to_string(server.port()) + pathAndQuery;
    }
};

TEST_F(PipelinedRequests, RequestCarriesCookieAndUserAgentAndGivesTheAbsoluteUri) {
    auto result = get("/main.php?x=1");
    EXPECT_EQ(result.body, "page /main.php");
    EXPECT_EQ(result.uri.text(), mainUrl("/main.php?x=1"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Cookie"), "PHPSESSID=abc123");
    EXPECT_EQ(requests[0].header("User-Agent"), "test-agent");
    // "page /main.php" is 4 + 1 + 9 = 14 characters.
    EXPECT_EQ(headerOf(result.headers, "Content-Length"), "14");
}

// The request goes out when pipelinedRequest is called, and running the action only reads the
// stored outcome. The server therefore sees one request for the two good runs, and two in total
// after the failing action has been run twice.
TEST_F(PipelinedRequests, WaitActionGivesTheSameOutcomeEveryTimeAndSendsOnce) {
    auto wait = brimvane::pipelinedRequest(session.ref(), brimvane::mkuri("/main.php"), std::nullopt, false);
    auto first = wait();
    auto second = wait();
    EXPECT_EQ(first.body, second.body);
    EXPECT_EQ(first.uri, second.uri);
    EXPECT_EQ(server.requests().size(), 1u);

    auto failing = brimvane::pipelinedRequest(session.ref(), brimvane::mkuri("/redir.php?kind=none"), std::nullopt, false);
    EXPECT_THROW(failing(), brimvane::InternalError);
    EXPECT_THROW(failing(), brimvane::InternalError);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PipelinedRequests, RefreshReplacesTheStatusCellAndQueuesTheStatusQueryBehind) {
    auto ref = session.ref();
    auto oldCell = session.data().statusCell.get();
    auto wait = brimvane::pipelinedRequest(ref, brimvane::mkuri("/main.php"), std::nullopt, true);
    // Compared before the wait: the cell is swapped inside the call itself, so a reader that comes
    // right after it already meets the new cell and not the discarded status.
    EXPECT_NE(session.data().statusCell.get(), oldCell);
    wait();
    // Reading the status waits until the refresh is answered, which makes the request list below
    // complete. Exactly two requests then also shows that this read sent no query of its own.
    EXPECT_NE(brimvane::getCachedStatus(ref).find("Testchar"), std::string::npos);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].pathAndQuery(), "/main.php");
    EXPECT_EQ(requests[1].pathAndQuery(), brimvane::statusApiPath());
}

// A failed refresh must not reach the caller of the page request, who still gets the page. It
// shows up only as a console line, and the failure is not kept as the status: the next reader
// sends a new query and gets that query's exception.
TEST_F(PipelinedRequests, FailingStatusRefreshOnlyPrintsItsLineOnceAndAReaderFetchesAgain) {
    server.setModes({{"status_body", "<html>down</html>"}});
    brimvane::ConsoleCapture console;
    EXPECT_EQ(get("/main.php", true).body, "page /main.php");
    // The page's answer can be there before the refresh has failed, so the line is polled for, at
    // most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && !console.contains("status retrieval connection error: "); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(console.contains("status retrieval connection error: Error loading API, page returned: "));

    EXPECT_THROW(brimvane::getCachedStatus(session.ref()), brimvane::ApiPageException);
    size_t reported = 0;
    // rfind with start position 0 matches only at the beginning of the line; the comparison adds 1
    // or 0 to the count.
    for (const auto& line : console.lines()) reported += line.rfind("status retrieval connection error: ", 0) == 0;
    EXPECT_EQ(reported, 1u);
    EXPECT_EQ(server.requestsTo("/api.php").size(), 2u);  // the refresh's, then the reader's own
}

TEST_F(PipelinedRequests, RefreshedStatusIsReadOnceForEveryReader) {
    auto ref = session.ref();
    get("/main.php", true);
    brimvane::StatusReadingPtr first = brimvane::getCachedStatusReading(ref);
    EXPECT_EQ(brimvane::getCachedStatusReading(ref), first);  // the very reading, not a new parse
    EXPECT_EQ(brimvane::getApiInfo(ref).name.value(), "Testchar");
    // Equal addresses show that the parsed info belongs to the shared reading and is not built per
    // call. Holding `first` keeps that object alive while the two are compared.
    EXPECT_EQ(&brimvane::apiInfoOf(*first), &brimvane::apiInfoOf(*brimvane::getCachedStatusReading(ref)));
    EXPECT_EQ(server.requestsTo("/api.php").size(), 1u);
}

// The final result carries the header pairs of both answers, the redirect's ahead of the page's. A
// caller can thus still find a cookie that was set on the way.
TEST_F(PipelinedRequests, RelativeRedirectGoesOverTheChannelWithTheFirstAnswersPairsFirst) {
    auto result = get("/redir.php?kind=relative");
    EXPECT_EQ(result.body, "page /main.php");
    EXPECT_EQ(result.uri.text(), mainUrl("/main.php?from=redir"));
    // An ASSERT, since the next lines index the first two pairs.
    ASSERT_GE(result.headers.size(), 2u);
    EXPECT_EQ(result.headers[0], (std::pair<std::string, std::string>{"Location", "/main.php?from=redir"}));
    EXPECT_EQ(result.headers[1], (std::pair<std::string, std::string>{"Set-Cookie", "redirected=1; path=/"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);  // the same channel connection
    EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=abc123");  // the session's, not the redirect's
    EXPECT_FALSE(requests[1].header("Connection"));
}

// A redirect to an absolute URI is followed by a one-shot request on a new connection. The cookie
// goes along only when host and port are still those of the game server, and one set by the
// redirect replaces the session's.
TEST_F(PipelinedRequests, AbsoluteRedirectLeavesTheChannelWithTheRightCookie) {
    struct Case {
        std::string kind;
        std::string listener;
        // nullopt means that the followed request must have no Cookie header at all.
        std::optional<std::string> cookie;
    } cases[] = {
        {"absolute", "main", "PHPSESSID=abc123"},
        {"cookie", "main", "PHPSESSID=fromredirect"},
        {"other_host", "other_host", std::nullopt},
        {"other_port", "other_port", std::nullopt},
    };
    for (const auto& c : cases) {
        // Leaves only this case's requests, so that index 0 is the redirect and index 1 the
        // request that followed it.
        server.clearRequests();
        auto result = get("/redir.php?kind=" + c.kind);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << c.kind;
        const RecordedRequest& followed = requests[1];
        EXPECT_EQ(followed.listener, c.listener) << c.kind;
        EXPECT_EQ(followed.header("Cookie"), c.cookie) << c.kind;
        EXPECT_EQ(followed.header("Connection"), "close") << c.kind;  // a one-shot request
        EXPECT_NE(followed.connection, requests[0].connection) << c.kind;
        EXPECT_EQ(result.uri.text(), followed.target) << c.kind;  // absolute in the request line
    }
}

// The Location is first read as it stands. When that fails, the console line shows the unchanged
// text, and the second try has a plus for the blank: "q=a b" becomes "q=a+b".
TEST_F(PipelinedRequests, LocationWithABlankIsRetriedWithPlus) {
    brimvane::ConsoleCapture console;
    auto result = get("/redir.php?kind=blank");
    EXPECT_EQ(result.uri.text(), mainUrl("/main.php?q=a+b"));
    EXPECT_TRUE(console.contains("parseuriref fail: \"/main.php?q=a b\""));
    EXPECT_EQ(server.requests().back().pathAndQuery(), "/main.php?q=a+b");
}

TEST_F(PipelinedRequests, LocationThatCannotBeReadFailsWithItsSecretsMasked) {
    // The brace makes the Location unreadable even on the second try, while the two secrets before
    // it must still be found and masked in text that is no valid URI.
    server.setModes({{"redirect_paths", {{"/bad.php", "/x.php?password=hunter2&pwd=f00d&a={"}}}});
    brimvane::ConsoleCapture console;
    try {
        get("/bad.php");
        // Not FAIL, which would leave the test here and skip the console checks below.
        ADD_FAILURE() << "the Location was read";
    } catch (const brimvane::InternalError& e) {
        EXPECT_EQ(e.message(), "Error parsing redirect: Invalid location header: /x.php?password=" +
                                   std::string(brimvane::kSecretMask) + "&pwd=" + std::string(brimvane::kSecretMask) +
                                   "&a={");
    }
    // Makes sure the line was printed; without it the loop below would also pass on an empty
    // console.
    EXPECT_TRUE(console.contains("parseuriref fail: "));
    for (const auto& line : console.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("f00d"), std::string::npos) << line;
    }
}

TEST_F(PipelinedRequests, RedirectChainsAreBoundedAtTwentyHops) {
    // The longest chain that still succeeds; one more step, n=20 below, goes over the limit.
    EXPECT_EQ(get("/redir.php?kind=chain&n=19").uri.text(), mainUrl("/main.php?from=chain"));
    for (std::string uri : {"/redir.php?kind=chain&n=20", "/redir.php?kind=loop", "/redir.php?kind=absolute_loop"}) {
        server.clearRequests();
        try {
            get(uri);
            ADD_FAILURE() << uri;
        } catch (const brimvane::InternalError& e) {
            EXPECT_NE(e.message().find("more than 20 redirects"), std::string::npos) << e.message();
        }
        // The first request and 20 followed redirects make 21; the redirect in the last answer
        // raises the error and is not requested.
        EXPECT_EQ(server.requests().size(), 21u) << uri;
    }
}

TEST_F(PipelinedRequests, RedirectWithoutLocationFails) {
    try {
        get("/redir.php?kind=none");
        FAIL();
    } catch (const brimvane::InternalError& e) {
        EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
    }
}

TEST_F(PipelinedRequests, HttpLogLineShowsTheGivenUriAndMaskedFields) {
    brimvane::testsupport::TempDir dir;
    // The log is written relative to the working directory. Declared after `dir`, so it is
    // destroyed first, before the temporary directory.
    brimvane::testsupport::ScopedCwd cwd(dir.path());
    auto before = session.data().lastRequestDone.get();
    brimvane::Params fields{{"user", "bob"}, {"password", "hunter2"}, {"pwd", "f00d"}};
    brimvane::pipelinedRequest(session.ref(), brimvane::mkuri("/echo.php?a=1"), fields, false)();
    // Not strictly greater, since the clock may give the same value twice.
    EXPECT_GE(session.data().lastRequestDone.get(), before);
    session.writeHttpLog();
    std::string log = brimvane::testsupport::readFile(dir.file("http-log.txt"));
    // The search starts at "ms] " because the time before it varies. The URI is logged as the
    // caller gave it, not resolved against the base.
    EXPECT_NE(log.find("ms] /echo.php?a=1 [(\"user\",\"bob\"),(\"password\",\"********\"),(\"pwd\",\"********\")]\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("f00d"), std::string::npos);
    auto posted = server.requests().at(0);
    EXPECT_EQ(posted.method, "POST");
    // Masking touches only the log; the server must receive the real values.
    EXPECT_EQ(posted.body, "user=bob&password=hunter2&pwd=f00d");
}

TEST_F(PipelinedRequests, HttpLogLineIsTimedFromTheLaterOfSendTimeAndPreviousAnswer) {
    brimvane::testsupport::TempDir dir;
    brimvane::testsupport::ScopedCwd cwd(dir.path());
    // The send time is taken on this thread, the arrival on the reply reader.
    brimvane::UtcTime t0 = brimvane::nowUtc();
    auto testThread = std::this_thread::get_id();
    // Replaces the program's clock: this thread always reads t0, and any other thread reads ten
    // seconds later. Both values are captured by copy, so the function needs nothing from this
    // test's stack.
    brimvane::setClockForTesting([t0, testThread] {
        return std::this_thread::get_id() == testThread ? t0 : brimvane::UtcTime{t0.seconds + 10, t0.picos};
    });
    // Puts the real clock back on every way out of the test, including an exception, so later
    // tests don't run on the fixed one.
    struct RestoreClock {
        ~RestoreClock() { brimvane::setClockForTesting(nullptr); }
    } restore;
    // Four seconds after the send time, so the previous answer is the later of the two.
    // Picoseconds divided by 1000 give the nanoseconds that chrono takes.
    auto previousAnswer = brimvane::Clock::time_point(std::chrono::seconds(t0.seconds + 4)) +
                          std::chrono::duration_cast<brimvane::Clock::duration>(std::chrono::nanoseconds(t0.picos / 1000));
    session.data().lastRequestDone.set(previousAnswer);
    brimvane::pipelinedRequest(session.ref(), brimvane::mkuri("/main.php"), std::nullopt, false)();
    brimvane::pipelinedRequest(session.ref(), brimvane::mkuri("/charpane.php"), std::nullopt, false)();
    session.writeHttpLog();
    std::string log = brimvane::testsupport::readFile(dir.file("http-log.txt"));
    // Arrival at t0+10 less the later start, t0+4, gives 6000.0 ms. That answer then becomes the
    // previous one, at t0+10, so the second request counts from there and shows 0.0 ms.
    EXPECT_NE(log.find("[  6000.0ms] /main.php\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[     0.0ms] /charpane.php\n"), std::string::npos) << log;
}

TEST_F(PipelinedRequests, HttpLogLinesFollowTheAnswerOrderWhateverOrderTheCallersWaitIn) {
    brimvane::testsupport::TempDir dir;
    brimvane::testsupport::ScopedCwd cwd(dir.path());
    constexpr int kRequests = 16;
    for (int round = 0; round < 3; ++round) {
        // All sixteen requests of a round are sent before the first wait, so they are outstanding
        // together; the waits then run backwards, to set the callers' order against the answers'.
        std::vector<brimvane::Waiter<brimvane::UpstreamResult>> waits;
        for (int i = 0; i < kRequests; ++i)
            waits.push_back(brimvane::pipelinedRequest(session.ref(), brimvane::mkuri("/p" + std::to_string(i) + ".php"),
                                                  std::nullopt, false));
        for (int i = kRequests - 1; i >= 0; --i) EXPECT_EQ(waits[i]().body, "page /p" + std::to_string(i) + ".php");
    }
    session.writeHttpLog();
    std::string log = brimvane::testsupport::readFile(dir.file("http-log.txt"));
    std::vector<std::string> logged;
    // Takes the text between "ms] " and the line end. In "[     0.0ms] /p0.php" the marker is at 9
    // and the line end at 20, so 20 - 9 - 4 = 7 characters are taken from 13: "/p0.php".
    for (size_t at = 0; (at = log.find("ms] ", at)) != std::string::npos; at += 4)
        logged.push_back(log.substr(at + 4, log.find('\n', at) - at - 4));
    std::vector<std::string> sent;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kRequests; ++i) sent.push_back("/p" + std::to_string(i) + ".php");
    // 48 lines in the order sent, across the rounds too, with none lost or doubled.
    EXPECT_EQ(logged, sent) << log;
}

TEST(PipelinedRequestFailure, FailedReplyRaisesHttpRequestExceptionAndLeavesLastRequestDone) {
    int closedPort;
    {
        brimvane::testsupport::FakeGameServer gone;
        // Only the number outlives the block. The server is destroyed at its end, so nothing of it
        // listens on this port when the session connects.
        closedPort = gone.otherPort();
    }
    brimvane::testsupport::FakeGameSession session("http://127.0.0.1:" + std::to_string(closedPort) + "/");
    auto before = session.data().lastRequestDone.get();
    brimvane::ConsoleCapture console;
    try {
        brimvane::pipelinedRequest(session.ref(), brimvane::mkuri("/fight.php?x=1"), std::nullopt, false)();
        FAIL() << "no failure";
    } catch (const brimvane::HttpRequestException& e) {
        // Only the beginning is compared, as the text inside the parentheses depends on the
        // system. The path is shown without its query.
        EXPECT_EQ(std::string(e.what()).rfind("Network connection error while loading /fight.php (exception: ", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(session.data().lastRequestDone.get(), before);
    // A failed reply queues no log line, just as it leaves the time of the last answer alone;
    // otherwise the next request would be timed from an answer that never came.
    EXPECT_EQ(session.httpLogQueue()->size(), 0u);
}

TEST(PipelinedRequestFailure, CallerWaitsNoLongerThanTheReplyLimit) {
    brimvane::testsupport::FakeGameServer server;
    server.setModes({{"hold_prefixes", {"/slow.php"}}});
    // The channel's own read limit is far away: only the caller's bound can end the wait.
    brimvane::ChannelTimeLimits limits{std::chrono::seconds(60), std::chrono::milliseconds(300)};
    brimvane::testsupport::FakeGameSession session(server.baseUrl(), std::string("PHPSESSID=abc123"), limits);
    auto wait = brimvane::pipelinedRequest(session.ref(), brimvane::mkuri("/slow.php"), std::nullopt, false);
    try {
        wait();
        FAIL() << "an answer";
    } catch (const brimvane::HttpRequestException& e) {
        EXPECT_STREQ(e.what(), "Network connection error while loading /slow.php (exception: no answer from the game "
                               "server within 300 ms)");
    }
    // Lets the held request go before the session and the server are destroyed at the end of the
    // test.
    server.command({{"cmd", "release"}});
}

// ---- the one-shot roads -------------------------------------------------------

class OneShotRequests : public ::testing::Test {
protected:
    brimvane::testsupport::FakeGameServer server;
    // The base URI is the fake server's main address, which is also what decides where the cookie
    // may be sent.
    brimvane::OneShotSettings settings(std::optional<std::string> cookie = std::nullopt) {
        return brimvane::OneShotSettings{std::move(cookie), "test-agent", brimvane::mkuri(server.baseUrl())};
    }
};

TEST_F(OneShotRequests, PlainRequestFollowsRedirectsWithTheRedirectCookie) {
    auto result = brimvane::plainRequest(brimvane::mkuri("/login.php"), brimvane::Params{{"loginname", "Bob"}, {"password", "pw"}},
                                    settings(), false);
    EXPECT_EQ(result.body, "page /main.php");
    EXPECT_EQ(result.uri.path, "/main.php");
    ASSERT_FALSE(result.headers.empty());
    EXPECT_EQ(result.headers[0].first, "Set-Cookie");
    // Only the start is compared, since attributes may follow the cookie's value. The Cookie
    // header sent on, checked below, must hold the bare name and value.
    EXPECT_EQ(result.headers[0].second.rfind("PHPSESSID=sess0001Bob", 0), 0u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Cookie"));
    EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=sess0001Bob");
    // The names are compared as an ordered list, so an added, missing or moved header fails here.
    // No Cookie is among them because the settings hold none.
    EXPECT_EQ(requests[0].headerNames(),
              (std::vector<std::string>{"Connection", "User-Agent", "Content-Length", "Content-Type", "Host"}));
}

// With noFollow a redirect counts as the result: its own body and Location come back, and nothing
// further is sent.
TEST_F(OneShotRequests, NoFollowGivesTheRedirectItself) {
    auto result = brimvane::plainRequest(brimvane::mkuri("/redir.php?kind=relative"), std::nullopt, settings(), true);
    EXPECT_EQ(result.body, "<html>redirecting</html>");
    EXPECT_EQ(headerOf(result.headers, "Location"), "/main.php?from=redir");
    EXPECT_EQ(server.requests().size(), 1u);
}

// The counterpart of the session's other_host case: here the cookie comes from the settings, goes
// with the first request and is dropped once the redirect names another host.
TEST_F(OneShotRequests, PlainRedirectsSendTheCookieOnlyToTheGameServer) {
    auto toOther = brimvane::plainRequest(brimvane::mkuri("/redir.php?kind=other_host"), std::nullopt,
                                     settings("PHPSESSID=secret"), false);
    EXPECT_EQ(toOther.body, "page /landing.php");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Cookie"), "PHPSESSID=secret");
    EXPECT_EQ(requests[1].listener, "other_host");
    EXPECT_FALSE(requests[1].header("Cookie"));
}

TEST_F(OneShotRequests, PlainRedirectWithoutLocationFails) {
    try {
        brimvane::plainRequest(brimvane::mkuri("/redir.php?kind=none"), std::nullopt, settings(), false);
        FAIL();
    } catch (const brimvane::InternalError& e) {
        // The same text as on the pipelined road, so callers can treat both alike.
        EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
    }
}

}  // namespace
