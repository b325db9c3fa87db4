#include "gamedata/check_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/console.h"
#include "core/thread_tools.h"
#include "support/server_test_client.h"

namespace brimvane {
namespace {

using servertest::eventually;
constexpr std::chrono::seconds kBound{60};

// A check that counts its runs; its first run waits at a gate the test opens.
struct GatedCheck {
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    brimvane::ResultCellPtr<bool> entered = brimvane::newResultCell<bool>();
    brimvane::ResultCellPtr<bool> gate = brimvane::newResultCell<bool>();

    std::function<void()> body() const {
        return [runs = runs, entered = entered, gate = gate] {
            if (++*runs > 1) return;
            entered->setValue(true);
            (void)gate->waitFilledFor(kBound);
        };
    }
};

TEST(CheckThread, RequestsWhileACheckRunsAreDroppedAndTheNextOneIsTaken) {
    GatedCheck check;
    CheckThread thread(check.body());
    EXPECT_TRUE(thread.request());
    ASSERT_TRUE(check.entered->waitFilledFor(kBound));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(thread.request()) << "request " << i;
    EXPECT_EQ(check.runs->load(), 1);
    check.gate->setValue(true);
    ASSERT_TRUE(eventually([&] { return thread.request(); }));  // the first check has ended
    ASSERT_TRUE(eventually([&] { return check.runs->load() == 2; }));
}

TEST(CheckThread, AFailingCheckIsShownAndTheThreadGoesOn) {
    ConsoleCapture console;
    auto runs = std::make_shared<std::atomic<int>>(0);
    CheckThread thread([runs] {
        if (++*runs == 1) throw std::runtime_error("no network");
    });
    EXPECT_TRUE(thread.request());
    ASSERT_TRUE(eventually([&] { return console.contains("Failed to update data files: no network"); }));
    ASSERT_TRUE(eventually([&] { return thread.request(); }));
    ASSERT_TRUE(eventually([&] { return runs->load() == 2; }));
}

// Requests right after a check are taken as one, run when a second has
// passed since that check began; the thread is not woken for each.
TEST(CheckThread, RequestsSoonAfterACheckAreRunOnceWhenTheSecondIsUp) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    CheckThread thread([runs] { ++*runs; });
    EXPECT_TRUE(thread.request());
    ASSERT_TRUE(eventually([&] { return runs->load() == 1; }));
    ASSERT_TRUE(eventually([&] { return thread.request(); }));  // taken once the first check has ended
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(thread.request()) << "request " << i;
    ASSERT_TRUE(eventually([&] { return runs->load() == 2; }));
    ASSERT_TRUE(eventually([&] { return thread.request(); }));
    ASSERT_TRUE(eventually([&] { return runs->load() == 3; }));
}

}  // namespace
}  // namespace brimvane
