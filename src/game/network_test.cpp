#include "game/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/console.h"
#include "game/api.h"
#include "support/fake_game_server.h"
#include "support/fake_game_session.h"
#include "support/test_support.h"
#include "transport/transport.h"

namespace {

TEST(FetchedPathCheck, OnlyPathsAreCompared) {
    brimvane::ConsoleCapture console;
    EXPECT_NO_THROW(brimvane::checkFetchedPath("/api.php?what=a", brimvane::mkuri("http://other:81/api.php?what=b")));
    EXPECT_THROW(brimvane::checkFetchedPath("/api.php", brimvane::mkuri("http://game/login.php?x")), brimvane::NotLoggedInException);
    EXPECT_THROW(brimvane::checkFetchedPath("/api.php", brimvane::mkuri("http://game/maint.php")), brimvane::NotLoggedInException);
    EXPECT_TRUE(console.lines().empty());
    try {
        brimvane::checkFetchedPath("/api.php?what=status", brimvane::mkuri("http://game/main.php"));
        FAIL();
    } catch (const brimvane::UrlMismatchException& e) {
        EXPECT_STREQ(e.what(), "Error loading URL: /api.php?what=status, received: http://game/main.php");
    }
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0], "got uri: http://game/main.php when raw-getting /api.php?what=status");
}

class PageFetches : public ::testing::Test {
protected:
    brimvane::testsupport::FakeGameServer server;
    brimvane::testsupport::FakeGameSession session{server.baseUrl()};
};

TEST_F(PageFetches, RawFetchesGiveThePageWhenThePathMatches) {
    auto ref = session.ref();
    EXPECT_EQ(brimvane::rawGet(ref, "/charpane.php"), "<html><body>charpane of Testchar</body></html>");
    EXPECT_EQ(brimvane::rawGetKeepStatus(ref, "/main.php?a=b"), "page /main.php");
    EXPECT_EQ(brimvane::rawPost(ref, "/actionbar.php", {{"action", "set"}, {"bar", "{\"x\":1}"}}), "{\"ok\":true}");
    EXPECT_EQ(server.actionbar(), "{\"x\":1}");
    EXPECT_EQ(brimvane::rawGet(ref, "/actionbar.php?action=fetch"), "{\"x\":1}");
}

TEST_F(PageFetches, RawFetchAnsweredFromLoginOrMaintenanceIsNotLoggedIn) {
    brimvane::ConsoleCapture console;
    auto ref = session.ref();
    EXPECT_THROW(brimvane::rawGet(ref, "/redir.php?kind=maint"), brimvane::NotLoggedInException);
    server.setModes({{"logged_in", "no"}});
    EXPECT_THROW(brimvane::rawGet(ref, "/api.php"), brimvane::NotLoggedInException);
    EXPECT_THROW(brimvane::rawGetKeepStatus(ref, "/charpane.php"), brimvane::NotLoggedInException);
    EXPECT_THROW(brimvane::rawPost(ref, "/actionbar.php", {{"action", "set"}}), brimvane::NotLoggedInException);
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(PageFetches, RawFetchAnsweredFromAnotherPathIsAMismatch) {
    brimvane::ConsoleCapture console;
    try {
        brimvane::rawGetKeepStatus(session.ref(), "/redir.php?kind=relative");
        FAIL();
    } catch (const brimvane::UrlMismatchException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error loading URL: /redir.php?kind=relative, received: http://", 0), 0u);
    }
    EXPECT_TRUE(console.contains("got uri: "));
}

TEST_F(PageFetches, KeepStatusPairSendsAtOnceAndChecksWhenRun) {
    auto ref = session.ref();
    auto first = brimvane::rawGetKeepStatusPair(ref, "/charpane.php");
    auto second = brimvane::rawGetKeepStatusPair(ref, "/redir.php?kind=login");
    for (int i = 0; i < 500 && server.requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.requestsTo("/charpane.php").size(), 1u);
    EXPECT_EQ(server.requestsTo("/redir.php").size(), 1u);
    EXPECT_THROW(second(), brimvane::NotLoggedInException);
    EXPECT_EQ(first(), "<html><body>charpane of Testchar</body></html>");
    EXPECT_EQ(first(), first());
    // Neither raw fetch discarded the cached status.
    EXPECT_EQ(server.requestsTo("/api.php").size(), 0u);
}

TEST_F(PageFetches, PageRoadFetchesGiveTextAndUriOfLoadedAndErrorPages) {
    auto ref = session.ref();
    auto [text, uri] = brimvane::pipelineGet(ref, "/redir.php?kind=relative");
    EXPECT_EQ(text, "page /main.php");
    EXPECT_EQ(uri.path, "/main.php");
    auto [posted, postedUri] = brimvane::pipelinePost(ref, "/echo.php", {{"a", "1"}});
    EXPECT_EQ(posted, "echo /echo.php ");
    auto [errorText, errorUri] = brimvane::pipelineGet(ref, "/redir.php?kind=none");
    EXPECT_EQ(errorText.rfind("error page: ", 0), 0u);
    EXPECT_EQ(errorUri.text(), "/error");
}

// ---- login posts and downloads -------------------------------------------------

class LoginPosts : public ::testing::Test {
protected:
    brimvane::testsupport::FakeGameServer server;
    brimvane::LoginConnection connection{brimvane::RefType{}, "test-agent", brimvane::mkuri(server.baseUrl())};
    brimvane::Params form{{"loginname", "Bob"}, {"password", "hunter2"}, {"secure", "0"}};
};

TEST_F(LoginPosts, PlainLoginKeepsSetCookieAndLocationAndSendsNoCookie) {
    brimvane::ConsoleCapture console;
    auto answer = brimvane::postLogin(brimvane::mkuri("/login.php"), form, connection);
    EXPECT_EQ(answer.body, "page /main.php");
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].first, "Set-Cookie");
    EXPECT_EQ(answer.headers[0].second, "PHPSESSID=sess0001Bob; path=/");
    auto login = server.requestsTo("/login.php").at(0);
    EXPECT_FALSE(login.header("Cookie"));
    EXPECT_EQ(login.body, "loginname=Bob&password=hunter2&secure=0");
    EXPECT_EQ(console.lines(), std::vector<std::string>{"posting login!"});
}

TEST_F(LoginPosts, PlainLoginWithoutCookieGivesNoCookiePair) {
    server.setModes({{"login_cookie", false}});
    auto answer = brimvane::postLogin(brimvane::mkuri("/login.php"), form, connection);
    EXPECT_TRUE(answer.headers.empty());
}

TEST(HttpsLogin, TlsLoginKeepsOnlySetCookieAndMasksItOnTheConsole) {
    brimvane::testsupport::FakeGameServer server(brimvane::testsupport::FakeGameServer::Options{true, 0});
    brimvane::testsupport::ScopedEnv trust("SSL_CERT_FILE", server.caCertFile());
    brimvane::LoginConnection connection{brimvane::RefType{}, "test-agent",
                                    brimvane::mkuri("https://localhost:" + std::to_string(*server.tlsPort()) + "/")};
    brimvane::Params form{{"loginname", "Bob"}, {"password", "hunter2"}};
    brimvane::ConsoleCapture console;
    auto answer = brimvane::postHttpsLogin(brimvane::mkuri("/login.php"), form, connection);
    EXPECT_EQ(answer.body, "<html>logged in</html>");
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>{"Set-Cookie", "PHPSESSID=sess0001Bob; path=/"}));
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "posting https login!");
    EXPECT_EQ(lines[1], "response: https://localhost:" + std::to_string(*server.tlsPort()) +
                            "/login.php | [(\"Set-Cookie\",\"********\")]");
    EXPECT_EQ(lines[2], "response: <html>logged in</html>");
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("sess0001"), std::string::npos);
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
    }
    auto login = server.requestsTo("/login.php").at(0);
    EXPECT_EQ(login.listener, "tls");
    EXPECT_FALSE(login.header("Cookie"));

    server.setModes({{"login_cookie", false}});
    EXPECT_TRUE(brimvane::postHttpsLogin(brimvane::mkuri("/login.php"), form, connection).headers.empty());
}

TEST(PlainDownloads, BodyIsGivenWhateverTheStatus) {
    brimvane::testsupport::FakeGameServer server;
    server.setModesText(R"({"files":{"items.txt":)" + brimvane::testsupport::FakeGameServer::jsonBytes("1\tseal\xe9\n") + "}}");
    EXPECT_EQ(brimvane::downloadPlain("brimvane/x", brimvane::mkuri(server.baseUrl() + "data/items.txt")), "1\tseal\xe9\n");
    EXPECT_EQ(brimvane::downloadPlain("brimvane/x", brimvane::mkuri(server.baseUrl() + "data/missing.txt")),
              "<html><h1>404 Not Found</h1></html>");
    auto request = server.requests().at(0);
    EXPECT_EQ(request.header("User-Agent"), "brimvane/x");
    EXPECT_FALSE(request.header("Cookie"));
}

}  // namespace
