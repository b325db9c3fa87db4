#include "server/workers.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/failures.h"
#include "core/logging.h"
#include "core/request_context.h"
#include "support/server_test_client.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using testsupport::ScopedCwd;
using testsupport::TempDir;

// Runs every queued log action in the current directory.
void drain(brimvane::ActionQueue& queue) {
    while (auto action = queue.tryPop()) runLogAction(*action);
}

struct WorkerFixture : ::testing::Test {
    WorkerFixture() : cwd(dir.path()) {
        background.logstuff = {logQueue, logQueue};
        background.otherstuff.intervalDepth = depth;
    }
    RequestItem item(const std::string& uri, brimvane::OptParams fields = std::nullopt) {
        brimvane::RefType ref = background;
        return RequestItem{brimvane::mkuri(uri), std::move(fields), ref, brimvane::newResultCell<brimvane::HttpResponse>(), depth};
    }
    TempDir dir;
    ScopedCwd cwd;
    brimvane::ActionQueuePtr logQueue = std::make_shared<brimvane::ActionQueue>();
    brimvane::IntervalDepth depth = std::make_shared<std::atomic<int>>(0);
    brimvane::RefType background;
};

TEST_F(WorkerFixture, PageRequestWritesItsMarkersAndRunsInsideTheResponseSection) {
    depth->store(3);  // left over from an earlier request
    RequestItem request = item("/main.php?x=1", brimvane::Params{{"user", "me"}, {"password", "secret"}});
    auto result = request.result;
    int depthSeen = -1;
    servePageRequest(request, [&](const brimvane::Uri& uri, const brimvane::OptParams&, const brimvane::RefType&) {
        depthSeen = depth->load();
        return brimvane::HttpResponse{200, "", {}, "answer for " + uri.path};
    }, background);
    EXPECT_EQ(result->wait().body, "answer for /main.php");
    EXPECT_EQ(depthSeen, 1);  // inside the one section opened at depth 0
    drain(*logQueue);
    std::string downloads = testsupport::readFile(dir.file(kFilesDownloadedLog));
    EXPECT_EQ(downloads, "\"proxy:/main.php?x=1\"  Just [(\"user\",\"me\"),(\"password\",\"" +
                             std::string(kSecretMask) + "\")]\n");
    std::string timing = testsupport::readFile(dir.file(kTimingLog));
    EXPECT_NE(timing.find("request: /main.php?x=1\n"), std::string::npos);
    EXPECT_NE(timing.find(" >] creating response for: /main.php?x=1\n"), std::string::npos);
    EXPECT_NE(timing.find(" <] creating response for: /main.php?x=1 ("), std::string::npos);
    EXPECT_EQ(depth->load(), 0);
}

TEST_F(WorkerFixture, HandlerFailureReachesTheWaitingConnectionAndMarkersStayWritten) {
    ConsoleCapture console;
    RequestItem request = item("/fails.php");
    auto result = request.result;
    servePageRequest(request, [](const brimvane::Uri&, const brimvane::OptParams&, const brimvane::RefType&) -> brimvane::HttpResponse {
        throw brimvane::InternalError("handler broke");
    }, background);
    EXPECT_THROW(result->wait(), brimvane::InternalError);
    drain(*logQueue);
    EXPECT_NE(testsupport::readFile(dir.file(kFilesDownloadedLog)).find("proxy:/fails.php"), std::string::npos);
    EXPECT_EQ(depth->load(), 0);
}

TEST_F(WorkerFixture, ChatRequestsDoNotWaitForEachOther) {
    auto queue = std::make_shared<RequestQueue>();
    auto secondRan = std::make_shared<std::promise<void>>();
    auto secondRanFuture = secondRan->get_future().share();
    brimvane::startThread("test chat worker", [queue, secondRan, secondRanFuture] {
        chatWorker(queue, [secondRan, secondRanFuture](const brimvane::Uri& uri, const brimvane::OptParams&,
                                                        const brimvane::RefType&) {
            if (uri.path == "/first") {
                // Would never end if the chat requests ran one after the other.
                bool other = secondRanFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
                return brimvane::HttpResponse{200, "", {}, other ? "first after second" : "second never ran"};
            }
            secondRan->set_value();
            return brimvane::HttpResponse{200, "", {}, "second"};
        });
    });
    RequestItem first = item("/first"), second = item("/second");
    queue->push(first);
    queue->push(second);
    EXPECT_EQ(second.result->wait().body, "second");
    EXPECT_EQ(first.result->wait().body, "first after second");
}

// The exception's text is printed behind the prefix and goes no further; otherwise it would end
// the log writer's loop.
TEST(LogThreads, FailingLogActionIsReportedAndTheNextOneRuns) {
    ConsoleCapture console;
    bool nextRan = false;
    runLogAction([] { throw std::runtime_error("disk full"); });
    runLogAction([&] { nextRan = true; });
    EXPECT_TRUE(console.contains("writelog error: disk full"));
    EXPECT_TRUE(nextRan);
}

TEST(LogThreads, ChatLogActionsAreTakenButNeverRun) {
    auto queue = std::make_shared<brimvane::ActionQueue>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) queue->push([ran] { ++*ran; });
    brimvane::startThread("test chat log", [queue] { discardLogActions(queue); });
    EXPECT_TRUE(servertest::eventually([&] { return queue->size() == 0; }));
    EXPECT_EQ(ran->load(), 0);
}

// Starts a log writer thread on a new queue, runs `queueLines`(queue, w)
// for each writer w on threads of their own at once, and waits until the
// log writer has run everything they queued.
void queueFromThreads(int writers, const std::function<void(const brimvane::ActionQueuePtr&, int)>& queueLines) {
    auto queue = std::make_shared<brimvane::ActionQueue>();
    brimvane::startThread("test log writer", [queue] { logWriter(queue); });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) threads.emplace_back([&queueLines, queue, w] { queueLines(queue, w); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(queue->finishQueued(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);
}

TEST(LogThreads, WriterKeepsEachWritersLinesInOrderAndLosesNone) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    constexpr int kWriters = 4, kLines = 500;
    queueFromThreads(kWriters, [](const brimvane::ActionQueuePtr& queue, int w) {
        for (int i = 0; i < kLines; ++i) {
            std::string file = i % 2 ? "odd.txt" : "even.txt";
            std::string line = std::to_string(w) + " " + std::to_string(i);
            queue->push([file, line] { appendLine(file, line); });
        }
    });
    std::map<int, int> next;
    for (const char* name : {"even.txt", "odd.txt"}) {
        std::istringstream lines(testsupport::readFile(dir.file(name)));
        std::map<int, int> expected;
        int w = 0, i = 0;
        while (lines >> w >> i) {
            int& want = expected.try_emplace(w, name[0] == 'o' ? 1 : 0).first->second;
            EXPECT_EQ(i, want) << name << " writer " << w;
            want = i + 2;
            ++next[w];
        }
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLines) << "writer " << w;
}

TEST(LogThreads, WriterKeepsTheOrderOfTimingLinesAmongOtherActionsFromEveryThread) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    constexpr int kWriters = 4, kSections = 300;
    queueFromThreads(kWriters, [](const brimvane::ActionQueuePtr& queue, int w) {
        brimvane::RefType ref;
        ref.logstuff = {queue, queue};
        ref.otherstuff.intervalDepth = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kSections; ++i) {
            std::string label = "w" + std::to_string(w) + " " + std::to_string(i);
            logTimeInterval(ref, label, [&] { queueLogAction(ref, [label] { appendLine(kTimingLog, label); }); });
        }
    });
    // Each writer's lines, in file order, as "<label> >", "<label>" and "<label> <".
    std::map<std::string, std::vector<std::string>> seen;
    std::istringstream lines(testsupport::readFile(dir.file(kTimingLog)));
    for (std::string line; std::getline(lines, line);) {
        size_t mark = line.find("] w");
        std::string label = mark == std::string::npos ? line : line.substr(mark + 2, line.find(" (") - mark - 2);
        std::string shape = mark == std::string::npos ? "" : line.substr(mark - 1, 1);
        seen[label.substr(0, 2)].push_back(shape.empty() ? label : label + " " + shape);
    }
    ASSERT_EQ(seen.size(), size_t{kWriters});
    for (int w = 0; w < kWriters; ++w) {
        std::vector<std::string> expected;
        for (int i = 0; i < kSections; ++i) {
            std::string label = "w" + std::to_string(w) + " " + std::to_string(i);
            expected.insert(expected.end(), {label + " >", label, label + " <"});
        }
        EXPECT_EQ(seen["w" + std::to_string(w)], expected) << "writer " << w;
    }
}

TEST(LogThreads, OneBatchWritesEveryQueuedLineAndReportsAFailingOne) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    ConsoleCapture console;
    brimvane::ActionQueue queue;
    for (const char* line : {"a", "b"}) queue.push([line] { appendLine("x.txt", line); });
    queue.push([] { throw std::runtime_error("disk full"); });
    queue.push([] { appendLine("y.txt", "c"); });
    queue.push([] { appendLine("x.txt", "d"); });
    writeLogBatch(queue);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(testsupport::readFile(dir.file("x.txt")), "a\nb\nd\n");
    EXPECT_EQ(testsupport::readFile(dir.file("y.txt")), "c\n");
    EXPECT_TRUE(console.contains("writelog error: disk full"));
}

}  // namespace
}  // namespace brimvane
