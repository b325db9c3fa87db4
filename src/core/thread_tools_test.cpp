#include "core/thread_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/console.h"

namespace brimvane {
namespace {

TEST(ResultCell, KeepsItsFirstValueForEveryWaiter) {
    auto cell = newResultCell<std::string>();
    EXPECT_FALSE(cell->isFilled());
    std::thread filler([cell] { EXPECT_TRUE(cell->setValue("first")); });
    EXPECT_EQ(cell->wait(), "first");
    filler.join();
    EXPECT_EQ(cell->wait(), "first");
    EXPECT_FALSE(cell->setValue("second"));
    EXPECT_FALSE(cell->setFailure(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(cell->wait(), "first");
}

TEST(ResultCell, RethrowsAStoredFailureOnEveryWait) {
    auto cell = newResultCell<int>();
    cell->fillFrom([]() -> int { throw std::runtime_error("fetch failed"); });
    EXPECT_TRUE(cell->isFilled());
    for (int i = 0; i < 2; ++i) {
        try {
            cell->wait();
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "fetch failed");
        }
    }
    EXPECT_FALSE(cell->setValue(1));

    auto ok = newResultCell<int>();
    ok->fillFrom([] { return 7; });
    EXPECT_EQ(ok->wait(), 7);
}

TEST(ResultCell, WakesEveryThreadWaitingOnIt) {
    auto cell = newResultCell<int>();
    std::vector<std::thread> waiters;
    std::vector<int> seen(4, 0);
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&, i] { seen[i] = cell->wait(); });
    cell->setValue(42);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(seen, (std::vector<int>(4, 42)));
}

TEST(Queue, DeliversEveryItemOnceAndInOrderPerProducer) {
    Queue<std::pair<int, int>> queue;
    constexpr int kProducers = 4, kItems = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) queue.push({p, i});
        });
    std::map<int, int> next;
    for (int n = 0; n < kProducers * kItems; ++n) {
        auto [p, i] = queue.pop();
        EXPECT_EQ(i, next[p]) << "producer " << p;
        next[p] = i + 1;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.tryPop(), std::nullopt);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
}

TEST(Queue, PopWaitsForAnItemFromAnotherThread) {
    BatchQueue<Action> queue;
    int ran = 0;
    std::thread producer([&] { queue.push([&] { ++ran; }); });
    queue.pop()();
    producer.join();
    EXPECT_EQ(ran, 1);
}

TEST(BatchQueue, ABatchHandsEveryQueuedActionInQueueOrder) {
    BatchQueue<Action> queue;
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i) queue.push([&seen, i] { seen.push_back(i); });
    size_t batchSize = 0;
    queue.runBatch([&](const BatchQueue<Action>::Batch& batch) {
        batchSize = batch.size();
        for (const auto& action : batch) action();
    });
    EXPECT_EQ(batchSize, 5u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BatchQueue, FinishQueuedWaitsUntilTheWriterHasRunEverything) {
    auto queue = std::make_shared<BatchQueue<Action>>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 1000; ++i) queue->push([ran] { ++*ran; });
    std::thread writer([queue] {
        queue->runBatch([](const BatchQueue<Action>::Batch& batch) {
            for (const auto& action : batch) action();
        });
    });
    EXPECT_EQ(queue->finishQueued(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);
    EXPECT_EQ(ran->load(), 1000);  // run, not just taken
    writer.join();
}

TEST(BatchQueue, FinishQueuedWithoutAWriterGivesUpAtItsDeadline) {
    BatchQueue<Action> queue;
    queue.push([] {});
    queue.push([] {});
    EXPECT_EQ(queue.finishQueued(std::chrono::steady_clock::now()), 2u);
}

TEST(BatchQueue, AFailingBatchStillEndsSoNothingWaitsForIt) {
    BatchQueue<Action> queue;
    queue.push([] {});
    EXPECT_THROW(queue.runBatch([](const BatchQueue<Action>::Batch&) { throw std::runtime_error("broken"); }),
                 std::runtime_error);
    EXPECT_EQ(queue.finishQueued(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);
}

TEST(OnceGate, RunsOnceForConcurrentCallersAndAgainAfterAThrow) {
    OnceGate gate;
    EXPECT_THROW(gate.run([] { throw std::runtime_error("first try fails"); }), std::runtime_error);

    std::atomic<int> runs{0};
    int value = 0;  // written by the one run, read by every caller once its run() returned
    std::atomic<int> sawValue{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            gate.run([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                value = 42;
                ++runs;
            });
            if (value == 42) ++sawValue;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(sawValue.load(), 8);
    gate.run([&] { ++runs; });
    EXPECT_EQ(runs.load(), 1);
}

TEST(LockedCell, ExchangeGivesThePreviousValue) {
    LockedCell<int> cell(1);
    EXPECT_EQ(cell.exchange(2), 1);
    EXPECT_EQ(cell.get(), 2);
    cell.with([](int& v) { v += 40; });
    EXPECT_EQ(cell.get(), 42);
}

TEST(StartThread, ReportsAFailureInsteadOfEndingTheProcess) {
    brimvane::ConsoleCapture console;
    auto done = newResultCell<bool>();
    startThread("test worker", [] { throw std::runtime_error("worker broke"); });
    startThread("test marker", [done] { done->setValue(true); });
    done->wait();
    // Bounded wait for the report line of the failing thread.
    for (int i = 0; i < 1000 && !console.contains("worker broke"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(console.contains("thread test worker ended with: worker broke"));
}

TEST(ResultCell, FillHooksRunOnceInOrderOnTheFillingThreadOrAtOnce) {
    auto cell = newResultCell<int>();
    std::vector<std::string> ran;  // written by the filler, read after the join
    std::thread::id hookThread;
    cell->whenFilled([&](const ResultCell<int>& c) {
        ran.push_back("first " + std::to_string(c.wait()));
        hookThread = std::this_thread::get_id();
    });
    cell->whenFilled([&](const ResultCell<int>& c) { ran.push_back("second " + std::to_string(c.wait())); });
    std::thread::id fillerThread;
    std::thread filler([&] {
        fillerThread = std::this_thread::get_id();
        cell->setValue(7);
        cell->setValue(8);  // ignored: the hooks do not run again
    });
    filler.join();
    EXPECT_EQ(hookThread, fillerThread);
    cell->whenFilled([&](const ResultCell<int>& c) { ran.push_back("late " + std::to_string(c.wait())); });
    EXPECT_EQ(ran, (std::vector<std::string>{"first 7", "second 7", "late 7"}));

    auto failed = newResultCell<int>();
    bool sawFailure = false;
    failed->whenFilled([&](const ResultCell<int>& c) {
        try {
            c.wait();
        } catch (const std::runtime_error&) {
            sawFailure = true;
        }
    });
    failed->setFailure(std::make_exception_ptr(std::runtime_error("gone")));
    EXPECT_TRUE(sawFailure);
}

TEST(ResultCell, WaitUntilADeadlineTellsWhetherItWasFilled) {
    auto cell = newResultCell<int>();
    EXPECT_FALSE(cell->waitFilledUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    cell->setValue(1);
    EXPECT_TRUE(cell->waitFilledUntil(std::chrono::steady_clock::now()));
}

// Bounded wait for a condition another thread makes true.
bool waitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Watches the jobs of a lane: their names in the order they ran, how many ran
// at the same time, and how many ran on the thread that submitted them.
struct LaneWatch {
    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> onSubmitter{0};

    // A job named `name`, submitted from this thread, that runs `body` inside.
    SerialLane::Job job(std::string name, std::function<void()> body = [] {}) {
        return [this, name, body, submitter = std::this_thread::get_id()] {
            int now = ++inside;
            int most = mostInside.load();
            while (now > most && !mostInside.compare_exchange_weak(most, now)) {
            }
            if (std::this_thread::get_id() == submitter) ++onSubmitter;
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(name);
            }
            // Stays inside a moment, so that a wrongly started job overlaps it.
            // Spinning keeps the core: a yield on a busy machine can give it
            // away for a whole time slice, once for every job of the lane.
            for (int i = 0; i < 1000; ++i) (void)inside.load();
            --inside;
            body();
        };
    }
    std::vector<std::string> ran() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
};

// Each round lets many threads submit at once. The first job of a round runs
// on its submitter and holds its turn until the whole round has arrived, so
// the others queue behind it and the worker serves them.
TEST(SerialLane, JobsSubmittedAtOnceRunOneAtATimeInArrivalOrderHereOrOnTheWorker) {
    constexpr int kThreads = 8, kRounds = 6;
    SerialLane lane("lane test");
    LaneWatch watch;
    std::vector<std::string> byPlace(kThreads * kRounds);
    std::atomic<int> ran{0};
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, name = std::to_string(round) + "." + std::to_string(t)] {
                while (!go.load()) std::this_thread::yield();
                uint64_t place = lane.submit(watch.job(name, [&] {
                    if (ran++ % kThreads == 0) {
                        EXPECT_TRUE(waitUntil([&] { return lane.pending() == kThreads; }));
                    }
                }));
                byPlace.at(place) = name;  // each place is given once
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        ASSERT_TRUE(waitUntil([&] { return lane.pending() == 0; }));
    }
    EXPECT_EQ(watch.ran(), byPlace);
    EXPECT_EQ(watch.mostInside.load(), 1);
    EXPECT_EQ(watch.onSubmitter.load(), kRounds);
}

// Threads submitting as fast as they can: jobs keep arriving while turns
// pass between submitters and the worker, and none may overtake.
TEST(SerialLane, JobsSubmittedWithoutPauseNeverOvertakeOneAnother) {
    constexpr int kThreads = 12, kEach = 50;
    SerialLane lane("lane test");
    LaneWatch watch;
    std::vector<std::string> byPlace(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string name = std::to_string(t) + "." + std::to_string(i);
                byPlace.at(lane.submit(watch.job(name))) = name;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(waitUntil([&] { return lane.pending() == 0; }));
    EXPECT_EQ(watch.ran(), byPlace);
    EXPECT_EQ(watch.mostInside.load(), 1);
}

TEST(SerialLane, AJobArrivingWhileAnotherRunsIsQueuedAndRunsAfterItOnTheWorker) {
    SerialLane lane("lane test");
    LaneWatch watch;
    auto release = newResultCell<bool>();
    std::thread first([&] {
        lane.submit(watch.job("first", [&] { release->waitFilledFor(std::chrono::seconds(30)); }));
    });
    ASSERT_TRUE(waitUntil([&] { return lane.pending() == 1; }));
    std::atomic<bool> secondRan{false};
    EXPECT_EQ(lane.submit(watch.job("second", [&] { secondRan = true; })), 1u);
    EXPECT_FALSE(secondRan.load());  // queued, not run by its submitter
    EXPECT_EQ(lane.pending(), 2u);
    release->setValue(true);
    first.join();
    ASSERT_TRUE(waitUntil([&] { return secondRan.load(); }));
    EXPECT_EQ(watch.ran(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(watch.onSubmitter.load(), 1);
}

// On the worker, what a job puts off waits for the next job's first wait for
// a peer; what the last queued job puts off goes before the worker sleeps.
TEST(SerialLane, WorkAJobPutsOffOnTheWorkerRunsAtTheNextJobsWaitOrWhenNoneFollows) {
    SerialLane lane("lane test");
    auto release = newResultCell<bool>();
    std::thread first([&] { lane.submit([&] { release->waitFilledFor(std::chrono::seconds(30)); }); });
    ASSERT_TRUE(waitUntil([&] { return lane.pending() == 1; }));

    std::atomic<bool> putOffRan{false};
    bool ranBeforeTheWait = true, ranAtTheWait = false;
    auto lastPutOffRan = newResultCell<bool>();
    lane.submit([&] { afterAnswer([&] { putOffRan = true; }); });
    lane.submit([&] {
        ranBeforeTheWait = putOffRan.load();
        AfterAnswer::runAtWait();
        ranAtTheWait = putOffRan.load();
        afterAnswer([cell = lastPutOffRan] { cell->setValue(true); });  // the filler keeps the cell alive
    });
    release->setValue(true);
    first.join();
    EXPECT_TRUE(lastPutOffRan->waitFilledFor(std::chrono::seconds(30)));
    EXPECT_TRUE(waitUntil([&] { return lane.pending() == 0; }));
    EXPECT_FALSE(ranBeforeTheWait);
    EXPECT_TRUE(ranAtTheWait);

    // A connection thread's scope holds its work through such a wait.
    bool ranAtAConnectionsWait = true;
    {
        AfterAnswer scope;
        bool ran = false;
        afterAnswer([&] { ran = true; });
        AfterAnswer::runAtWait();
        ranAtAConnectionsWait = ran;
    }
    EXPECT_FALSE(ranAtAConnectionsWait);
}

// Waiting for a result is a wait too: the worker's held work goes first, so a
// result that comes only once that work ran does not keep the worker waiting.
TEST(SerialLane, AResultTheWorkerWaitsForLetsItsPutOffWorkGoFirst) {
    SerialLane lane("lane test");
    auto release = newResultCell<bool>();
    std::thread first([&] { lane.submit([&] { release->waitFilledFor(std::chrono::seconds(30)); }); });
    ASSERT_TRUE(waitUntil([&] { return lane.pending() == 1; }));

    auto putOffRan = newResultCell<bool>();
    auto answered = newResultCell<bool>();
    lane.submit([putOffRan] { afterAnswer([putOffRan] { putOffRan->setValue(true); }); });
    lane.submit([putOffRan, answered] {
        auto result = newResultCell<bool>();
        std::thread peer([putOffRan, result] { result->setValue(putOffRan->waitFilledFor(std::chrono::seconds(30))); });
        answered->setValue(result->waitFilledFor(std::chrono::seconds(30)) && result->wait());
        peer.join();
    });
    release->setValue(true);
    first.join();
    ASSERT_TRUE(answered->waitFilledFor(std::chrono::seconds(60)));
    EXPECT_TRUE(answered->wait());
    EXPECT_TRUE(waitUntil([&] { return lane.pending() == 0; }));
}

// A job run by its submitter throws while two wait behind it; the first of
// those throws on the worker. The turn passes on both times.
TEST(SerialLane, AThrowingJobPassesTheTurnOnHereAndOnTheWorker) {
    brimvane::ConsoleCapture console;
    SerialLane lane("lane test");
    LaneWatch watch;
    auto release = newResultCell<bool>();
    auto broke = [](const char* text) { return [text] { throw std::runtime_error(text); }; };
    std::thread first([&] {
        auto heldThenBroke = [&] {
            release->waitFilledFor(std::chrono::seconds(30));
            throw std::runtime_error("here broke");
        };
        EXPECT_THROW(lane.submit(watch.job("here", heldThenBroke)), std::runtime_error);
    });
    ASSERT_TRUE(waitUntil([&] { return lane.pending() == 1; }));
    lane.submit(watch.job("worker", broke("worker broke")));
    lane.submit(watch.job("after"));
    release->setValue(true);
    first.join();
    ASSERT_TRUE(waitUntil([&] { return lane.pending() == 0; }));
    EXPECT_EQ(watch.ran(), (std::vector<std::string>{"here", "worker", "after"}));
    EXPECT_TRUE(console.contains("thread lane test job failed with: worker broke"));
    lane.submit(watch.job("idle again"));  // nothing is queued: runs here
    EXPECT_EQ(watch.onSubmitter.load(), 2);
}

TEST(RunPooled, BodiesRunSideBySideAndIdleThreadsAreReused) {
    // Five bodies that each wait for all five to have started: they only end
    // when the pool runs them at the same time.
    constexpr int kTogether = 5;
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::vector<ResultCellPtr<bool>> done;
    for (int i = 0; i < kTogether; ++i) {
        auto cell = newResultCell<bool>();
        done.push_back(cell);
        runPooled("together", [&, cell] {
            std::unique_lock<std::mutex> lock(mutex);
            ++started;
            changed.notify_all();
            cell->setValue(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == kTogether; }));
        });
    }
    for (auto& cell : done) EXPECT_TRUE(cell->wait());

    // One body after the other, each once the last one's thread is idle
    // again: no body finds every pooled thread busy, so the pool does not grow.
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t afterTogether = pooledThreadCount();
    EXPECT_GE(afterTogether, size_t(kTogether));
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(waitUntilPooledThreadsIdle(bound)) << i;
        auto cell = newResultCell<bool>();
        runPooled("one by one", [cell] { cell->setValue(true); });
        cell->wait();
    }
    EXPECT_LE(pooledThreadCount(), afterTogether);
}

TEST(RunPooled, ReportsAFailureAndTheThreadServesTheNextBody) {
    brimvane::ConsoleCapture console;
    runPooled("pooled test worker", [] { throw std::runtime_error("pooled body broke"); });
    auto done = newResultCell<bool>();
    for (int i = 0; i < 1000 && !console.contains("pooled body broke"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(console.contains("thread pooled test worker ended with: pooled body broke"));
    runPooled("after the failure", [done] { done->setValue(true); });
    EXPECT_TRUE(done->wait());
}

// Work put off in a scope runs at its end, in order; an inner scope leaves it
// to the outer one, runNow runs what is there so far, and without a scope it
// runs at once. A failing piece is reported and the rest still runs.
TEST(AfterAnswer, PutOffWorkRunsInOrderWhenTheAnswerIsOut) {
    brimvane::ConsoleCapture console;
    std::vector<std::string> ran;
    afterAnswer([&] { ran.push_back("no scope"); });
    EXPECT_EQ(ran, std::vector<std::string>{"no scope"});
    {
        AfterAnswer outer;
        afterAnswer([&] { ran.push_back("a"); });
        {
            AfterAnswer inner;
            afterAnswer([&] { ran.push_back("b"); });
        }
        EXPECT_EQ(ran.size(), 1u);  // the inner scope left both to the outer one
        AfterAnswer::runNow();
        EXPECT_EQ(ran, (std::vector<std::string>{"no scope", "a", "b"}));
        afterAnswer([] { throw std::runtime_error("piece broke"); });
        afterAnswer([&] { ran.push_back("c"); });
        int key = 0;
        for (int i = 0; i < 3; ++i) afterAnswerOnce(&key, [&] { ran.push_back("once"); });
        EXPECT_EQ(ran.size(), 3u);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"no scope", "a", "b", "c", "once"}));
    EXPECT_TRUE(console.contains("piece broke"));
}

// A body whose wake waits for the answer still runs: at once without a
// scope, and once the scope ends with one.
TEST(RunPooled, ABodyWokenAfterTheAnswerRunsOnceTheScopeEnds) {
    auto warm = newResultCell<bool>();
    runPooled("warm", [warm] { warm->setValue(true); });
    ASSERT_TRUE(warm->wait());  // an idle thread is there to be woken

    auto direct = newResultCell<bool>();
    runPooledAfterAnswer("no scope", [direct] { direct->setValue(true); });
    EXPECT_TRUE(direct->waitFilledFor(std::chrono::seconds(30)));

    auto later = newResultCell<bool>();
    {
        AfterAnswer scope;
        runPooledAfterAnswer("in a scope", [later] { later->setValue(true); });
    }
    EXPECT_TRUE(later->waitFilledFor(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace brimvane
