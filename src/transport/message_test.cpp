// Request building, answer framing and browser-side reading, over real
// socket pairs: the peer's bytes are written whole, then its end is closed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "core/console.h"
#include "transport/transport.h"

namespace brimvane {
namespace {

// A connected pair: the test writes the peer's bytes into `peer`.
struct StreamPair {
    Socket peer;
    std::unique_ptr<PlainStream> ours;

    // With `closePeer` the reader finds the end of the stream after the given bytes; without it,
    // reading past them would wait.
    explicit StreamPair(const std::string& peerBytes, bool closePeer = true) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = Socket(fds[0]);
        ours = std::make_unique<PlainStream>(Socket(fds[1]));
        // Sends everything in one call before anyone reads, so the text has to fit into the
        // socket's buffers. BigPeer is there for longer ones.
        EXPECT_EQ(::send(peer.get(), peerBytes.data(), peerBytes.size(), 0), static_cast<ssize_t>(peerBytes.size()));
        if (closePeer) peer.close();
    }
    std::string peerReceived() {
        ours->close();
        std::string all;
        char buf[4096];
        while (ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0)) {
            if (n < 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
};

// A proxied GET, so its method does not suppress the body of an answer. The URI is a fixed valid
// one, which is why the parse result is used without a test.
HttpRequest getRequest() { return makeRequest("ua", std::nullopt, *Uri::parseAbsolute("http://g.test/x"), std::nullopt, true).second; }

// The head is read while the arguments are evaluated, so the body reader starts right behind it on
// the same connection.
ReadResult<HttpResponse> readAnswer(ConnFunctionsBundle& conn, const HttpRequest& request = getRequest()) {
    return switchResponse(conn, readResponseHead(conn), request);
}

// Keeps the names alone, in order and with duplicates, for tests where the position of a header
// matters.
std::vector<std::string> names(const Headers& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.name);
    return out;
}

// ---- building requests ------------------------------------------------------

TEST(HttpRequestBuilding, FormPostCarriesEncodedBodyAndHeadersInOrder) {
    // The value holds a space and "&" so that both kinds of escaping show up in the body and in
    // its length.
    auto [uri, request] = makeRequest("agent/1", std::string("PHPSESSID=abc"), *Uri::parseAbsolute("http://g.test/login.php"),
                                      Params{{"x", "a b&c"}}, true);
    EXPECT_EQ(uri.text(), "http://g.test/login.php");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "x=a+b%26c");
    // In the proxied form Host comes last, behind the two form headers.
    EXPECT_EQ(names(request.headers),
              (std::vector<std::string>{"User-Agent", "Cookie", "Content-Length", "Content-Type", "Host"}));
    // Nine is the size of the encoded body; the plain value "a b&c" would give a smaller count.
    EXPECT_EQ(findHeader(request.headers, "Content-Length"), "9");
    EXPECT_EQ(findHeader(request.headers, "Content-Type"), "application/x-www-form-urlencoded");
    // The expected text stops at the empty line, because printRequest leaves the body out.
    EXPECT_EQ(printRequest(request),
              "POST http://g.test/login.php HTTP/1.1\r\nUser-Agent: agent/1\r\nCookie: PHPSESSID=abc\r\n"
              "Content-Length: 9\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: g.test\r\n\r\n");
}

TEST(HttpRequestBuilding, PrintedBytesOfGetRequests) {
    struct Case {
        const char* uri;
        std::optional<std::string> cookie;
        bool forProxy;
        const char* printed;
    };
    // The first case has no path and must be printed with "/". The last one is the direct form:
    // scheme and host leave the request line, Host moves to the front, and the port stays in it.
    const Case cases[] = {
        {"http://g.test", std::nullopt, true, "GET http://g.test/ HTTP/1.1\r\nUser-Agent: ua\r\nHost: g.test\r\n\r\n"},
        {"http://g.test:8080/a.php?b=1", std::nullopt, true,
         "GET http://g.test:8080/a.php?b=1 HTTP/1.1\r\nUser-Agent: ua\r\nHost: g.test:8080\r\n\r\n"},
        {"http://g.test/m.php", std::string("c=1"), true,
         "GET http://g.test/m.php HTTP/1.1\r\nUser-Agent: ua\r\nCookie: c=1\r\nHost: g.test\r\n\r\n"},
        {"http://g.test:81/p?q", std::nullopt, false, "GET /p?q HTTP/1.1\r\nHost: g.test:81\r\nUser-Agent: ua\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto [uri, request] = makeRequest("ua", c.cookie, *Uri::parseAbsolute(c.uri), std::nullopt, c.forProxy);
        // The returned URI is still the absolute one in the direct case, where the request's own
        // URI was cut.
        EXPECT_EQ(uri.text(), Uri::parseAbsolute(c.uri)->text());
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.body, "");
        EXPECT_EQ(printRequest(request), c.printed) << c.uri;
    }
}

TEST(HttpRequestBuilding, FormEncodingKeepsOnlyItsSafeCharacters) {
    // The first value passes unchanged. In the second "&", "=", "+", "%", the quote and the bytes
    // 01 and FF are escaped, and the space becomes "+". The third pair is empty and leaves just
    // "=".
    EXPECT_EQ(formEncode({{"a", "-._~:/?#[]@!$'()*,;"}, {"b", "&=+%\" \x01\xff"}, {"", ""}}),
              "a=-._~:/?#[]@!$'()*,;&b=%26%3D%2B%25%22+%01%FF&=");
    EXPECT_EQ(formEncode({}), "");
}

TEST(HttpHeaders, KnownNamesGetTheirFixedFormOthersKeepTheirs) {
    EXPECT_EQ(canonicalHeaderName("content-LENGTH"), "Content-Length");
    EXPECT_EQ(canonicalHeaderName("SET-COOKIE"), "Set-Cookie");
    EXPECT_EQ(canonicalHeaderName("location"), "Location");
    // A name outside the fixed table keeps the case it came with.
    EXPECT_EQ(canonicalHeaderName("x-Custom"), "x-Custom");
    EXPECT_EQ(headerPairs({{"A", "1"}, {"B", "2"}}), (HeaderPairs{{"A", "1"}, {"B", "2"}}));
}

TEST(MessageReadErrors, PrintedForms) {
    using K = MessageReadError::Kind;
    EXPECT_EQ((MessageReadError{K::ErrorReset, ""}).printed(), "ErrorReset");
    EXPECT_EQ((MessageReadError{K::ErrorClosed, ""}).printed(), "ErrorClosed");
    // The text is printed quoted, so the quotes inside it get a backslash.
    EXPECT_EQ((MessageReadError{K::ErrorParse, "a \"b\""}).printed(), "ErrorParse \"a \\\"b\\\"\"");
    EXPECT_EQ((MessageReadError{K::ErrorMisc, "x"}).printed(), "ErrorMisc \"x\"");
}

// ---- reading answers --------------------------------------------------------

TEST(HttpAnswerFraming, BodiesByTheirFraming) {
    struct Case {
        std::string name;
        std::string wire;
        int code;
        std::string body;
    };
    // Bytes behind a body show that reading stops in time: "EXTRA" must stay out of the five
    // counted bytes. The size "1a" is 26, one for each letter of the alphabet. In the folded case
    // the length header follows the continuation line and has to be recognised in lower case.
    const std::vector<Case> cases = {
        {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1a;name=value\r\n"
                    "abcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n", 200, "helloabcdefghijklmnopqrstuvwxyz"},
        {"chunked with odd spelling", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
        {"to the end", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, "all of it"},
        {"no body for 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\nnext", 304, ""},
        {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"informational skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 404, "no"},
        {"417 has a body", "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 1\r\n\r\nx", 417, "x"},
        {"head ends only at CRLF", "HTTP/1.1 200 OK\r\n\nContent-Length: 1\r\n\r\nz", 200, "z"},
        {"folded header", "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\ncontent-length: 2\r\n\r\nok", 200, "ok"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, set up before the read, so a warning from one case is not
        // seen in the next.
        brimvane::ConsoleCapture console;
        StreamPair pair(c.wire);
        auto answer = readAnswer(*pair.ours);
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(answer)) << c.name << ": " << std::get<MessageReadError>(answer).printed();
        EXPECT_EQ(std::get<HttpResponse>(answer).code, c.code) << c.name;
        EXPECT_EQ(std::get<HttpResponse>(answer).body, c.body) << c.name;
        // The 204 case has no length either, but it returns before the body reader and must not
        // warn.
        EXPECT_EQ(console.contains("WARNING! No content-length header!"), c.name == "to the end") << c.name;
    }
}

TEST(HttpAnswerFraming, BytesAfterAnAnswerStayForTheNextRead) {
    // The first answer announces 100 bytes that never come. If the reader believed it, it would
    // swallow the second answer as a body.
    StreamPair pair("HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
    auto first = readAnswer(*pair.ours);
    auto second = readAnswer(*pair.ours);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(second));
    EXPECT_EQ(std::get<HttpResponse>(first).body, "");
    const auto& answer = std::get<HttpResponse>(second);
    EXPECT_EQ(answer.reason, "OK");
    EXPECT_EQ(answer.body, "abc");
    // Compares the pairs in order, which also shows that the status line and the empty line are
    // not taken for headers.
    EXPECT_EQ(headerPairs(answer.headers), (HeaderPairs{{"Connection", "close"}, {"Content-Length", "3"}}));
}

TEST(HttpAnswerFraming, HeadRequestsGetNoBody) {
    // No body byte is sent. If the method were ignored, the read would fail with "body ended after
    // 0 of 10 bytes".
    StreamPair pair("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    HttpRequest head = getRequest();
    head.method = "HEAD";
    auto answer = readAnswer(*pair.ours, head);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(answer));
    EXPECT_EQ(std::get<HttpResponse>(answer).body, "");
}

TEST(HttpAnswerFraming, BrokenAnswersAreReadErrors) {
    struct Case {
        std::string wire;
        std::string printed;
    };
    // Where the stream ends decides the kind: inside a head or where a chunk size is due it is
    // ErrorClosed, inside counted bytes it is ErrorMisc with both counts. The twenty-digit length
    // and the seventeen "f" digits are too large for their integers and must fail as unreadable,
    // not wrap to a small size. Status 600 has a valid form and is refused only after the head was
    // parsed.
    const std::vector<Case> cases = {
        {"", "ErrorClosed"},
        {"HTTP/1.1 200 OK\r\nContent-Le", "ErrorClosed"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", "ErrorParse \"unrecognized content-length value 12x\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "ErrorParse \"unrecognized content-length value -1\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "ErrorParse \"unrecognized content-length value 99999999999999999999\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "ErrorMisc \"body ended after 5 of 10 bytes\""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "ErrorParse \"switchResponse Unknown Transfer-Encoding\""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "ErrorParse \"invalid chunk size line zz\""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
         "ErrorParse \"invalid chunk size line fffffffffffffffff\""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffff\r\nabc", "ErrorMisc \"chunk ended after 3 of 65535 bytes\""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "ErrorClosed"},
        {"garbage\r\n\r\n", "ErrorParse \"parseResponseHead Response status line parse failure: garbage\""},
        {"HTTP/1.1 2000 OK\r\n\r\n", "ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1 2000 OK\""},
        {"HTTP/1.1 600 Odd\r\n\r\n", "ErrorParse \"Invalid response: status code 600\""},
    };
    for (const auto& c : cases) {
        StreamPair pair(c.wire);
        auto answer = readAnswer(*pair.ours);
        ASSERT_TRUE(std::holds_alternative<MessageReadError>(answer)) << c.wire;
        EXPECT_EQ(std::get<MessageReadError>(answer).printed(), c.printed) << c.wire;
    }
}

TEST(HttpAnswerFraming, OverlongHeadsAreRefused) {
    // The value alone is ten bytes over the line limit, so the reader has to give up inside this
    // line.
    StreamPair longLine("HTTP/1.1 200 OK\r\nX: " + std::string(kMaxLineBytes + 10, 'a') + "\r\n\r\n");
    auto a = readAnswer(*longLine.ours);
    ASSERT_TRUE(std::holds_alternative<MessageReadError>(a));
    // Only the kind is compared, so the test does not depend on the wording or on the limit's
    // number.
    EXPECT_EQ(std::get<MessageReadError>(a).kind, MessageReadError::Kind::ErrorParse);

    std::string many = "HTTP/1.1 200 OK\r\n";
    // 261 header lines and the status line are more than the 256 lines a head may have.
    for (size_t i = 0; i < kMaxHeadLines + 5; ++i) many += "X: y\r\n";
    StreamPair manyLines(many + "\r\n");
    auto b = readAnswer(*manyLines.ours);
    ASSERT_TRUE(std::holds_alternative<MessageReadError>(b));
    EXPECT_EQ(std::get<MessageReadError>(b).kind, MessageReadError::Kind::ErrorParse);
}

TEST(ByteConnections, PlainStreamLinesAndBlocks) {
    StreamPair pair("HTTP/1.1 200 OK\r\nsecond\nabcdefghij");
    EXPECT_EQ(pair.ours->connGetLine(), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(pair.ours->connGetLine(), "second\n");
    // A block of zero bytes is empty and takes nothing from the stream, as the next block still
    // starts at "a".
    EXPECT_EQ(pair.ours->connGetBlock(0), "");
    EXPECT_EQ(pair.ours->connGetBlock(4), "abcd");
    // Asks for more than is left and gets the six remaining bytes without an exception; only the
    // line read after it throws. readCounted relies on this short result.
    EXPECT_EQ(pair.ours->connGetBlock(100), "efghij");
    EXPECT_THROW(pair.ours->connGetLine(), EndOfStreamError);
}

TEST(ByteConnections, ReadingToTheEndStopsPastItsLimit) {
    // The peer stays open, so a reader that waited for the end of the stream would hang here.
    StreamPair pair(std::string(200000, 'x'), false);
    std::string got = pair.ours->connGetContents(10);
    // The result must be longer than the limit, since readResponseBody recognises an oversized
    // body by just that.
    EXPECT_GT(got.size(), 10u);
    EXPECT_LT(got.size(), 200000u) << "stopped without waiting for the end of the stream";
}

// ---- the browser side -------------------------------------------------------

struct BrowserPair {
    Socket peer;
    std::unique_ptr<BrowserStream> browser;
    explicit BrowserPair(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = Socket(fds[0]);
        // The stream takes over this descriptor through its int constructor and closes it with its
        // socket.
        browser = std::make_unique<BrowserStream>(fds[1]);
        // Afterwards only the peer's sending half is shut, so the reader meets the end of the
        // bytes while the socket itself stays open.
        EXPECT_EQ(::send(peer.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::shutdown(peer.get(), SHUT_WR);
    }
};

TEST(BrowserRequests, RequestsAreReadWithTheirBodies) {
    struct Case {
        std::string wire;
        std::string method, uri, body;
        std::vector<std::string> headerNames;
    };
    // The first request has an empty line in front, which is skipped, and brackets that come back
    // escaped. In the login case "12x" counts as 12, so the body stops before "TAIL", and the
    // older version appears as a header ahead of Content-Length. The chunked case ends with a
    // trailer field, which must be listed behind the head's headers.
    const std::vector<Case> cases = {
        {"\r\nGET /game.php?x[1]=2 HTTP/1.1\r\nhost: localhost\r\n\r\n", "GET", "/game.php?x%5B1%5D=2", "", {"Host"}},
        {"get / HTTP/1.1\r\n\r\n", "get", "/", "", {}},
        {"POST /login.php HTTP/1.0\r\nContent-Length: 12x\r\n\r\nname=a&pw=bcTAIL", "POST", "/login.php", "name=a&pw=bc",
         {"X-HTTP-Version", "Content-Length"}},
        {"POST /c HTTP/1.1\r\nTransfer-Encoding:  CHUNKED \r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n", "POST", "/c", "ab",
         {"Transfer-Encoding", "X-T"}},
        {"GET http://localhost:18481/a HTTP/1.1\r\n\r\n", "GET", "http://localhost:18481/a", "", {}},
    };
    for (const auto& c : cases) {
        BrowserPair pair(c.wire);
        auto request = receiveHTTP(*pair.browser);
        ASSERT_TRUE(std::holds_alternative<HttpRequest>(request)) << c.wire << std::get<MessageReadError>(request).printed();
        const auto& r = std::get<HttpRequest>(request);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.uri.text(), c.uri);
        EXPECT_EQ(r.body, c.body);
        // Order counts here: the version header comes first and trailer fields come last.
        EXPECT_EQ(names(r.headers), c.headerNames) << c.wire;
    }
}

TEST(BrowserRequests, UnreadableRequestsAreReadErrors) {
    struct Case {
        std::string wire;
        std::string printed;
    };
    // In the first two cases the stream ends before any request line, so even an empty line alone
    // is just a close. "GET" has no target, and "%zz" is a target that the URI parser refuses.
    // "x1" has no leading digit, unlike the accepted "12x".
    const std::vector<Case> cases = {
        {"", "ErrorClosed"},
        {"\r\n\r\n", "ErrorClosed"},
        {"GET\r\n\r\n", "ErrorParse \"parseRequestHead Request command line parse failure: GET\""},
        {"GET %zz HTTP/1.1\r\n\r\n", "ErrorParse \"parseRequestHead Request command line parse failure: GET %zz HTTP/1.1\""},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
        {"POST / HTTP/1.1\r\nContent-Length: x1\r\n\r\n", "ErrorParse \"unrecognized Content-Length value x1\""},
    };
    for (const auto& c : cases) {
        BrowserPair pair(c.wire);
        auto request = receiveHTTP(*pair.browser);
        ASSERT_TRUE(std::holds_alternative<MessageReadError>(request)) << c.wire;
        EXPECT_EQ(std::get<MessageReadError>(request).printed(), c.printed);
    }
}

TEST(BrowserRequests, StreamEndingInsideTheHeadIsRaised) {
    // The request line is complete and the stream ends in the middle of a header, so the failure
    // is raised and not returned as ErrorClosed.
    BrowserPair pair("GET / HTTP/1.1\r\nHost: x");
    EXPECT_THROW(receiveHTTP(*pair.browser), EndOfStreamError);
}

// Bare carriage returns and NUL bytes in a head would let one header line
// carry another; both sides refuse them the same way.
TEST(HttpHeads, CarriageReturnOutsideTheLineEndOrNulIsRefusedOnBothSides) {
    using namespace std::string_literals;
    struct Case {
        std::string line;
        const char* refusal;  // nullptr: read as before
    };
    // In the second case one CR belongs to the line end and the other is left over. The NUL case
    // needs the string literal with its suffix, because a plain literal would be cut at the NUL. A
    // bare LF as line end and a tab inside a value are still accepted.
    const std::vector<Case> cases = {
        {"User-Agent: UA\rX-Injected: evil\r\n", "head line holds a carriage return"},
        {"Cookie: a=1\r\r\n", "head line holds a carriage return"},
        {"Cookie: a=1\0b\r\n"s, "head line holds a NUL byte"},
        {"X-Plain-Line-End: ok\n", nullptr},
        {"X-Tab: a\tb\r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The same line goes into a request and, below, into an answer, so that both readers are
        // held to one rule.
        BrowserPair browser("GET /main.php HTTP/1.1\r\n" + c.line + "\r\n");
        auto request = receiveHTTP(*browser.browser);
        StreamPair upstream("HTTP/1.1 200 OK\r\n" + c.line + "Content-Length: 2\r\n\r\nok");
        auto answer = readAnswer(*upstream.ours);
        if (!c.refusal) {
            EXPECT_TRUE(std::holds_alternative<HttpRequest>(request));
            EXPECT_TRUE(std::holds_alternative<HttpResponse>(answer));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<MessageReadError>(request));
        // The texts differ only in the name of the reader at their start.
        EXPECT_EQ(std::get<MessageReadError>(request).printed(), "ErrorParse \"receiveHTTP " + std::string(c.refusal) + "\"");
        ASSERT_TRUE(std::holds_alternative<MessageReadError>(answer));
        EXPECT_EQ(std::get<MessageReadError>(answer).printed(),
                  "ErrorParse \"parseResponseHead " + std::string(c.refusal) + "\"");
    }
    // The request line and a chunked body's trailer are head lines too.
    for (std::string wire : {std::string("GET /a\rb HTTP/1.1\r\n\r\n"), "GET /\0 HTTP/1.1\r\n\r\n"s,
                             std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\rB: c\r\n\r\n")}) {
        // The three inputs place the byte in the request line, in the target and in a trailer
        // line; the last one is found only after the body was read.
        BrowserPair browser(wire);
        auto request = receiveHTTP(*browser.browser);
        ASSERT_TRUE(std::holds_alternative<MessageReadError>(request)) << wire;
        EXPECT_EQ(std::get<MessageReadError>(request).kind, MessageReadError::Kind::ErrorParse) << wire;
    }
}

// Writes the bytes from a thread of its own (they exceed the socket buffers),
// then closes; the test reads meanwhile.
struct BigPeer {
    Socket peer;
    std::unique_ptr<BrowserStream> ours;
    std::thread writer;
    explicit BigPeer(std::string bytes) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = Socket(fds[0]);
        ours = std::make_unique<BrowserStream>(fds[1]);
        // The thread uses `this`, so the object has to stay where it is until the destructor has
        // joined it. The text moves into the lambda to spare a second large copy.
        writer = std::thread([this, bytes = std::move(bytes)] {
            size_t sent = 0;
            while (sent < bytes.size()) {
                // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes
                // writing to a closed reader return an error instead of ending the test process
                // with SIGPIPE.
                ssize_t n = ::send(peer.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::shutdown(peer.get(), SHUT_WR);
        });
    }
    // Closing has to come before the join: a writer blocked on full buffers would otherwise never
    // return, and the join would wait for ever.
    ~BigPeer() {
        closeStream(*ours);  // a writer still sending gets an error and ends
        writer.join();
    }
};

TEST(BodyLimits, AnnouncedLengthsOverTheLimitFailBeforeAnyBodyByteIsRead) {
    // Nothing of the body is ever sent: a read would end in "body ended after 0 of ...".
    BrowserPair browser("POST /login.php HTTP/1.1\r\nContent-Length: 10000000000\r\n\r\n");
    auto request = receiveHTTP(*browser.browser);
    ASSERT_TRUE(std::holds_alternative<MessageReadError>(request));
    // The limit is 64 times 2 to the 20th, which is 67108864; the announced length is far above
    // it.
    EXPECT_EQ(std::get<MessageReadError>(request).printed(), "ErrorMisc \"receiveHTTP body larger than 67108864 bytes\"");

    // Both framings announce one byte over the upstream limit of 268435456: hexadecimal 10000001
    // is 268435457.
    for (std::string framing : {std::string("Content-Length: 268435457\r\n\r\n"),
                                std::string("Transfer-Encoding: chunked\r\n\r\n10000001\r\n")}) {
        StreamPair upstream("HTTP/1.1 200 OK\r\n" + framing);
        auto answer = readAnswer(*upstream.ours);
        ASSERT_TRUE(std::holds_alternative<MessageReadError>(answer)) << framing;
        EXPECT_EQ(std::get<MessageReadError>(answer).printed(),
                  "ErrorMisc \"switchResponse body larger than 268435456 bytes\"")
            << framing;
    }
}

TEST(BodyLimits, ChunkedBrowserBodyFailsAsSoonAsItPassesTheLimit) {
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Hexadecimal 4000000 is 67108864, so this single chunk fills the browser limit exactly.
    const std::string limitInOneChunk = "4000000\r\n" + std::string(kMaxBrowserBodyBytes, 'a') + "\r\n";
    {
        // A body of exactly the limit is accepted, because only a larger one is refused.
        BigPeer exactly(head + limitInOneChunk + "0\r\n\r\n");
        auto request = receiveHTTP(*exactly.ours);
        ASSERT_TRUE(std::holds_alternative<HttpRequest>(request));
        EXPECT_EQ(std::get<HttpRequest>(request).body.size(), kMaxBrowserBodyBytes);
    }
    // One byte more is refused at its chunk's size line; the peer is still sending.
    BigPeer oneMore(head + limitInOneChunk + "1\r\nb\r\n0\r\n\r\n" + std::string(1 << 20, 'c'));
    // With the limit reached no room is left, so the size line "1" is enough for the refusal and
    // its data is never read. The extra megabyte keeps the writer busy until the destructor closes
    // the stream.
    auto request = receiveHTTP(*oneMore.ours);
    ASSERT_TRUE(std::holds_alternative<MessageReadError>(request));
    EXPECT_EQ(std::get<MessageReadError>(request).printed(), "ErrorMisc \"receiveHTTP body larger than 67108864 bytes\"");
}


TEST(BodyLimits, AScopedUpstreamLimitHoldsForEveryFramingUntilTheScopeEnds) {
    struct Case {
        std::string name;
        std::string wire;
        bool refused;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<Case> cases = {
        {"counted at the limit", ok + "Content-Length: 10\r\n\r\n0123456789", false},
        {"counted past it", ok + "Content-Length: 11\r\n\r\n0123456789a", true},
        {"chunked at the limit", ok + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n", false},
        {"chunked past it", ok + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n", true},
        {"to the end at the limit", ok + "\r\n0123456789", false},
        {"to the end past it", ok + "\r\n0123456789a", true},
    };
    auto refusal = [](const Case& c) -> std::optional<std::string> {
        brimvane::ConsoleCapture console;
        StreamPair pair(c.wire);
        auto answer = readAnswer(*pair.ours);
        if (auto* e = std::get_if<MessageReadError>(&answer)) return e->printed();
        return std::nullopt;
    };
    const std::optional<std::string> tooLarge = "ErrorMisc \"switchResponse body larger than 10 bytes\"";
    {
        UpstreamBodyLimit limit(10);
        UpstreamBodyLimit looserInside(1000);
        for (const Case& c : cases) EXPECT_EQ(refusal(c), c.refused ? tooLarge : std::nullopt) << c.name;
    }
    for (const Case& c : cases) EXPECT_EQ(refusal(c), std::nullopt) << c.name << ", after the scope";
}

TEST(BrowserAnswers, AnswerBytesAreExactlyStatusHeadersAndBody) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket peer(fds[0]);
    BrowserStream browser{Socket(fds[1])};
    // The empty reason and the NUL in the body are deliberate edges: the space behind 302 must
    // stay, and the explicit length of 3 carries the body past its NUL.
    respondHTTP(browser, HttpResponse{302, "", {{"Set-Cookie", "a=b"}, {"Location", "game.php"}}, std::string("x\0y", 3)});
    // respondHTTP leaves the stream open, so without this close the loop below would wait for more
    // bytes.
    closeStream(browser);
    std::string got;
    char buf[512];
    while (ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0)) {
        // A negative result counts as true in the loop condition, so an error needs its own way
        // out.
        if (n < 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // The whole output is compared, so a header added on the way, such as a length, would fail the
    // test.
    EXPECT_EQ(got, "HTTP/1.1 302 \r\nSet-Cookie: a=b\r\nLocation: game.php\r\n\r\n" + std::string("x\0y", 3));
}

}  // namespace
}  // namespace brimvane
