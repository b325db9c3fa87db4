// The pipelined connection channel against the tests' own server on
// 127.0.0.1: connection reuse and replacement, re-sending after a refresh,
// failures instead of hangs, and the quiet-time rule on a test clock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/platform.h"
#include "support/pipeline_server.h"
#include "support/test_support.h"
#include "support/test_tls.h"
#include "transport/transport.h"

namespace brimvane {
namespace {

using namespace std::chrono_literals;
using testsupport::PipelineServer;
using testsupport::ReceivedRequest;
using testsupport::ServerReply;

// Bounds the waits of the tests, so a broken channel gives a failed check and not a hang. It lies
// well below the default `io` limit of 60 seconds: with default limits a stuck answer shows up as
// "no reply" before a read's own limit can fire.
constexpr auto kWait = 10s;

// Holds the server's answers (or its handshakes) until opened.
class Gate {
public:
    void open() {
        {
            // The flag is set under the mutex that pass() checks it under, so a thread about to
            // wait can't miss the notification. The gate stays open from then on, and later calls
            // of pass() return at once.
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The result of the wait is ignored: a gate that nobody opens lets its thread through
        // after kWait, so a test that stops early at an ASSERT doesn't leave a server thread
        // blocked for good.
        changed_.wait_for(lock, kWait, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Runs `pred` again and again on the calling thread, with 2 ms between tries. It is tried before
// the clock is looked at, so a condition that holds already succeeds even with a zero timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// `base` ends in a slash and `path` starts without one. The text must parse, because the result of
// parseAbsolute is dereferenced unchecked. The last argument is forProxy, which the channel
// requires.
ChannelRequest channelRequest(const std::string& base, const std::string& path) {
    auto [uri, request] = makeRequest("channel-test", std::nullopt, *Uri::parseAbsolute(base + path), std::nullopt, true);
    // The two flags left out keep their default false, so a request built here gets no OwnAnswer
    // unless the test sets `callerWaits` itself.
    return {uri, request, newResultCell<ChannelAnswer>(), RefType{}};
}

// The reply's body, or "failure: " + its text; "no reply" when none came in time.
std::string outcome(const ResultCellPtr<ChannelAnswer>& reply) {
    // Polls with a limit first, because wait() on a cell that is never filled could block the
    // test. Once the cell is filled, wait() returns the answer or throws the failure stored in it.
    if (!eventually([&] { return reply->isFilled(); })) return "no reply";
    try {
        return reply->wait().body;
    } catch (const std::exception& e) {
        return std::string("failure: ") + e.what();
    }
}

// Connections are numbered from 1. The order of server.requests() is kept, so comparing the result
// with paths() checks the order of arrival as well as the set of requests.
std::vector<std::string> targetsOn(const PipelineServer& server, int connection) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
        if (r.connection == connection) out.push_back(r.path);
    return out;
}

// The connection that carried the request for `path`, 0 when none did. A
// channel with a short idle time can let go of the connection it opened at
// its start before its first request is put, so that request may come on a
// later connection than the first.
int connectionOf(const PipelineServer& server, const std::string& path) {
    for (const auto& r : server.requests())
        if (r.path == path) return r.connection;
    return 0;
}

// Both ends are included: paths(3, 4) gives "/r3" and "/r4".
std::vector<std::string> paths(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("/r" + std::to_string(i));
    return out;
}

// The reply cells in the order of putting: replies[i] belongs to the i-th path, so "/r1" is at
// index 0.
struct Sent {
    std::vector<ResultCellPtr<ChannelAnswer>> replies;
};

// Returns as soon as everything is put, without waiting for any answer, which is what lets the
// requests be pipelined.
Sent putAll(ConnectionChannel& channel, const std::string& base, const std::vector<std::string>& ps) {
    Sent sent;
    for (const auto& p : ps) {
        // The leading slash is cut off because `base` already ends in one; the paths keep it so
        // that they compare equal to what the server reports.
        auto r = channelRequest(base, p.substr(1));
        // The cell is kept before the request is moved into put(), as `r` can't be relied on
        // afterwards.
        sent.replies.push_back(r.reply);
        channel.put(std::move(r));
    }
    return sent;
}

// 85 requests are five more than kRequestsPerConnection, so the split must be 80 and 5.
TEST(ConnectionChannel, EightyRequestsPerConnectionThenTheRestOnTheNext) {
    PipelineServer server;
    auto channel = openConnectionChannel(server.url());
    Sent sent = putAll(*channel, server.url(), paths(1, 85));
    for (int i = 0; i < 85; ++i) EXPECT_EQ(outcome(sent.replies[i]), "/r" + std::to_string(i + 1));
    EXPECT_EQ(targetsOn(server, 1), paths(1, 80));
    EXPECT_EQ(targetsOn(server, 2), paths(81, 85));
    EXPECT_EQ(server.connectionCount(), 2);
    // Polled, since the close can reach the server later than the last answer reaches its caller.
    // The count stays at one because the channel is still alive and its second connection is not
    // used up.
    EXPECT_TRUE(eventually([&] { return server.closedConnectionCount() == 1; }));  // the first one was closed
}

TEST(ConnectionChannel, OnlyAnExactConnectionCloseHeaderReplacesTheConnection) {
    struct Case {
        const char* header;
        bool replaced;
    };
    // The value is compared with its case: "close" makes the channel give up the connection, while
    // "Close" leaves it in use. The server acts to match, closing only in the first case.
    for (Case c : {Case{"Connection: close", true}, Case{"Connection: Close", false}}) {
        Gate firstAnswer;
        PipelineServer server([&](const ReceivedRequest& r) {
            // Holding /r1 keeps all the answers back until the four requests are on the first
            // connection. Otherwise /r3 and /r4 could be put on the second one straight away, and
            // the re-sending would go untested.
            if (r.connection == 1 && r.path == "/r1") firstAnswer.pass();
            if (r.connection == 1 && r.path == "/r2") return ServerReply{testsupport::httpAnswer(r.path, {c.header}), c.replaced};
            return ServerReply{testsupport::httpAnswer(r.path)};
        });
        auto channel = openConnectionChannel(server.url());
        Sent sent = putAll(*channel, server.url(), paths(1, 4));
        ASSERT_TRUE(server.waitForRequests(4));  // all four pipelined on the first connection
        firstAnswer.open();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(outcome(sent.replies[i]), "/r" + std::to_string(i + 1)) << c.header;
        if (c.replaced) {
            // /r1 and /r2 were answered on the first connection, so only the two behind them may
            // appear on the second.
            EXPECT_EQ(targetsOn(server, 2), paths(3, 4)) << "written again, in order";
        } else {
            EXPECT_EQ(server.connectionCount(), 1) << c.header;
        }
    }
}

TEST(ConnectionChannel, DropInTheThirdOfFiveAnswersFailsOnlyThatOne) {
    Gate firstAnswer;
    PipelineServer server([&](const ReceivedRequest& r) {
        if (r.connection == 1 && r.path == "/r1") firstAnswer.pass();
        if (r.connection == 1 && r.path == "/r3") {
            // The head promises the full 21 bytes of the body, but the last 5 are cut off and the
            // connection is closed. The reader gets 16 of 21, the numbers in the failure text
            // expected below.
            std::string whole = testsupport::httpAnswer("a body of some length");
            return ServerReply{whole.substr(0, whole.size() - 5), true};
        }
        return ServerReply{testsupport::httpAnswer(r.path)};
    });
    auto channel = openConnectionChannel(server.url());
    Sent sent = putAll(*channel, server.url(), paths(1, 5));
    ASSERT_TRUE(server.waitForRequests(5));
    firstAnswer.open();
    EXPECT_EQ(outcome(sent.replies[0]), "/r1");
    EXPECT_EQ(outcome(sent.replies[1]), "/r2");
    EXPECT_EQ(outcome(sent.replies[2]), "failure: ErrorMisc \"body ended after 16 of 21 bytes\"");
    EXPECT_EQ(outcome(sent.replies[3]), "/r4");
    EXPECT_EQ(outcome(sent.replies[4]), "/r5");
    // /r3 is missing here: its answer had begun, so it fails and is not sent again. Only the
    // requests whose answers had not begun are written to the new connection.
    EXPECT_EQ(targetsOn(server, 2), paths(4, 5));
}

TEST(ConnectionChannel, ChunkedAndToTheEndBodies) {
    PipelineServer server([](const ReceivedRequest& r) {
        if (r.path == "/chunked")
            return ServerReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nchun\r\n3\r\nked\r\n0\r\n\r\n"};
        // With neither a length nor chunks, only the close marks the end of the body. Here the
        // close is a normal end and not a failure, unlike a close inside a body of known length.
        if (r.path == "/to-end") return ServerReply{"HTTP/1.1 200 OK\r\n\r\nuntil the end", true};
        return ServerReply{testsupport::httpAnswer(r.path)};
    });
    auto channel = openConnectionChannel(server.url());
    Sent sent = putAll(*channel, server.url(), {"/chunked", "/r2", "/to-end", "/r4"});
    EXPECT_EQ(outcome(sent.replies[0]), "chunked");
    EXPECT_EQ(outcome(sent.replies[1]), "/r2");
    EXPECT_EQ(outcome(sent.replies[2]), "until the end");
    EXPECT_EQ(outcome(sent.replies[3]), "/r4") << "a body read to the end finishes its connection";
    EXPECT_EQ(targetsOn(server, 2), std::vector<std::string>{"/r4"});
}

TEST(ConnectionChannel, AnswersCarryTheRequestUriHeadersAndStatus) {
    PipelineServer server([](const ReceivedRequest& r) {
        // The server sends "location" in lower case, and the answer is expected to list it as
        // "Location". The 302 must come back to the caller as it is, without being followed.
        return ServerReply{testsupport::httpAnswer("gone", {"location: /elsewhere", "Set-Cookie: a=1"}, 302)};
    });
    auto channel = openConnectionChannel(server.url());
    auto r = channelRequest(server.url(), "page.php?x=1");
    // put() takes its argument by value, so `r` is copied here and stays usable; both copies point
    // to the same reply cell.
    channel->put(r);
    ASSERT_EQ(outcome(r.reply), "gone");
    const ChannelAnswer& a = r.reply->wait();
    EXPECT_EQ(a.uri.text(), server.url() + "page.php?x=1");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.headers, (HeaderPairs{{"Content-Length", "4"}, {"Location", "/elsewhere"}, {"Set-Cookie", "a=1"}}));
    EXPECT_EQ(a.response.code, 302);
    // The request line carries the absolute URL and not just the path, the form used towards a
    // proxy.
    EXPECT_EQ(server.requests().at(0).requestLine, "GET " + server.url() + "page.php?x=1 HTTP/1.1");
}

// A port where nothing listens yet: bound, not listening, so connecting is refused.
struct SilentPort {
    // Holding the bound socket reserves the port for the whole test, so no other program can start
    // to listen on it in between.
    Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    SilentPort() {
        // The port stays zero, which makes the kernel choose a free one; getsockname then reads it
        // back into the same structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST(ConnectionChannel, UnreachableTargetFailsTheRequestsAndTheNextOneTriesAgain) {
    SilentPort target;
    auto channel = openConnectionChannel(target.url());
    Sent sent = putAll(*channel, target.url(), {"/a", "/b"});
    // rfind with position 0 only tests whether the text starts with the prefix. The rest of the
    // message is left open because it comes from the system's connect error.
    EXPECT_EQ(outcome(sent.replies[0]).rfind("failure: ", 0), 0u);
    EXPECT_EQ(outcome(sent.replies[1]).rfind("failure: ", 0), 0u);

    // Now something listens: the next request opens a connection and is answered.
    ASSERT_EQ(::listen(target.socket.get(), 4), 0);
    auto r = channelRequest(target.url(), "c");
    channel->put(r);
    // The test plays the server by hand here. The poll limits the wait to ten seconds, as accept()
    // alone would block for good if the channel did not try to connect again.
    pollfd p{target.socket.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    Socket accepted(::accept(target.socket.get(), nullptr, nullptr));
    PlainStream server(std::move(accepted));
    // Only the request line is read; the remaining header lines are left unread, which doesn't
    // keep the answer from being sent.
    EXPECT_EQ(server.connGetLine(), "GET " + target.url() + "c HTTP/1.1\r\n");
    server.connPutStr(testsupport::httpAnswer("late but fine"));
    server.connFlush();
    EXPECT_EQ(outcome(r.reply), "late but fine");
}

TEST(ConnectionChannel, BadTargetTextFailsInsteadOfHanging) {
    auto channel = openConnectionChannel("not a url");
    // The request itself has a well-formed URL, so the failure can only come from the channel's
    // target, which is what the channel connects to.
    auto r = channelRequest("http://127.0.0.1:9/", "x");
    channel->put(r);
    EXPECT_EQ(outcome(r.reply).rfind("failure: openTCPConnection", 0), 0u);
}

// Short limits, so that tests see them expire.
ChannelTimeLimits shortLimits() { return {std::chrono::milliseconds(300), std::chrono::seconds(5)}; }

// The order of the members matters: `identity` is issued by `ca`, and `trust` points the TLS
// library at its certificate file. They are destroyed in reverse, so the environment is restored
// before the authority goes. Create this before opening a channel that has to trust the server.
struct TlsTestIdentity {
    testsupport::TestCertificateAuthority ca;
    testsupport::TlsIdentity identity = ca.issue({"localhost"});
    testsupport::ScopedEnv trust{"SSL_CERT_FILE", ca.certFile()};
};

TEST(ConnectionChannel, StuckAnswerFailsInTimeAndTheRestGoOnANewConnection) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        TlsTestIdentity id;
        // Declared before the server, whose handler refers to it, so that it is destroyed after
        // the server.
        Gate stuck;  // accepted requests that are never answered in time
        PipelineServer server([&](const ReceivedRequest& r) {
            // /r6 is held on the second connection for a reason: its answer would otherwise follow
            // the cut-off one of /r5, and its first 10 bytes would be taken as the missing end of
            // that body. Held back, /r5 runs into the read limit as intended.
            if ((r.connection == 1 && r.path == "/r2") || (r.connection == 2 && r.path == "/r6")) stuck.pass();
            if (r.connection == 2 && r.path == "/r5") {
                std::string whole = testsupport::httpAnswer("a body that stops half-way");
                return ServerReply{whole.substr(0, whole.size() - 10)};  // the connection stays open
            }
            return ServerReply{testsupport::httpAnswer(r.path)};
        }, tls ? &id.identity : nullptr);
        auto channel = openConnectionChannel(server.url(), shortLimits());

        Sent first = putAll(*channel, server.url(), paths(1, 4));
        EXPECT_EQ(outcome(first.replies[0]), "/r1");
        std::string failed = outcome(first.replies[1]);
        EXPECT_NE(failed.find("timed out"), std::string::npos) << failed;
        EXPECT_EQ(outcome(first.replies[2]), "/r3") << "written again to the new connection";
        EXPECT_EQ(outcome(first.replies[3]), "/r4");
        EXPECT_EQ(targetsOn(server, 2), paths(3, 4));

        // These start on the second connection, still open after /r4. /r5 fails there after 300 ms
        // of silence in its body, and /r6 is answered on the third.
        Sent second = putAll(*channel, server.url(), paths(5, 6));
        failed = outcome(second.replies[0]);
        EXPECT_NE(failed.find("timed out"), std::string::npos) << "stopped in the middle of its body: " << failed;
        EXPECT_EQ(outcome(second.replies[1]), "/r6");
        EXPECT_EQ(targetsOn(server, 3), paths(6, 6));
        // Lets the handlers still waiting on the gate finish now, so that the server's shutdown
        // doesn't have to sit out kWait.
        stuck.open();
    }
}

TEST(ConnectionChannel, WriteTheServerNeverTakesFailsInTime) {
    SilentPort target;  // listens, never accepts: the kernel takes the first bytes, then nothing
    // With a backlog the kernel completes the connection by itself, so connecting succeeds and the
    // time limit that fires is the one of the write.
    ASSERT_EQ(::listen(target.socket.get(), 4), 0);
    auto channel = openConnectionChannel(target.url(), shortLimits());
    auto [uri, request] = makeRequest("channel-test", std::nullopt, *Uri::parseAbsolute(target.url() + "post"),
                                      Params{{"big", std::string(64 << 20, 'x')}}, true);
    ChannelRequest big{uri, request, newResultCell<ChannelAnswer>(), RefType{}};
    channel->put(big);
    std::string failed = outcome(big.reply);
    EXPECT_NE(failed.find("timed out"), std::string::npos) << failed;
}

// The server closes keep-alive connections that stay quiet for a moment; each
// request comes after that: none of them may fail for it, and the closed
// connections are released (not left half-closed).
TEST(ConnectionChannel, ServerClosingIdleConnectionsCostsNoRequest) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        TlsTestIdentity id;
        PipelineServer server(nullptr, tls ? &id.identity : nullptr);
        // The server's 100 ms is far shorter than the channel's own idle time of ten minutes, so
        // the closing seen here starts at the server.
        server.closeIdleConnectionsAfter(std::chrono::milliseconds(100));
        auto channel = openConnectionChannel(server.url());
        for (int i = 1; i <= 4; ++i) {
            auto r = channelRequest(server.url(), "r" + std::to_string(i));
            channel->put(r);
            EXPECT_EQ(outcome(r.reply), "/r" + std::to_string(i));
            // Waiting for the i-th close before going on makes sure that the next request meets a
            // connection that is already closed, and not one about to be.
            EXPECT_TRUE(eventually([&] { return server.closedConnectionCount() >= i; })) << "closed by the server";
            EXPECT_TRUE(eventually([&] { return testsupport::openTcpSocketsTowards(server.port()) == 0; }))
                << "our end released";
        }
        // One request per round: a request written to a dead connection and then re-sent could
        // raise this count above four.
        EXPECT_EQ(server.requests().size(), 4u) << "nothing sent twice";
    }
}

int threadsOfThisProcess() {
    int count = 0;
    // Linux keeps one entry per thread in this directory, so counting the entries counts the
    // threads, those of the test server included.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Limits with a short idle time, so that tests see the channel let go.
ChannelTimeLimits shortIdle() {
    ChannelTimeLimits limits;
    // Only `idle` is shortened. `io` stays at 60 seconds, so a slow answer in these tests can't
    // fail by its read limit.
    limits.idle = 50ms;
    return limits;
}

// Sent nothing for the idle time, the channel ends its threads and closes its
// connection; the next request starts them again on a new connection. (The
// process's idle watch may outlive an earlier test's connections a moment:
// "no thread" is no more threads than before.)
TEST(ConnectionChannel, IdleChannelHoldsNoThreadNorSocketAndItsNextRequestOpensANewConnection) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        TlsTestIdentity id;
        PipelineServer server(nullptr, tls ? &id.identity : nullptr);
        const int before = threadsOfThisProcess();
        auto channel = openConnectionChannel(server.url(), shortIdle());
        auto released = [&] {
            return threadsOfThisProcess() <= before && testsupport::openTcpSocketsTowards(server.port()) == 0;
        };
        int last = 0;
        for (int i = 1; i <= 3; ++i) {
            Sent sent = putAll(*channel, server.url(), paths(i, i));
            EXPECT_EQ(outcome(sent.replies[0]), "/r" + std::to_string(i));
            int on = connectionOf(server, "/r" + std::to_string(i));
            EXPECT_GT(on, last) << "each on a new connection";
            EXPECT_EQ(targetsOn(server, on), paths(i, i));
            last = on;
            EXPECT_TRUE(eventually(released)) << "threads " << threadsOfThisProcess() << " of " << before;
        }
        EXPECT_EQ(server.requests().size(), 3u) << "nothing sent twice";
    }
}

// An answer still outstanding keeps the connection and its threads, however
// long it takes; the requests behind it stay on the same connection, in order.
TEST(ConnectionChannel, IdleReleaseNeverCutsARequestInFlight) {
    Gate heldAnswer;
    PipelineServer server([&](const ReceivedRequest& r) {
        if (r.path == "/r1") heldAnswer.pass();
        return ServerReply{testsupport::httpAnswer(r.path)};
    });
    const int before = threadsOfThisProcess();
    auto channel = openConnectionChannel(server.url(), shortIdle());
    Sent first = putAll(*channel, server.url(), paths(1, 1));
    ASSERT_TRUE(server.waitForRequests(1));
    std::this_thread::sleep_for(10 * shortIdle().idle);  // many idle times pass with /r1 outstanding
    Sent second = putAll(*channel, server.url(), paths(2, 3));
    ASSERT_TRUE(server.waitForRequests(3));
    std::this_thread::sleep_for(10 * shortIdle().idle);
    heldAnswer.open();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome(second.replies[i]), "/r" + std::to_string(i + 2));
    EXPECT_EQ(outcome(first.replies[0]), "/r1");
    EXPECT_EQ(targetsOn(server, connectionOf(server, "/r1")), paths(1, 3));
    EXPECT_EQ(server.requests().size(), 3u) << "all three on that one connection";
    EXPECT_TRUE(eventually([&] {
        return threadsOfThisProcess() <= before && testsupport::openTcpSocketsTowards(server.port()) == 0;
    })) << "released once every answer is in";
}

// A POST whose body is too large for its caller to write.
ChannelRequest largePost(const std::string& base, const std::string& path) {
    auto [uri, request] = makeRequest("channel-test", std::nullopt, *Uri::parseAbsolute(base + path),
                                      Params{{"big", std::string(100 << 10, 'x')}}, true);
    return {uri, request, newResultCell<ChannelAnswer>(), RefType{}};
}

// A small request put on a quiet open channel is on the wire when put
// returns; a large POST waits for the dispatcher; both keep the connection.
TEST(ConnectionChannel, CallerWritesASmallRequestOnAQuietOpenChannelItself) {
    PipelineServer server;
    auto channel = openConnectionChannel(server.url());
    // The first connection opens in the background, so a request put now may be left to the
    // dispatcher. Waiting for its answer gives the open and quiet connection that the next step
    // needs.
    Sent first = putAll(*channel, server.url(), paths(1, 1));
    ASSERT_EQ(outcome(first.replies[0]), "/r1");

    auto small = channelRequest(server.url(), "r2");
    EXPECT_TRUE(channel->put(small).writtenByCaller) << "written by its caller";
    EXPECT_EQ(outcome(small.reply), "/r2");
    auto large = largePost(server.url(), "r3");
    EXPECT_FALSE(channel->put(large).writtenByCaller) << "left to the dispatcher";
    EXPECT_EQ(outcome(large.reply), "/r3");
    auto after = channelRequest(server.url(), "r4");
    EXPECT_TRUE(channel->put(after).writtenByCaller);
    EXPECT_EQ(outcome(after.reply), "/r4");

    EXPECT_EQ(targetsOn(server, 1), paths(1, 4));
    // The third request received is /r3; comparing the sizes shows that the large body arrived
    // whole. `large` is still intact because put() was given a copy.
    EXPECT_EQ(server.requests().at(2).body.size(), large.request.body.size());
}

// Puts waited-for requests until one is given its own answer, and reads it:
// afterwards the channel's connection is open with nothing due.
void settleQuiet(ConnectionChannel& channel, const std::string& base) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto r = channelRequest(base, "quiet");
        r.callerWaits = true;
        PutOutcome put = channel.put(r);
        // While `put` holds the turn nobody else reads, so going on to outcome() without this read
        // would end in "no reply".
        if (put.ownAnswer) put.ownAnswer->read(std::chrono::steady_clock::now() + kWait);
        ASSERT_EQ(outcome(r.reply), "/quiet");
        if (put.ownAnswer) return;
        std::this_thread::sleep_for(2ms);
    }
    FAIL() << "the channel never became quiet";
}

ChannelRequest waitedFor(const std::string& base, const std::string& path) {
    auto r = channelRequest(base, path);
    // Whoever puts this must read the OwnAnswer it may get, or drop it; keeping it unused blocks
    // the reading on that connection.
    r.callerWaits = true;
    return r;
}

// A caller that waits at once reads its own answer on its own thread; what is
// put behind it goes to the channel's reader, and so does a turn given up.
TEST(ConnectionChannel, CallerThatWaitsReadsItsOwnAnswerAndTheReaderTheRest) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        TlsTestIdentity id;
        PipelineServer server(nullptr, tls ? &id.identity : nullptr);
        auto channel = openConnectionChannel(server.url());
        settleQuiet(*channel, server.url());

        auto own = waitedFor(server.url(), "r1");
        std::atomic<bool> filledHere{false};
        const auto caller = std::this_thread::get_id();
        // The hook runs on the thread that fills the cell, so comparing thread ids shows who read
        // the answer. It is set before put(), when the cell can't be filled yet.
        own.reply->whenFilled([&](auto&) { filledHere = std::this_thread::get_id() == caller; });
        PutOutcome put = channel->put(own);
        ASSERT_TRUE(put.ownAnswer);
        // Both are put while the caller still holds the turn, so their answers wait until read()
        // has finished and passed the reading on.
        Sent behind = putAll(*channel, server.url(), paths(2, 3));
        put.ownAnswer->read(std::chrono::steady_clock::now() + kWait);
        EXPECT_TRUE(own.reply->isFilled());
        EXPECT_TRUE(filledHere) << "read on the caller's thread";
        EXPECT_EQ(outcome(own.reply), "/r1");
        EXPECT_EQ(outcome(behind.replies[0]), "/r2");
        EXPECT_EQ(outcome(behind.replies[1]), "/r3");

        // The reader may still be busy with the end of /r3; the next step needs a connection with
        // nothing due, or no turn would be handed out.
        settleQuiet(*channel, server.url());
        auto dropped = waitedFor(server.url(), "r4");
        // The PutOutcome is a temporary, so the last reference to the turn goes at the end of this
        // statement and ~OwnAnswer hands the reading to the reader thread.
        EXPECT_TRUE(channel->put(dropped).ownAnswer);  // and given up at once
        EXPECT_EQ(outcome(dropped.reply), "/r4") << "read by the reader";
        auto last = waitedFor(server.url(), "r5");
        PutOutcome lastPut = channel->put(last);
        // No settling before this one: the reader may or may not be done with /r4, so a turn is
        // possible but not certain. The answer has to arrive either way.
        if (lastPut.ownAnswer) lastPut.ownAnswer->read(std::chrono::steady_clock::now() + kWait);
        EXPECT_EQ(outcome(last.reply), "/r5");
        EXPECT_EQ(server.connectionCount(), 1) << "all on one connection";
    }
}

// A caller whose own answer was read reads on the next one when its bytes
// are there already, and leaves one that comes later to the reader without
// waiting for it.
TEST(ConnectionChannel, ACallerReadsOnANextAnswerThatIsThereAndLeavesALateOneToTheReader) {
    PipelineServer server([](const ReceivedRequest& r) {
        // Both answers leave in one piece, so the bytes of the second are there when the caller
        // has finished the first. The handler still runs for /joined and then adds nothing.
        if (r.path == "/own-joined") return ServerReply{testsupport::httpAnswer("/own-joined") + testsupport::httpAnswer("/joined")};
        if (r.path == "/joined") return ServerReply{""};  // sent with the one before
        // One second is long compared with the few steps between the end of read() and the
        // isFilled() check, which must find this answer still missing.
        if (r.path == "/late") std::this_thread::sleep_for(1s);
        return ServerReply{testsupport::httpAnswer(r.path)};
    });
    auto channel = openConnectionChannel(server.url());
    settleQuiet(*channel, server.url());
    const auto caller = std::this_thread::get_id();
    for (std::string next : {"joined", "late"}) {
        SCOPED_TRACE(next);
        auto own = waitedFor(server.url(), "own-" + next);
        PutOutcome put = channel->put(own);
        ASSERT_TRUE(put.ownAnswer);
        auto behind = channelRequest(server.url(), next);
        std::atomic<bool> readHere{false};
        behind.reply->whenFilled([&](auto&) { readHere = std::this_thread::get_id() == caller; });
        // Put before read() is called, so a second answer is already due when the caller's own one
        // is done.
        channel->put(behind);
        put.ownAnswer->read(std::chrono::steady_clock::now() + kWait);
        EXPECT_EQ(outcome(own.reply), "/own-" + next);
        // Checked right after read() and before any waiting: filled for "joined", because the
        // caller read on, and empty for "late", because read() returned without waiting for it.
        EXPECT_EQ(behind.reply->isFilled(), next == "joined");
        EXPECT_EQ(outcome(behind.reply), "/" + next);
        EXPECT_EQ(readHere.load(), next == "joined");
    }
    EXPECT_EQ(server.connectionCount(), 1);
}

// A request put with moreFollows, written by its caller, waits in the stream
// for the next request or flushHeld: the two go out in one write.
TEST(ConnectionChannel, ARequestWithMoreFollowingGoesOutWithTheNextOne) {
    PipelineServer server;
    auto channel = openConnectionChannel(server.url());
    settleQuiet(*channel, server.url());
    // settleQuiet has sent an unknown number of requests, so the test counts from here.
    const size_t before = server.requests().size();

    auto first = channelRequest(server.url(), "r1");
    first.moreFollows = true;
    PutOutcome put = channel->put(first);
    ASSERT_TRUE(put.writtenByCaller);
    EXPECT_TRUE(put.heldBack);
    // Waits 100 ms for a request that must not come. This has to precede the next put, which would
    // send the held one along.
    EXPECT_FALSE(server.waitForRequests(before + 1, 100ms)) << "held back";
    Sent second = putAll(*channel, server.url(), paths(2, 2));
    EXPECT_EQ(outcome(first.reply), "/r1");
    EXPECT_EQ(outcome(second.replies[0]), "/r2");

    auto alone = channelRequest(server.url(), "r3");
    alone.moreFollows = true;
    EXPECT_TRUE(channel->put(alone).heldBack);
    // No further request is put here, so this call is what sends /r3.
    channel->flushHeld();
    EXPECT_EQ(outcome(alone.reply), "/r3") << "sent by flushHeld";
    channel->flushHeld();  // nothing held: nothing sent
    // All requests so far went over connection 1, the quiet ones included, so the total is
    // `before` plus /r1, /r2 and /r3. A second sending by the extra flushHeld() would show up
    // here.
    EXPECT_EQ(targetsOn(server, 1).size(), before + 3);
}

// An own answer that does not come by the caller's deadline fails then,
// although each read's own limit is far longer; the next request goes out on
// a new connection.
TEST(ConnectionChannel, OwnAnswerThatDoesNotComeFailsAtItsDeadline) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        TlsTestIdentity id;
        Gate stuck;
        PipelineServer server([&](const ReceivedRequest& r) {
            if (r.path == "/stuck") stuck.pass();
            return ServerReply{testsupport::httpAnswer(r.path)};
        }, tls ? &id.identity : nullptr);
        auto channel = openConnectionChannel(server.url());
        settleQuiet(*channel, server.url());

        auto own = waitedFor(server.url(), "stuck");
        PutOutcome put = channel->put(own);
        ASSERT_TRUE(put.ownAnswer);
        auto started = std::chrono::steady_clock::now();
        // 300 ms against the default read limit of 60 seconds: only the deadline given here can
        // end the read this early.
        put.ownAnswer->read(started + 300ms);
        // The bound is loose on purpose, so a slow machine passes, yet a read that ran to its 60
        // seconds would not.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kWait);
        std::string failed = outcome(own.reply);
        EXPECT_NE(failed.find("timed out"), std::string::npos) << failed;

        Sent next = putAll(*channel, server.url(), paths(1, 1));
        EXPECT_EQ(outcome(next.replies[0]), "/r1");
        // The first connection still owes the answer to /stuck, and one coming late would be taken
        // for that of the next request, so the connection can't be used again.
        EXPECT_EQ(targetsOn(server, 2), paths(1, 1)) << "on a new connection";
        stuck.open();
    }
}

// Several threads put at once, small GETs with large POSTs among them, across
// the 80-request boundary: the server gets every request once, each thread's
// in the order it put them.
TEST(ConnectionChannel, RequestsPutFromSeveralThreadsArriveInEachThreadsOrder) {
    // Four threads with 30 requests each make 120, which fill one connection with 80 and put 40 on
    // a second.
    constexpr int kThreads = 4, kEach = 30;
    PipelineServer server;
    auto channel = openConnectionChannel(server.url());
    std::vector<std::vector<ResultCellPtr<ChannelAnswer>>> replies(kThreads);
    std::vector<int> largeWrittenByCaller(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string path = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Picks i = 5, 11, 17, 23 and 29, so five large requests per thread, spread among
                // the small ones.
                bool large = i % 6 == 5;
                auto r = large ? largePost(server.url(), path) : channelRequest(server.url(), path);
                // The outer vectors have their full size before the threads start, and a thread
                // touches only its own index, so no lock is needed. The main thread reads them
                // after the joins.
                replies[t].push_back(r.reply);
                // The order of the two conditions matters: put() has to come first, since with
                // `large` in front the small requests would not be put at all.
                if (channel->put(std::move(r)).writtenByCaller && large) ++largeWrittenByCaller[t];
            }
        });
    for (auto& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(largeWrittenByCaller[t], 0);
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(outcome(replies[t][i]), "/t" + std::to_string(t) + "-" + std::to_string(i));
    }
    auto received = server.requests();
    // Requests on the two connections can overlap in time. Sorting by connection, then by position
    // on it, restores the order in which the channel wrote them.
    std::sort(received.begin(), received.end(), [](const ReceivedRequest& a, const ReceivedRequest& b) {
        return std::pair(a.connection, a.indexOnConnection) < std::pair(b.connection, b.indexOnConnection);
    });
    ASSERT_EQ(received.size(), size_t{kThreads * kEach}) << "nothing lost, nothing sent twice";
    std::vector<int> next(kThreads, 0);
    for (const auto& r : received) {
        // A path looks like "/t3-12", so the thread number is the one digit at index 2. This works
        // for up to ten threads.
        int t = r.path[2] - '0';
        // `next[t]` counts the requests seen from thread t; the i-th one found must carry the
        // number i, so a gap, a repeat or a swap fails here.
        EXPECT_EQ(r.path, "/t" + std::to_string(t) + "-" + std::to_string(next[t]++)) << "in the thread's order";
    }
    EXPECT_EQ(server.connectionCount(), 2);
}

// Requests written by their callers count as traffic: the connection stays
// while they flow, however long, and is released once they stop.
TEST(ConnectionChannel, RequestsWrittenByTheirCallersKeepTheChannelUntilItIsQuiet) {
    ChannelTimeLimits limits;
    limits.idle = 400ms;
    PipelineServer server;
    const int before = threadsOfThisProcess();
    auto channel = openConnectionChannel(server.url(), limits);
    Sent first = putAll(*channel, server.url(), paths(1, 1));
    ASSERT_EQ(outcome(first.replies[0]), "/r1");
    for (int i = 2; i <= 21; ++i) {  // twenty requests, paced over more than twice the idle time
        // 50 ms per round, so twenty rounds take at least a second against an idle time of 400 ms.
        // A single pause is an eighth of that time, which leaves room for a slow machine.
        std::this_thread::sleep_for(limits.idle / 8);
        auto r = channelRequest(server.url(), "r" + std::to_string(i));
        // Being written by their callers, these requests don't pass through the dispatcher. If
        // only its own writes counted as traffic, the connection would be released in the middle
        // of this loop.
        EXPECT_TRUE(channel->put(r).writtenByCaller) << i;
        EXPECT_EQ(outcome(r.reply), "/r" + std::to_string(i));
    }
    EXPECT_EQ(targetsOn(server, 1), paths(1, 21));
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_TRUE(eventually([&] {
        return threadsOfThisProcess() <= before && testsupport::openTcpSocketsTowards(server.port()) == 0;
    })) << "released once quiet";
}

// Installs a settable test clock for the platform's nowUtc.
class TestClock {
public:
    TestClock() {
        // The clock is set for the whole process, so only one TestClock may exist at a time. The
        // function uses this object and can be called from the channel's threads, hence the mutex
        // around `now_`.
        brimvane::setClockForTesting([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return now_;
        });
    }
    // Takes the function out again before the object it refers to is gone. Declare the clock ahead
    // of the channel, so that the channel is destroyed first.
    ~TestClock() { brimvane::setClockForTesting(nullptr); }
    // `picos` is the fraction of the second in picoseconds and lets a test step just past a whole
    // second.
    void set(int64_t seconds, int64_t picos = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = {seconds, picos};
    }

private:
    std::mutex mutex_;
    UtcTime now_{1'700'000'000, 0};
};

TEST(ConnectionChannel, MoreThanSixtyQuietSecondsOpensANewConnection) {
    const int64_t t0 = 1'700'000'000;
    TestClock clock;
    // Set before the channel opens, so the times it notes come from this clock. Only the
    // quiet-time rule follows it here; the waits of the tests run on the steady clock.
    clock.set(t0);
    Gate heldAnswer;
    PipelineServer server([&](const ReceivedRequest& r) {
        if (r.path == "/held") heldAnswer.pass();
        return ServerReply{testsupport::httpAnswer(r.path)};
    });
    auto channel = openConnectionChannel(server.url());
    auto send = [&](const std::string& path) {
        auto r = channelRequest(server.url(), path.substr(1));
        channel->put(r);
        return r.reply;
    };

    EXPECT_EQ(outcome(send("/r1")), "/r1");  // last activity: t0
    clock.set(t0 + 60);
    EXPECT_EQ(outcome(send("/r2")), "/r2");  // exactly 60 seconds: same connection; last activity t0 + 60
    EXPECT_EQ(server.connectionCount(), 1);

    // The last activity was at t0 + 60, so 60 seconds and one picosecond have passed: the smallest
    // step beyond the limit that the clock can show.
    clock.set(t0 + 120, 1);
    auto held = send("/held");  // a moment past 60 seconds: a second connection
    ASSERT_TRUE(server.waitForRequests(3));
    EXPECT_EQ(targetsOn(server, 2), std::vector<std::string>{"/held"});
    EXPECT_TRUE(eventually([&] { return server.closedConnectionCount() == 1; })) << "the quiet one is closed";

    // Replaced while its answer is outstanding: the answer still arrives, then it closes.
    clock.set(t0 + 200);
    EXPECT_EQ(outcome(send("/r4")), "/r4");
    EXPECT_EQ(targetsOn(server, 3), std::vector<std::string>{"/r4"});
    // Still one: the second connection was replaced but has to stay open until /held is answered.
    EXPECT_EQ(server.closedConnectionCount(), 1);
    heldAnswer.open();
    EXPECT_EQ(outcome(held), "/held");
    EXPECT_TRUE(eventually([&] { return server.closedConnectionCount() == 2; }));
}

TEST(ConnectionChannel, HttpsTargetIsSpokenToOverTlsAndWaitsForItsFirstConnection) {
    testsupport::TestCertificateAuthority ca;
    testsupport::TlsIdentity identity = ca.issue({"localhost"});
    testsupport::ScopedEnv trust("SSL_CERT_FILE", ca.certFile());
    Gate handshake;
    // The callback holds the TLS handshake, so the channel's first connection stays half open
    // until the test releases it.
    PipelineServer server(nullptr, &identity, [&](int) { handshake.pass(); });
    auto channel = openConnectionChannel(server.url());
    Sent sent = putAll(*channel, server.url(), paths(1, 3));
    // Gives a channel that wrote or failed too early the time to show it. That putAll() has
    // returned already shows that put() doesn't wait for the connection.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.replies[0]->isFilled()) << "the first connection is still opening";
    EXPECT_TRUE(server.requests().empty());
    handshake.open();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(sent.replies[i]), "/r" + std::to_string(i + 1));
    EXPECT_EQ(server.connectionCount(), 1);
    // Over TLS, too, the request line carries the absolute URL.
    EXPECT_EQ(server.requests().at(0).requestLine, "GET " + server.url() + "r1 HTTP/1.1");
}

}  // namespace
}  // namespace brimvane
