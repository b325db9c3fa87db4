// Byte connections over real loopback sockets: where a URL connects to, the
// failures of connecting, and TLS verification against a test CA.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <system_error>

#include "support/pipeline_server.h"
#include "support/test_support.h"
#include "support/test_tls.h"
#include "transport/transport.h"

namespace qel {
namespace {

TEST(ByteConnections, UrlsNameTheirHostAndPort) {
    struct Case {
        const char* url;
        const char* host;
        int port;
    };
    for (Case c : {Case{"http://g.test/", "g.test", 80}, Case{"http://g.test:8080/x", "g.test", 8080},
                   Case{"proxy://cache.local:3128/", "cache.local", 3128}, Case{"proxy://cache.local/", "cache.local", 80},
                   Case{"http://user:pw@10.1.2.3/", "10.1.2.3", 80}}) {
        HostPort hp = hostPortOf(c.url);
        EXPECT_EQ(hp.host, c.host) << c.url;
        EXPECT_EQ(hp.port, c.port) << c.url;
    }
    EXPECT_EQ(hostPortOf("https://g.test/", 443).port, 443);
    EXPECT_THROW(hostPortOf("/relative"), IoError);
    EXPECT_THROW(hostPortOf("proxy:///"), IoError);
}

TEST(ByteConnections, OpensTcpStreamsByAddressAndByName) {
    testsupport::PipelineServer server;
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto stream = openTCPConnection("http://" + host + ":" + std::to_string(server.port()) + "/");
        stream->connPutStr("GET /a HTTP/1.1\r\n");
        stream->connPutStr("\r\n");
        stream->connFlush();
        EXPECT_EQ(stream->connGetLine(), "HTTP/1.1 200 OK\r\n") << host;
    }
}

TEST(ByteConnections, RefusedConnectionRaisesTheSocketFailure) {
    // Bound but not listening: connecting is refused.
    Socket placeholder(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(placeholder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(placeholder.get(), reinterpret_cast<sockaddr*>(&a), &len);
    try {
        openTCPConnection("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
        FAIL() << "connected";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
    }
}

TEST(ByteConnections, NewSocketsHaveKeepAliveAndCloseOnExec) {
    Socket s(newTCPSocket());
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, 1);
    EXPECT_TRUE(fcntl(s.get(), F_GETFD) & FD_CLOEXEC);
}

// ---- TLS --------------------------------------------------------------------

class TlsConnections : public ::testing::Test {
protected:
    testsupport::TestCertificateAuthority ca;
    testsupport::TlsIdentity localhostId = ca.issue({"localhost"}, {"127.0.0.1"});
    testsupport::TlsIdentity otherNameId = ca.issue({"elsewhere.test"});
    testsupport::ScopedEnv trust{"SSL_CERT_FILE", ca.certFile()};

    static std::string firstLine(SslConn& conn) {
        conn.connPutStr("GET /x HTTP/1.1\r\n");
        conn.connPutStr("Host: localhost\r\n\r\n");
        conn.connFlush();
        return conn.connGetLine();
    }
};

TEST_F(TlsConnections, TrustedCertificateForTheHostIsAccepted) {
    testsupport::PipelineServer server(nullptr, &localhostId);
    auto byName = openTLSConnection("localhost", server.port());
    EXPECT_EQ(firstLine(*byName), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(byName->connGetLine(), "Content-Length: 2\r\n");
    EXPECT_EQ(byName->connGetBlock(0), "");
    EXPECT_EQ(byName->connGetBlock(4), "\r\n/x");
    EXPECT_THROW(byName->connGetContents(), IoError);
    auto byAddress = openTLSConnection("127.0.0.1", server.port());
    EXPECT_EQ(firstLine(*byAddress), "HTTP/1.1 200 OK\r\n");
}

TEST_F(TlsConnections, CertificateForAnotherNameIsRefused) {
    testsupport::PipelineServer server(nullptr, &otherNameId);
    try {
        openTLSConnection("localhost", server.port());
        FAIL() << "connected";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("TLS handshake with localhost:"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("hostname mismatch"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsConnections, CertificateFromAnUntrustedAuthorityIsRefused) {
    testsupport::TestCertificateAuthority stranger("Unknown CA");
    testsupport::TlsIdentity strangerId = stranger.issue({"localhost"});
    testsupport::PipelineServer server(nullptr, &strangerId);
    try {
        openTLSConnection("localhost", server.port());
        FAIL() << "connected";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("unable to get local issuer certificate"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qel
