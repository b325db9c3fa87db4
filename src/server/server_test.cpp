#include "server/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/console.h"
#include "core/failures.h"
#include "support/server_test_client.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

// The server's threads are detached and live until the process ends, as in
// the program itself, which ends with _Exit. The tests end the same way once
// the results are printed (after the leak check), so that no thread still
// finishing a page load runs into the static destructors of exit().
class EndWithoutStaticDestructors : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        std::fflush(stdout);
        std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_do_leak_check();
#endif
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};
const bool kEndsWithoutStaticDestructors = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithoutStaticDestructors);
    return true;
}();

// Runs serveConnection on one end of a socket pair and gives what the browser end read.
std::string serveOnPair(const std::string& request, bool ready, const ConnectionHandler& handle) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ServerValues server;
    std::thread connection([&] {
        brimvane::BrowserStream stream{brimvane::Socket(fds[0])};
        serveConnection(stream, server, ready, handle);
    });
    auto raw = servertest::exchangeOnSocket(fds[1], request, 30);
    connection.join();
    ::close(fds[1]);
    return raw.value_or("<no end of stream>");
}

TEST(ConnectionThread, FailuresArePrintedByKindAndEndOnlyTheirConnection) {
    struct Case {
        std::function<void()> fail;
        std::string line;
    };
    for (const auto& c : {
             Case{[] { throw brimvane::InternalError("broken"); }, "proxyError Some: InternalError \"broken\""},
             Case{[] { throw brimvane::IoError("connection reset by peer"); }, "proxyError IO: connection reset by peer"},
             Case{[] { throw brimvane::UserError("bad"); }, "proxyError IO: user error (bad)"},
             Case{[] { throw std::system_error(EPIPE, std::generic_category(), "write"); }, "proxyError IO: write: Broken pipe"},
         }) {
        ConsoleCapture console;
        std::string received = serveOnPair("GET /x HTTP/1.1\r\n\r\n", true,
                                           [&](brimvane::BrowserStream&, const ServerValues&) { c.fail(); });
        EXPECT_EQ(received, "");  // closed without an answer
        EXPECT_TRUE(console.contains(c.line)) << c.line;
    }
}

TEST(ConnectionThread, BeforeTheFirstDataFileCheckEveryRequestIsAnswered503) {
    bool handled = false;
    std::string received = serveOnPair("GET /brimvane-test HTTP/1.1\r\n\r\n", false,
                                       [&](brimvane::BrowserStream&, const ServerValues&) { handled = true; });
    EXPECT_FALSE(handled);
    EXPECT_EQ(received,
              "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
              "Error: Brimvane is still loading data files. Try again in a minute.");
    // An unreadable request gets the same answer.
    EXPECT_NE(serveOnPair("nonsense\r\n\r\n", false, nullptr).find("HTTP/1.1 503 "), std::string::npos);
}

TEST(PortSetting, IsAWholeNumberFromOneTo65535OrTheDefault) {
    {
        testsupport::ScopedEnv unset("BRIMVANE_PORT", std::nullopt);
        EXPECT_EQ(portSetting(), 18481);
    }
    for (const auto& [text, port] : std::vector<std::pair<std::string, int>>{{"1", 1}, {"65535", 65535}, {"8080", 8080}}) {
        testsupport::ScopedEnv set("BRIMVANE_PORT", text);
        EXPECT_EQ(portSetting(), port) << text;
    }
    for (const char* text : {"", "abc", "0", "65536", "-1", "70000", "80x", "4294967376"}) {
        testsupport::ScopedEnv set("BRIMVANE_PORT", std::string(text));
        EXPECT_THROW(portSetting(), std::runtime_error) << text;
    }
}

TEST(InterruptSignal, IsRaisedOnceTheSignalArrives) {
    static InterruptSignal interrupt;
    routeInterruptSignals(interrupt);
    EXPECT_FALSE(interrupt.raised());
    ::raise(SIGINT);  // the handler only writes to the pipe
    EXPECT_TRUE(interrupt.raised());
}

}  // namespace
}  // namespace brimvane
