// One-shot requests against the tests' own server on 127.0.0.1: the bytes
// sent directly and through the outgoing proxy, TLS for "https:", and the
// failure texts of unreadable answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "core/console.h"
#include "support/pipeline_server.h"
#include "support/test_support.h"
#include "support/test_tls.h"
#include "transport/transport.h"

namespace brimvane {
namespace {

using testsupport::PipelineServer;
using testsupport::ReceivedRequest;
using testsupport::ScopedEnv;
using testsupport::ServerReply;

// The parsed URI is dereferenced unchecked, so pass a valid absolute one. Without fields the
// request is a GET, with fields a POST.
std::pair<Uri, HttpRequest> request(const std::string& uri, const OptParams& fields = std::nullopt,
                                    std::optional<std::string> cookie = std::nullopt) {
    return makeRequest("agent", cookie, *Uri::parseAbsolute(uri), fields, true);
}

TEST(OneShotRequests, PlainRequestGoesDirectlyWithConnectionCloseFirst) {
    // Unsets the variable for this test, so that a proxy configured in the developer's environment
    // cannot divert the request.
    ScopedEnv noProxy("BRIMVANE_USE_PROXY_SERVER", std::nullopt);
    PipelineServer server([](const ReceivedRequest& r) {
        // The lower-case "connection" is deliberate: the result is expected to list it as
        // "Connection".
        return ServerReply{testsupport::httpAnswer("got " + r.body, {"Set-Cookie: s=1", "connection: close"})};
    });
    std::string uri = server.url() + "login.php?a=1";
    // The space is form-encoded as a plus, so the body is "name=x+y", the 8 bytes of the expected
    // Content-Length; the echoed "got name=x+y" makes 12.
    OneShotResult result = doHTTPreq(request(uri, Params{{"name", "x y"}}, "c=2"));
    EXPECT_EQ(result.uri.text(), uri);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "got name=x+y");
    EXPECT_EQ(result.headers,
              (HeaderPairs{{"Content-Length", "12"}, {"Set-Cookie", "s=1"}, {"Connection", "close"}}));
    auto received = server.requests().at(0);
    // The request line carries the whole URI even without a proxy, not just the path.
    EXPECT_EQ(received.requestLine, "POST " + uri + " HTTP/1.1");
    EXPECT_EQ(received.headerLines,
              (std::vector<std::string>{"Connection: close", "User-Agent: agent", "Cookie: c=2", "Content-Length: 8",
                                        "Content-Type: application/x-www-form-urlencoded",
                                        "Host: 127.0.0.1:" + std::to_string(server.port())}));
}

TEST(OneShotRequests, ProxySettingSendsPlainRequestsToTheProxy) {
    PipelineServer proxy;
    ScopedEnv useProxy("BRIMVANE_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port()));
    // The host in this URI need not resolve, because the connection is made to the proxy; the name
    // only shows up in the request line and the Host header.
    OneShotResult result = doHTTPreq(request("http://game.test/main.php"));
    EXPECT_EQ(result.body, "/main.php");
    auto received = proxy.requests().at(0);
    EXPECT_EQ(received.requestLine, "GET http://game.test/main.php HTTP/1.1");
    EXPECT_EQ(received.headerLines.back(), "Host: game.test");
}

TEST(OneShotRequests, ProxyPortAboveTheLimitFailsInsteadOfGoingToPort80) {
    ScopedEnv useProxy("BRIMVANE_USE_PROXY_SERVER", "127.0.0.1:99999");
    try {
        doHTTPreq(request("http://game.test/main.php"));
        FAIL() << "sent";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "port 99999 of \"proxy://127.0.0.1:99999/\" is above 65535");
    }
}

TEST(OneShotRequests, HttpsGoesOverTlsToItsOwnPortEvenWithAProxySet) {
    testsupport::TestCertificateAuthority ca;
    testsupport::TlsIdentity id = ca.issue({"localhost"});
    // Makes the test authority the trusted one while this scope lasts; without it the handshake
    // would fail on an unknown issuer.
    ScopedEnv trust("SSL_CERT_FILE", ca.certFile());
    PipelineServer tlsServer(nullptr, &id);
    PipelineServer proxy;
    ScopedEnv useProxy("BRIMVANE_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port()));

    std::string uri = tlsServer.url() + "login.php";
    EXPECT_EQ(doHTTPreq(request(uri)).body, "/login.php");
    // The same URI goes through both entry points, as each must reach the TLS server by itself.
    EXPECT_EQ(doHTTPSreq(request(uri)).body, "/login.php");
    EXPECT_TRUE(proxy.requests().empty()) << "an https URI never goes to the proxy in clear";
    auto received = tlsServer.requests().at(0);
    EXPECT_EQ(received.requestLine, "GET " + uri + " HTTP/1.1");
    // sendTlsRequest passes the request on unchanged, so its own first header stays in front; on
    // the plain road "Connection: close" would be there.
    EXPECT_EQ(received.headerLines.front(), "User-Agent: agent") << "no Connection header over TLS";
}

// The TLS login of a plain game server whose address names a port.
TEST(OneShotRequests, TlsRequestForAPlainUriWithAPortGoesToPort443) {
    testsupport::OwnLoopbackListener listener(443);
    const std::string host = listener.host();
    // The port named in the URI is a closed one, so a request that wrongly used it would be
    // refused and the poll below would see nothing.
    std::string uri = "http://" + host + ":" + std::to_string(testsupport::closedLoopbackPort()) + "/login.php";
    // The request needs its own thread: it blocks in the handshake until this thread has accepted
    // the connection and closed it.
    auto sent = std::async(std::launch::async, [&] { return sendTlsRequest(*Uri::parseAbsolute(uri), request(uri).second); });
    pollfd p{listener.fd(), POLLIN, 0};
    // The wait is bounded to 10 seconds, so a request sent elsewhere fails the test here instead
    // of blocking it in accept.
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "nothing came to port 443";
    Socket(::accept(listener.fd(), nullptr, nullptr)).close();  // no TLS here: the handshake fails
    try {
        sent.get();
        FAIL() << "no handshake failure";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("TLS handshake with " + host + ":443 failed"), std::string::npos) << e.what();
    }
}

TEST(OneShotRequests, TlsRequestToTheWrongNameFails) {
    testsupport::TestCertificateAuthority ca;
    // The issuer is trusted below, which leaves the name as the one thing wrong with this
    // certificate.
    testsupport::TlsIdentity id = ca.issue({"elsewhere.test"});
    ScopedEnv trust("SSL_CERT_FILE", ca.certFile());
    PipelineServer tlsServer(nullptr, &id);
    EXPECT_THROW(doHTTPSreq(request(tlsServer.url())), IoError);
    // The name is checked during the handshake, before any request bytes are written, so the
    // server has recorded nothing.
    EXPECT_TRUE(tlsServer.requests().empty());
}

TEST(OneShotRequests, PlainAnswerWithoutLengthIsReadToTheEnd) {
    ScopedEnv noProxy("BRIMVANE_USE_PROXY_SERVER", std::nullopt);
    // With neither a length nor a transfer coding, the closing of the connection is the only mark
    // of where this body ends.
    PipelineServer server([](const ReceivedRequest&) { return ServerReply{"HTTP/1.1 200 OK\r\n\r\nthe whole rest", true}; });
    brimvane::ConsoleCapture console;
    EXPECT_EQ(doHTTPreq(request(server.url())).body, "the whole rest");
    EXPECT_TRUE(console.contains("WARNING! No content-length header!"));
}

TEST(OneShotRequests, UnreadableAnswersPrintOneLineAndRaise) {
    ScopedEnv noProxy("BRIMVANE_USE_PROXY_SERVER", std::nullopt);
    PipelineServer server([](const ReceivedRequest& r) {
        if (r.path == "/closed") return ServerReply{"", true};
        return ServerReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true};
    });
    struct Case {
        const char* path;
        const char* printed;
    };
    // The two cases fail at different stages: "closed" ends before any response head arrives,
    // while "gzip" has a readable head whose transfer coding switchResponse rejects.
    for (Case c : {Case{"closed", "ErrorClosed"}, Case{"gzip", "ErrorParse \"switchResponse Unknown Transfer-Encoding\""}}) {
        // A new capture for each case, so that the comparison below sees one case's output and
        // proves that exactly one line was printed.
        brimvane::ConsoleCapture console;
        try {
            doHTTPreq(request(server.url() + c.path));
            // Unlike FAIL, ADD_FAILURE does not return from the test, so the second case still
            // runs after a failure in the first.
            ADD_FAILURE() << "no failure for " << c.path;
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("doHTTPreq [") + c.printed + "]");
        }
        EXPECT_EQ(console.lines(), std::vector<std::string>{std::string("doHTTPreq: ") + c.printed});
    }
}

TEST(OneShotRequests, TlsAnswerWithoutLengthCannotBeRead) {
    testsupport::TestCertificateAuthority ca;
    testsupport::TlsIdentity id = ca.issue({"localhost"});
    ScopedEnv trust("SSL_CERT_FILE", ca.certFile());
    PipelineServer tlsServer([](const ReceivedRequest&) { return ServerReply{"HTTP/1.1 200 OK\r\n\r\nrest", true}; }, &id);
    brimvane::ConsoleCapture console;
    try {
        doHTTPSreq(request(tlsServer.url()));
        FAIL() << "read";
    } catch (const IoError& e) {
        // The text has no "doHTTPSreq [...]" around it because the connection throws this itself;
        // resultOrRaise wraps only errors that come back as values.
        EXPECT_EQ(std::string(e.what()), "SslConn:connGetContents should not be called");
    }
}

}  // namespace
}  // namespace brimvane
