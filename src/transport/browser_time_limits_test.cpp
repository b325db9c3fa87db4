// Time limits of browser connections, over real socket pairs whose peer
// stays open: a request that does not arrive in time is a read error, an
// answer the peer does not take fails the write. Every wait is bounded: a
// read or write still running after the test's own bound is ended by
// closing the peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "transport/transport.h"

namespace brimvane {
namespace {

using std::chrono::milliseconds;

constexpr auto kTestBound = std::chrono::seconds(20);
const std::string kNotInTime = "ErrorMisc \"receiveHTTP the request was not complete in time\"";

struct OpenBrowserPair {
    Socket peer;
    std::unique_ptr<BrowserStream> browser;

    explicit OpenBrowserPair(BrowserTimeLimits limits) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = Socket(fds[0]);
        browser = std::make_unique<BrowserStream>(Socket(fds[1]), limits);
    }
    void send(const std::string& bytes) {
        EXPECT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Runs the step on a thread of its own; when it is still running after
    // the test's bound, the peer is shut down so that it ends, and nothing
    // is returned.
    template <class F>
    auto within(F step) -> std::optional<decltype(step())> {
        auto running = std::async(std::launch::async, step);
        if (running.wait_for(kTestBound) == std::future_status::ready) return running.get();
        ::shutdown(peer.get(), SHUT_RDWR);
        try {
            running.get();
        } catch (...) {
        }
        return std::nullopt;
    }
    std::optional<std::string> readPrinted() {
        auto read = within([&] { return receiveHTTP(*browser); });
        if (!read) return std::nullopt;
        if (auto* error = std::get_if<MessageReadError>(&*read)) return error->printed();
        return "request " + std::get<HttpRequest>(*read).body;
    }
};

BrowserTimeLimits limits(milliseconds head, milliseconds body, milliseconds answer = std::chrono::seconds(60)) {
    return BrowserTimeLimits{head, body, answer};
}

TEST(BrowserTimeLimits, RequestsNotCompleteInTimeAreReadErrors) {
    struct Case {
        std::string name, sent;
    };
    const std::vector<Case> cases = {
        {"nothing sent", ""},
        {"half a request line", "GET /main"},
        {"head without its end", "GET /main.php HTTP/1.1\r\nHost: x\r\n"},
        {"body shorter than announced", "POST /login.php HTTP/1.1\r\nContent-Length: 10\r\n\r\nname"},
        {"chunked body without its end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nname\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenBrowserPair pair(limits(milliseconds(200), milliseconds(200)));
        pair.send(c.sent);
        EXPECT_EQ(pair.readPrinted(), std::optional<std::string>(kNotInTime));
    }
}

TEST(BrowserTimeLimits, HeadTricklingInIsStillBoundByItsLimit) {
    OpenBrowserPair pair(limits(milliseconds(300), std::chrono::seconds(60)));
    pair.send("GET /main.php HTTP/1.1\r\nX-Slow: ");
    std::atomic<bool> done{false};
    // Every wait is far shorter than the limit; the whole head never comes.
    std::thread trickle([&] {
        while (!done) {
            if (::send(pair.peer.get(), "X", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    EXPECT_EQ(pair.readPrinted(), std::optional<std::string>(kNotInTime));
    done = true;
    trickle.join();
}

TEST(BrowserTimeLimits, BodyHasItsOwnLimitAfterTheHead) {
    {
        SCOPED_TRACE("the head's limit does not cover the body");
        OpenBrowserPair pair(limits(milliseconds(100), std::chrono::seconds(60)));
        pair.send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
        std::thread late([&] {
            std::this_thread::sleep_for(milliseconds(400));  // a slow client, not a synchronisation
            pair.send("a=bc");
        });
        EXPECT_EQ(pair.readPrinted(), std::optional<std::string>("request a=bc"));
        late.join();
    }
    {
        SCOPED_TRACE("a stalled body meets the body's limit");
        OpenBrowserPair pair(limits(std::chrono::seconds(60), milliseconds(200)));
        pair.send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na=");
        EXPECT_EQ(pair.readPrinted(), std::optional<std::string>(kNotInTime));
    }
}

TEST(BrowserTimeLimits, AnswerTheBrowserDoesNotTakeFailsAtItsLimit) {
    OpenBrowserPair pair(limits(std::chrono::seconds(60), std::chrono::seconds(60), milliseconds(200)));
    HttpResponse big{200, "OK", {}, std::string(32 << 20, 'x')};  // far more than the socket buffers hold
    auto outcome = pair.within([&]() -> std::string {
        try {
            respondHTTP(*pair.browser, big);
            return "written";
        } catch (const DeadlineError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("other failure: ") + e.what();
        }
    });
    EXPECT_EQ(outcome, std::optional<std::string>("send: timed out"));
}

}  // namespace
}  // namespace brimvane
