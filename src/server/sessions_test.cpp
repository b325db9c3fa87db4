#include "server/sessions.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/console.h"
#include "core/failures.h"
#include "core/request_context.h"
#include "core/version.h"
#include "support/server_pipeline_fixture.h"
#include "support/server_test_client.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using servertest::BrowserAnswer;
using testsupport::ScopedEnv;

TEST(UpstreamUserAgent, NamesTheProgramAndAddsTheSafariWorkaroundOnlyWithoutChrome) {
    const std::string own = brimvane::versionTag + " (linux)";
    const std::string workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
    EXPECT_EQ(upstreamUserAgent(std::nullopt), own);
    EXPECT_EQ(upstreamUserAgent("Firefox/1"), own + " Firefox/1");
    EXPECT_EQ(upstreamUserAgent("AppleWebKit Safari/605"), own + " AppleWebKit Safari/605" + workaround);
    EXPECT_EQ(upstreamUserAgent("Chrome/120 Safari/537"), own + " Chrome/120 Safari/537");
    EXPECT_EQ(upstreamUserAgent("safari"), own + " safari");
}

TEST(UpstreamSettings, ProxySettingChangesTheChannelTargetButNotTheBase) {
    ScopedEnv server("BRIMVANE_SERVER", "http://127.0.0.1:9/");
    {
        ScopedEnv proxy("BRIMVANE_USE_PROXY_SERVER", std::nullopt);
        UpstreamSettings s = upstreamSettings();
        EXPECT_EQ(s.serverBase, "http://127.0.0.1:9/");
        EXPECT_EQ(s.target, "http://127.0.0.1:9/");
    }
    ScopedEnv proxy("BRIMVANE_USE_PROXY_SERVER", "proxyhost:3128");
    UpstreamSettings s = upstreamSettings();
    EXPECT_EQ(s.serverBase, "http://127.0.0.1:9/");
    EXPECT_EQ(s.target, "proxy://proxyhost:3128/");
}

// The upper-case scheme shows that https is recognised in either case, and that the target keeps
// the spelling it was given.
TEST(UpstreamSettings, HttpsGameServerIsReachedDirectlyEvenWithAProxy) {
    ScopedEnv server("BRIMVANE_SERVER", "HTTPS://game.test/");
    ScopedEnv proxy("BRIMVANE_USE_PROXY_SERVER", "proxyhost:3128");
    EXPECT_EQ(upstreamSettings().target, "HTTPS://game.test/");
}

TEST(UpstreamSettings, DefaultGameServerLiesUnderTheReservedInvalidDomain) {
    ScopedEnv server("BRIMVANE_SERVER", std::nullopt);
    ScopedEnv proxy("BRIMVANE_USE_PROXY_SERVER", std::nullopt);
    UpstreamSettings s = upstreamSettings();
    auto base = brimvane::Uri::parseAbsolute(s.serverBase);
    ASSERT_TRUE(base) << s.serverBase;
    EXPECT_TRUE(base->host().ends_with(".invalid")) << s.serverBase;
}

TEST(BrowserRequestUri, LeadingDoubleSlashesAreReducedToOne) {
    EXPECT_EQ(browserRequestUri(brimvane::mkuri("//main.php?a=1")).text(), "/main.php?a=1");
    EXPECT_EQ(browserRequestUri(brimvane::mkuri("/main.php")).text(), "/main.php");
    EXPECT_TRUE(isChatPath("/favicon.ico"));
    EXPECT_TRUE(isChatPath("/newchatmessages.php"));
    EXPECT_TRUE(isChatPath("/submitnewchat.php"));
    EXPECT_FALSE(isChatPath("/submitnewchat.php/"));
}

// A server whose chat queue and page handler are the test's, and a socket pair as the browser.
class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() : base_("BRIMVANE_SERVER", "http://127.0.0.1:9/"), proxy_("BRIMVANE_USE_PROXY_SERVER", std::nullopt) {
        server_ = servertest::serverWithEmptyQueues();
        server_.pageHandler = [this](const brimvane::Uri&, const brimvane::OptParams&, const brimvane::RefType&) {
            ++pageHandlerRuns_;
            return brimvane::HttpResponse{200, "", {}, "page handler"};
        };
    }

    // Sends the bytes as one browser connection; `worker` answers queued items.
    BrowserAnswer serve(const std::string& bytes, const std::function<void()>& worker = [] {}) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::thread connection([&] {
            brimvane::BrowserStream stream{brimvane::Socket(fds[0])};
            handleConnection(stream, server_);
        });
        std::thread answering(worker);
        auto raw = servertest::exchangeOnSocket(fds[1], bytes, 30);
        connection.join();
        answering.join();
        ::close(fds[1]);
        if (!raw) return {};
        BrowserAnswer answer = servertest::parseAnswer(*raw);
        if (!answer.received) answer.body = *raw;
        return answer;
    }

    // A worker that takes one item from the queue, keeps it and answers it.
    std::function<void()> answerOne(RequestQueuePtr queue, std::optional<RequestItem>& taken, std::string body = "ok") {
        return [queue, &taken, body] {
            taken = queue->pop();
            taken->result->setValue(brimvane::HttpResponse{200, "", {}, body});
        };
    }

    // A page handler that keeps what it was given and answers `body`.
    void answerPages(std::optional<RequestItem>& taken, std::string body = "ok") {
        server_.pageHandler = [&taken, body](const brimvane::Uri& uri, const brimvane::OptParams& fields, const brimvane::RefType& ref) {
            taken = RequestItem{uri, fields, ref, nullptr, ref.intervalDepth()};
            return brimvane::HttpResponse{200, "", {}, body};
        };
    }

    // Zero means that the request was finished without looking up a game session.
    size_t sessions() { return server_.sessionMap->get().size(); }

    // Members are initialised in this order, so both variables are set before the server values
    // are built.
    ScopedEnv base_, proxy_;
    ServerValues server_;
    // Atomic because the handler may run on a connection thread or on the page worker.
    std::atomic<int> pageHandlerRuns_{0};
};

// The empty body matters as much as the missing answer: serve would have put stray bytes there.
TEST_F(ConnectionTest, UnreadableRequestIsReportedAndClosedWithoutAnswer) {
    ConsoleCapture console;
    BrowserAnswer answer = serve("nonsense\r\n\r\n");
    EXPECT_FALSE(answer.received);
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(console.contains("recverror ErrorParse"));
    EXPECT_EQ(sessions(), 0u);
}

// The raw "{" and "|" keep the request line from parsing, so there is no URI whose fields could be
// masked. The console report must still leave out the values of both `password` and `pwd`.
TEST_F(ConnectionTest, UnreadableRequestLineNeverShowsItsPassword) {
    ConsoleCapture console;
    serve("GET /login.php?loginname=a&password=hunter2{&pwd=abc| HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(console.contains("recverror ErrorParse"));
    EXPECT_FALSE(console.contains("hunter2"));
    EXPECT_FALSE(console.contains("abc|"));
}

TEST_F(ConnectionTest, TestPageIsAnsweredWithoutSessionOrEnvironment) {
    // An unusable server address shows that the test page is answered without needing the upstream
    // settings.
    ScopedEnv broken("BRIMVANE_SERVER", "not a url");
    BrowserAnswer answer = serve(servertest::requestText("GET", "/brimvane-test", {}, ""));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "Brimvane is alive.");
    EXPECT_EQ(sessions(), 0u);
    EXPECT_EQ(pageHandlerRuns_.load(), 0);
}

TEST_F(ConnectionTest, PageRequestCarriesItsContextToThePageHandler) {
    std::optional<RequestItem> taken;
    answerPages(taken, "the page");
    BrowserAnswer answer = serve(servertest::requestText("GET", "//main.php?x=1",
                                                         {{"Cookie", "PHPSESSID=abc"}, {"User-Agent", "Safari"}}, ""));
    ASSERT_TRUE(taken);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "the page");
    EXPECT_EQ(taken->uri.text(), "/main.php?x=1");
    EXPECT_FALSE(taken->fields);
    const brimvane::RefType& ref = taken->context;
    EXPECT_EQ(ref.connection().cookie, std::optional<std::string>("PHPSESSID=abc"));
    EXPECT_EQ(ref.connection().userAgent, upstreamUserAgent("Safari"));
    EXPECT_EQ(ref.connection().baseUri.text(), "http://127.0.0.1:9/");
    EXPECT_FALSE(ref.isStateValid());
    EXPECT_FALSE(ref.processingstuff);
    EXPECT_EQ(ref.logChannel(), server_.logQueue);
    EXPECT_EQ(ref.intervalDepth(), server_.intervalDepth);
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(server_.pageLane->pending(), 0u);  // served here, and the turn ended with it
}

// A chat request's log actions go to the channel that is drained unrun, while its HTTP log channel
// is still the log writer's queue. Its depth cell is its own and starts at 0, so chat requests
// running side by side do not disturb the nesting of the page's timing sections.
TEST_F(ConnectionTest, ChatRequestGoesToTheChatWorkerWithItsOwnLogAndDepth) {
    std::optional<RequestItem> taken;
    serve(servertest::requestText("GET", "/newchatmessages.php?lasttime=1", {}, ""),
          answerOne(server_.chatQueue, taken));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->context.logChannel(), server_.chatLogChannel);
    EXPECT_EQ(taken->context.logstuff.httpLogChannel, server_.logQueue);
    EXPECT_NE(taken->intervalDepth, server_.intervalDepth);
    EXPECT_EQ(taken->intervalDepth->load(), 0);
    EXPECT_EQ(pageHandlerRuns_.load(), 0);
}

TEST_F(ConnectionTest, FormFieldsAreAbsentExactlyWhenTheBodyIsEmpty) {
    std::optional<RequestItem> taken;
    answerPages(taken);
    serve(servertest::requestText("POST", "/inv.php", {}, ""));
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->fields);
    serve(servertest::requestText("POST", "/inv.php", {}, "a=1+2&b=%26"));
    ASSERT_TRUE(taken && taken->fields);
    EXPECT_EQ(*taken->fields, (brimvane::Params{{"a", "1 2"}, {"b", "&"}}));
}

TEST_F(ConnectionTest, HandlerFailureIsAnswered500WithItsText) {
    server_.pageHandler = [](const brimvane::Uri&, const brimvane::OptParams&, const brimvane::RefType&) -> brimvane::HttpResponse {
        throw brimvane::InternalError("boom");
    };
    BrowserAnswer answer = serve(servertest::requestText("GET", "/main.php", {}, ""));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Error:\n\nInternalError \"boom\"");
    EXPECT_EQ(answer.header("Content-Type"), std::optional<std::string>("text/plain; charset=UTF-8"));
    // The failed request's turn has passed on: the next page is served.
    std::optional<RequestItem> taken;
    answerPages(taken, "next");
    EXPECT_EQ(serve(servertest::requestText("GET", "/next.php", {}, "")).body, "next");
}

// The first request holds its turn until the three others, of other game
// sessions, have arrived one after the other: the handlers still run one at
// a time, in arrival order.
TEST_F(ConnectionTest, PageRequestsOfAllSessionsRunOneAtATimeInArrivalOrder) {
    const std::vector<std::string> paths = {"/a.php", "/b.php", "/c.php", "/d.php"};
    std::promise<void> allSent;
    std::shared_future<void> othersSent = allSent.get_future().share();
    std::mutex mutex;
    std::vector<std::string> started;
    int running = 0, mostRunning = 0;
    server_.pageHandler = [&](const brimvane::Uri& uri, const brimvane::OptParams&, const brimvane::RefType&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            started.push_back(uri.path);
            mostRunning = std::max(mostRunning, ++running);
        }
        bool othersArrived =
            uri.path != paths[0] || othersSent.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        return brimvane::HttpResponse{200, "", {}, othersArrived ? uri.path : "the others never arrived"};
    };
    std::vector<std::future<BrowserAnswer>> answers;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string cookie = "PHPSESSID=s" + std::to_string(i);
        answers.push_back(std::async(std::launch::async, [&, path = paths[i], cookie] {
            return serve(servertest::requestText("GET", path, {{"Cookie", cookie}}, ""));
        }));
        // The next request is sent once this one has taken its place in the lane.
        ASSERT_TRUE(servertest::eventually([&] { return server_.pageLane->pending() == i + 1; }));
    }
    allSent.set_value();
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(answers[i].get().body, paths[i]);
    EXPECT_EQ(started, paths);
    EXPECT_EQ(mostRunning, 1);
    EXPECT_EQ(sessions(), paths.size());
    // The worker ends its last turn just after filling the last result.
    EXPECT_TRUE(servertest::eventually([&] { return server_.pageLane->pending() == 0; }));
}

TEST_F(ConnectionTest, SessionsAreKeyedByPhpSessionIdAndUpstreamTarget) {
    std::optional<RequestItem> taken;
    answerPages(taken);
    // Clears `taken` first, so that the session returned comes from this request and not from the
    // one before.
    auto request = [&](std::vector<std::pair<std::string, std::string>> headers) {
        taken.reset();
        serve(servertest::requestText("GET", "/main.php", headers, ""));
        return taken->context.sessiondata();
    };
    // No cookie header and a header without PHPSESSID both give an absent id, and so the same
    // session.
    auto anonymous1 = request({});
    auto anonymous2 = request({{"Cookie", "other=1"}});
    auto a = request({{"Cookie", "PHPSESSID=aaa"}});
    auto b = request({{"Cookie", "PHPSESSID=bbb"}});
    // The id is found behind another cookie too, and leads back to the first "aaa" session.
    auto a2 = request({{"Cookie", "x=1; PHPSESSID=aaa"}});
    EXPECT_EQ(anonymous1, anonymous2);
    EXPECT_EQ(a, a2);
    EXPECT_NE(a, b);
    EXPECT_NE(a, anonymous1);
    {
        ScopedEnv otherServer("BRIMVANE_SERVER", "http://127.0.0.1:10/");
        EXPECT_NE(request({{"Cookie", "PHPSESSID=aaa"}}), a);
    }
    ScopedEnv proxy("BRIMVANE_USE_PROXY_SERVER", "127.0.0.1:11");
    EXPECT_NE(request({{"Cookie", "PHPSESSID=aaa"}}), a);
    // The five keys: no id, "aaa" and "bbb" at the first server, "aaa" at port 10, and "aaa"
    // through the proxy. The repeated requests added none.
    EXPECT_EQ(sessions(), 5u);
}

}  // namespace
}  // namespace brimvane
