#include "server/acceptors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_tools.h"
#include "support/server_test_client.h"

namespace brimvane {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// A socket on 127.0.0.1 at a port the system picks, listening when asked.
brimvane::Socket loopbackSocket(int& port, bool listening = true) {
    brimvane::Socket socket(brimvane::newTCPSocket());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
    if (listening) {
        EXPECT_EQ(::listen(socket.get(), SOMAXCONN), 0);
    }
    return socket;
}

void answer(const brimvane::Socket& connection, const std::string& text) {
    (void)::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL);
}

// What a browser that sends nothing reads until the connection is closed.
std::string readToEnd(int fd) {
    std::string received = servertest::exchangeOnSocket(fd, "", 30).value_or("<no end of stream>");
    ::close(fd);
    return received;
}

// serveAcceptedConnections run on a thread of its own, as the program's
// main thread runs it; `ended` holds the failure it ended with.
class AcceptorsRun {
public:
    explicit AcceptorsRun(AcceptedConnectionBody serve, bool listening = true) {
        brimvane::Socket socket = loopbackSocket(port_, listening);
        std::thread([socket = std::move(socket), serve = std::move(serve), interrupt = interrupt_,
                     ended = ended_]() mutable {
            try {
                serveAcceptedConnections(std::move(socket), std::move(serve), interrupt.get());
            } catch (...) {
                ended->setFailure(std::current_exception());
            }
        }).detach();
    }
    ~AcceptorsRun() {
        interrupt_->raise();
        (void)ended_->waitFilledFor(kBound);
    }

    int port() const { return port_; }
    void interrupt() { interrupt_->raise(); }
    // Rethrows what the run ended with; fails when it did not end within the bound.
    void expectEnded() {
        ASSERT_TRUE(ended_->waitFilledFor(kBound));
        ended_->wait();
    }

private:
    int port_ = 0;
    std::shared_ptr<InterruptSignal> interrupt_ = std::make_shared<InterruptSignal>();
    brimvane::ResultCellPtr<bool> ended_ = brimvane::newResultCell<bool>();
};

// Lets connection bodies wait, within the bound, until enough have come in or the test releases them.
class Gate {
public:
    // Counts the caller in, then waits; true when the count reached `count` or the gate was opened.
    bool enterAndWaitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        return changed_.wait_for(lock, kBound, [&] { return open_ || entered_ >= count; });
    }
    bool waitUntilEntered(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return entered_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

TEST(Acceptors, ConnectionsHeldOpenAtOnceAreAllServedTogether) {
    constexpr int kHeld = 8;
    auto gate = std::make_shared<Gate>();
    AcceptorsRun run([gate](brimvane::Socket connection) {
        answer(connection, gate->enterAndWaitFor(kHeld) ? "together" : "alone");
    });
    std::vector<int> browsers;
    for (int i = 0; i < kHeld; ++i) browsers.push_back(servertest::connectLoopback(run.port()));
    for (int fd : browsers) EXPECT_EQ(readToEnd(fd), "together");
}

TEST(Acceptors, ManySequentialConnectionsAreServedByAFewThreads) {
    size_t before = brimvane::pooledThreadCount();
    AcceptorsRun run([](brimvane::Socket connection) { answer(connection, "served"); });
    for (int i = 0; i < 200; ++i) {
        int fd = servertest::connectLoopback(run.port());
        ASSERT_EQ(readToEnd(fd), "served") << i;
    }
    EXPECT_LE(brimvane::pooledThreadCount(), before + 8);
}

// The acceptors' wait for a connection (some machines have only the p- form).
#ifdef SYS_epoll_wait
constexpr long kWaitingCalls[] = {SYS_epoll_wait, SYS_epoll_pwait};
#else
constexpr long kWaitingCalls[] = {SYS_epoll_pwait};
#endif

// A thread that has ended meanwhile reads as empty (testsupport::readFile
// would throw).
std::string fileText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool inAWaitingCall(const std::string& syscallText) {
    for (long call : kWaitingCalls)
        if (syscallText.rfind(std::to_string(call) + " ", 0) == 0) return true;
    return false;
}

// The threads of this process asleep in a wait for a connection. The kernel
// names a sleeping thread's wait in wchan; one that has only entered the
// call, and is not yet on the socket's wait queue, shows "0" there.
std::set<pid_t> threadsAsleepWaitingForAConnection() {
    std::set<pid_t> asleep;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string task = entry.path().string();
        if (!inAWaitingCall(fileText(task + "/syscall"))) continue;
        std::string wchan = fileText(task + "/wchan");
        if (!wchan.empty() && wchan != "0" && inAWaitingCall(fileText(task + "/syscall")))
            asleep.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return asleep;
}

// True once `count` threads sleep waiting for a connection, `among` one of
// them when given, within the bound.
bool acceptorsAsleepSoon(size_t count, std::optional<pid_t> among = std::nullopt) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<pid_t> asleep = threadsAsleepWaitingForAConnection();
        if (asleep.size() == count && (!among || asleep.count(*among) == 1)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Each connection comes once every acceptor sleeps: the leader alone before
// the first, and from then on the leader and the standby it started.
TEST(Acceptors, ConnectionsOneAfterTheOtherAreServedByTheThreadThatServedTheLast) {
    auto servers = std::make_shared<brimvane::LockedCell<std::vector<pid_t>>>();
    AcceptorsRun run([servers](brimvane::Socket connection) {
        servers->with([](auto& tids) { tids.push_back(static_cast<pid_t>(::syscall(SYS_gettid))); });
        answer(connection, "served");
    });
    ASSERT_TRUE(acceptorsAsleepSoon(1));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(readToEnd(servertest::connectLoopback(run.port())), "served") << i;
        pid_t server = servers->with([](auto& tids) { return tids.back(); });
        ASSERT_TRUE(acceptorsAsleepSoon(2, server)) << i;
    }
    servers->with([](auto& tids) {
        ASSERT_EQ(tids.size(), 5u);
        for (pid_t tid : tids) EXPECT_EQ(tid, tids.front());
    });
}

TEST(Acceptors, InterruptEndsTheRunWhileAcceptorsWaitAndThePortThenRefuses) {
    auto gate = std::make_shared<Gate>();
    AcceptorsRun run([gate](brimvane::Socket connection) { answer(connection, gate->enterAndWaitFor(2) ? "late" : ""); });
    // One connection in hand and acceptors waiting for the next.
    int held = servertest::connectLoopback(run.port());
    ASSERT_TRUE(gate->waitUntilEntered(1));

    run.interrupt();
    EXPECT_THROW(run.expectEnded(), UserInterrupt);
    EXPECT_EQ(servertest::connectLoopback(run.port()), -1);
    // The connection in hand is served to its end.
    gate->open();
    EXPECT_EQ(readToEnd(held), "late");
}

TEST(Acceptors, AcceptFailureEndsTheRunWithItsText) {
    AcceptorsRun run([](brimvane::Socket) {}, /*listening=*/false);
    try {
        run.expectEnded();
        ADD_FAILURE() << "the run did not end with a failure";
    } catch (const std::system_error& failure) {
        EXPECT_STREQ(failure.what(), "accept: Invalid argument");
    }
}

}  // namespace
}  // namespace brimvane
