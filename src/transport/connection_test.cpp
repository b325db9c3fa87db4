// Byte connections over real loopback sockets: where a URL connects to, the
// failures of connecting, and TLS verification against a test CA.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <time.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "support/pipeline_server.h"
#include "support/test_support.h"
#include "support/test_tls.h"
#include "transport/transport.h"

namespace brimvane {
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
    // A caller that wants another default passes it in; it applies here because the URL names no
    // port. The next check pins 65535 as the highest port accepted.
    EXPECT_EQ(hostPortOf("https://g.test/", 443).port, 443);
    EXPECT_EQ(hostPortOf("http://g.test:65535/").port, 65535);
    // The three refusals differ: no scheme or authority at all, an authority with an empty host,
    // and a port of 0.
    EXPECT_THROW(hostPortOf("/relative"), IoError);
    EXPECT_THROW(hostPortOf("proxy:///"), IoError);
    EXPECT_THROW(hostPortOf("http://g.test:0/"), IoError);
}

// An oversized port must throw with the port as it was written, not fall back to the default or
// wrap round. The last case is 2^64 + 80, so arithmetic that wraps at 64 bits would read it as the
// valid port 80.
TEST(ByteConnections, PortAboveTheLimitIsAFailureNotTheDefault) {
    struct Case {
        const char* url;
        const char* text;
    };
    for (Case c : {Case{"http://g.test:99999/", "port 99999 of \"http://g.test:99999/\" is above 65535"},
                   Case{"proxy://cache.local:65536/", "port 65536 of \"proxy://cache.local:65536/\" is above 65535"},
                   Case{"https://g.test:18446744073709551696/",
                        "port 18446744073709551696 of \"https://g.test:18446744073709551696/\" is above 65535"}}) {
        try {
            hostPortOf(c.url, 443);
            ADD_FAILURE() << "no failure for " << c.url;
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        // The URI itself parses, since the result is dereferenced here; the port is refused when
        // tlsTargetOf works out the target.
        EXPECT_THROW(tlsTargetOf(*Uri::parseAbsolute(c.url)), IoError) << c.url;
    }
}

TEST(ByteConnections, TlsGoesToAnHttpsUrisOwnPortAndToPort443OfAPlainOne) {
    struct Case {
        const char* url;
        int port;
    };
    for (Case c : {Case{"https://g.test:8443/login.php", 8443}, Case{"https://g.test/login.php", 443},
                   Case{"http://g.test:8080/login.php", 443}, Case{"http://g.test/login.php", 443}}) {
        HostPort target = tlsTargetOf(*Uri::parseAbsolute(c.url));
        EXPECT_EQ(target.host, "g.test") << c.url;
        EXPECT_EQ(target.port, c.port) << c.url;
    }
}

// A connected pair of plain streams; `peer` plays the server.
struct IdlePair {
    std::unique_ptr<PlainStream> ours, peer;
    IdlePair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = std::make_unique<PlainStream>(Socket(fds[0]));
        peer = std::make_unique<PlainStream>(Socket(fds[1]));
    }
};

TEST(ByteConnections, IdleConnectionTellsAtOnceWhetherThePeerClosedOrSpoke) {
    IdlePair quiet;
    EXPECT_FALSE(quiet.ours->unusableWhileIdle());
    // unusableWhileIdle never waits, so the close has to be visible by the time the next line
    // runs.
    quiet.peer->close();
    EXPECT_TRUE(quiet.ours->unusableWhileIdle());

    IdlePair stray;
    stray.peer->connPutStr("HTTP/1.1 408 Request Timeout\r\n\r\n");
    stray.peer->connFlush();
    EXPECT_TRUE(stray.ours->unusableWhileIdle()) << "bytes nobody asked for";
    EXPECT_EQ(stray.ours->connGetLine(), "HTTP/1.1 408 Request Timeout\r\n") << "looking consumed nothing";

    IdlePair leftOver;
    // Three bytes arrive and the line takes two. The b then counts against the connection wherever
    // it lies, in the read buffer or still in the socket.
    leftOver.peer->connPutStr("a\nb");
    leftOver.peer->connFlush();
    EXPECT_EQ(leftOver.ours->connGetLine(), "a\n");
    EXPECT_TRUE(leftOver.ours->unusableWhileIdle()) << "a byte beyond the last read stays buffered";
}

// Processor time used by the calling thread alone. Time asleep in poll adds nothing and neither
// does the work of other threads, so it tells spinning from sleeping.
std::chrono::nanoseconds threadCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A caller reading its own answer asks again for a short while before it
// sleeps: it gets bytes that are there, that come soon and that come late,
// fails at its deadline, and a long wait keeps the processor no more busy
// than one short spin.
TEST(ByteConnections, ACallersOwnReadGetsEarlyAndLateBytesAndSleepsThroughLongWaits) {
    using namespace std::chrono_literals;
    // One pair serves every round, because the stream remembers between reads whether its last
    // waits were short. A new pair for each delay would lose the switches from spinning to
    // sleeping and back.
    IdlePair pair;
    // One deadline covers the whole loop, whose delays add up to about 0.9 seconds. It turns a
    // lost wakeup into a failure instead of a hang.
    pair.ours->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    // Short waits keep it spinning, a long one stops that, a short one starts it again.
    for (std::chrono::milliseconds delay : {0ms, 1ms, 300ms, 0ms, 1ms, 300ms, 300ms}) {
        SCOPED_TRACE(delay.count());
        // The peer writes from a second thread so that the read below can already be waiting when
        // the bytes come.
        auto sent = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(delay);
            pair.peer->connPutStr("line\n");
            pair.peer->connFlush();
        });
        auto cpuBefore = threadCpuTime();
        EXPECT_EQ(pair.ours->connGetLine(), "line\n");
        // Only long waits are measured. A read that spun through all 300 ms would use about that
        // much processor time, well over the 100 ms allowed, while a short spin followed by sleep
        // stays far below it.
        if (delay >= 300ms) {
            EXPECT_LT(threadCpuTime() - cpuBefore, 100ms);
        }
        // Joins the writer before the next round, so two threads never write to the peer stream at
        // once, and passes on an exception it threw.
        sent.get();
    }
    // Nothing is sent from here on, so the read can end only through this deadline.
    pair.ours->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
    try {
        pair.ours->connGetLine();
        FAIL() << "read past its deadline";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "recv: timed out");
    }
    pair.peer->close();
    // The old deadline has passed. It is replaced so that the next read can report the end of the
    // stream and not another timeout.
    pair.ours->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    EXPECT_THROW(pair.ours->connGetLine(), EndOfStreamError);
}

// A loopback TCP connection: ours, and the peer's socket.
struct TcpPair {
    std::unique_ptr<PlainStream> ours;
    Socket peer;
    TcpPair() {
        // The listener is needed only to make the pair; it closes when the constructor ends, and
        // the accepted connection lives on.
        Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener.get(), 1), 0);
        // The address was bound with port 0, which lets the system choose a free port. Reading it
        // back gives the number to connect to.
        EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
        // Connecting before accepting on the same thread does not deadlock, because the system
        // completes the handshake and queues the connection in the listener's backlog.
        ours = std::make_unique<PlainStream>(connectTCP("127.0.0.1", ntohs(a.sin_port)));
        peer = Socket(::accept(listener.get(), nullptr, nullptr));
    }
    // Closes the peer's end with a reset, and waits (bounded) until it is here.
    void resetByPeer() {
        // Lingering switched on with a time of zero makes close drop the connection with a reset
        // instead of the usual orderly end.
        linger hard{1, 0};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        peer.close();
        pollfd p{ours->fd(), POLLIN, 0};
        ::poll(&p, 1, 5000);
    }
};

// A reset is a reset for a caller's own read too, whether it comes before
// the read or while it waits.
TEST(ByteConnections, ACallersOwnReadReportsAReset) {
    for (bool beforeTheRead : {true, false}) {
        SCOPED_TRACE(beforeTheRead ? "before the read" : "while it waits");
        TcpPair pair;
        pair.ours->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        std::future<void> reset;
        if (beforeTheRead) pair.resetByPeer();
        else reset = std::async(std::launch::async, [&] {
            // Gives the main thread time to get into its read, so that the reset arrives during
            // the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pair.resetByPeer();
        });
        EXPECT_THROW(pair.ours->connGetLine(), ConnectionResetError);
        // Only the second round starts a task. Calling get on a future without one is undefined,
        // hence the check; joining here also ends the task's use of pair before pair is destroyed.
        if (reset.valid()) reset.get();
    }
    // Seen first by a look for the next bytes, it is still raised by the read.
    TcpPair looked;
    looked.resetByPeer();
    // A pending socket error is handed out once and then cleared. If this look took it, the read
    // below would no longer see a reset.
    EXPECT_TRUE(looked.ours->bytesArriveSoon());
    EXPECT_THROW(looked.ours->connGetLine(), ConnectionResetError);
}

TEST(ByteConnections, OpensTcpStreamsByAddressAndByName) {
    testsupport::PipelineServer server;
    // The first host is used as a dotted address, the second goes through name lookup.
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
    // The placeholder stays bound for the whole test, so no other program can take the port and
    // start listening on it.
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
    // Close-on-exec is a flag of the descriptor, not of the open file, so it is read with F_GETFD.
    EXPECT_TRUE(fcntl(s.get(), F_GETFD) & FD_CLOEXEC);
}

// ---- TLS --------------------------------------------------------------------

class TlsConnections : public ::testing::Test {
protected:
    // The authority must be declared first: the identities and the trust setting below are
    // initialised from it in this order. otherNameId comes from the same authority, so only its
    // name can get it refused for localhost.
    testsupport::TestCertificateAuthority ca;
    testsupport::TlsIdentity localhostId = ca.issue({"localhost"}, {"127.0.0.1"});
    testsupport::TlsIdentity otherNameId = ca.issue({"elsewhere.test"});
    testsupport::ScopedEnv trust{"SSL_CERT_FILE", ca.certFile()};

    // Sends one request and reads just the status line; the headers and body stay unread on the
    // connection for the caller.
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
    // The four bytes are the empty line that ends the headers and the two-byte body /x, matching
    // the Content-Length of 2. The read of zero bytes before it takes nothing.
    EXPECT_EQ(byName->connGetBlock(4), "\r\n/x");
    EXPECT_THROW(byName->connGetContents(), IoError);
    auto byAddress = openTLSConnection("127.0.0.1", server.port());
    EXPECT_EQ(firstLine(*byAddress), "HTTP/1.1 200 OK\r\n");
}

TEST_F(TlsConnections, IdleTlsConnectionIsGivenUpOnlyWhenTheServerClosed) {
    testsupport::PipelineServer server([](const testsupport::ReceivedRequest& r) {
        return testsupport::ServerReply{testsupport::httpAnswer(r.path), r.path == "/last"};
    }, &localhostId);
    auto conn = openTLSConnection("localhost", server.port());
    pollfd tickets{conn->socketFd(), POLLIN, 0};
    ::poll(&tickets, 1, 1000);  // whatever the server sends after its handshake has come
    EXPECT_FALSE(conn->unusableWhileIdle()) << "the server's session tickets are TLS's own business";
    // Reads the answer through to the end of its body. Unread bytes left behind would make the
    // idle check that follows report the connection as unusable.
    auto exchange = [&](const std::string& path) {
        conn->connPutStr("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        conn->connFlush();
        auto answer = switchResponse(*conn, readResponseHead(*conn), HttpRequest{"GET", {}, {}, {}});
        return std::get<HttpResponse>(answer).body;
    };
    EXPECT_EQ(exchange("/x"), "/x");
    EXPECT_FALSE(conn->unusableWhileIdle());
    EXPECT_EQ(exchange("/last"), "/last");
    // The check never waits, so the test first waits up to ten seconds for the server's close to
    // reach the socket.
    pollfd p{conn->socketFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the close alert arrives";
    EXPECT_TRUE(conn->unusableWhileIdle());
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
    // The handshake failed before any request was sent, so the server has none on record.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsConnections, CertificateFromAnUntrustedAuthorityIsRefused) {
    // The name on this certificate is right and only its issuer is unknown, so the refusal must
    // come from the chain check.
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

TEST_F(TlsConnections, ConnectionsShareOneContextThatStillVerifiesEachPeer) {
    testsupport::TestCertificateAuthority stranger("Unknown CA");
    testsupport::TlsIdentity strangerId = stranger.issue({"localhost"});
    testsupport::PipelineServer trusted(nullptr, &localhostId);
    testsupport::PipelineServer untrusted(nullptr, &strangerId);
    testsupport::PipelineServer otherName(nullptr, &otherNameId);
    auto first = openTLSConnection("localhost", trusted.port());
    // The count covers the whole process, including contexts built by earlier tests, so it is
    // taken after the first connection and compared, not expected to be 1.
    const size_t built = tlsClientContextsBuilt();
    EXPECT_EQ(firstLine(*openTLSConnection("localhost", trusted.port())), "HTTP/1.1 200 OK\r\n");
    struct Refusal {
        const testsupport::PipelineServer* server;
        const char* why;
    };
    for (Refusal r : {Refusal{&untrusted, "unable to get local issuer certificate"}, Refusal{&otherName, "hostname mismatch"}}) {
        try {
            openTLSConnection("localhost", r.server->port());
            ADD_FAILURE() << "connected despite " << r.why;
        } catch (const IoError& e) {
            EXPECT_NE(std::string(e.what()).find(r.why), std::string::npos) << e.what();
        }
    }
    // The first connection was open while two others were refused through the same context, and it
    // must still work.
    EXPECT_EQ(firstLine(*first), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(firstLine(*openTLSConnection("127.0.0.1", trusted.port())), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(tlsClientContextsBuilt(), built) << "every connection after the first used its context";
}

TEST_F(TlsConnections, AnotherTrustFileIsHeededFromTheNextConnectionOn) {
    testsupport::TestCertificateAuthority other("Other CA");
    testsupport::TlsIdentity otherId = other.issue({"localhost"});
    testsupport::PipelineServer ours(nullptr, &localhostId);
    testsupport::PipelineServer theirs(nullptr, &otherId);
    // Only IoError counts as a refusal; another exception, such as a failed connect, escapes and
    // fails the test.
    auto connects = [](const testsupport::PipelineServer& server) {
        try {
            openTLSConnection("localhost", server.port());
            return true;
        } catch (const IoError&) {
            return false;
        }
    };
    EXPECT_TRUE(connects(ours));
    EXPECT_FALSE(connects(theirs));
    {
        // Trust is switched, not added to: while this is in scope, the server accepted before is
        // refused and the other accepted.
        testsupport::ScopedEnv trustOther{"SSL_CERT_FILE", other.certFile()};
        EXPECT_FALSE(connects(ours));
        EXPECT_TRUE(connects(theirs));
    }
    // The scope's end restored the first trust file, and the next connection must follow that
    // change as well.
    EXPECT_TRUE(connects(ours));
    EXPECT_FALSE(connects(theirs));
}

}  // namespace
}  // namespace brimvane
