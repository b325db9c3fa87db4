// The threads behind the page road: page loads reuse the threads they find
// instead of starting their own, and several pages in flight still keep their
// send order, rows and http-log lines.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/logging.h"
#include "core/thread_tools.h"
#include "server/proxy_context.h"
#include "server/proxy_page.h"
#include "support/server_pipeline_fixture.h"

namespace brimvane {
namespace {

using servertest::PipelineFixture;

const std::string kCookie = "PHPSESSID=sessa";

// The ids of the threads of this process at this moment.
std::set<std::string> liveThreadIds() {
    std::set<std::string> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return ids;
    while (dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    ::closedir(tasks);
    return ids;
}

std::vector<std::string> loggedPaths(const std::string& httpLog) {
    std::vector<std::string> paths;
    for (size_t at = 0; (at = httpLog.find("ms] ", at)) != std::string::npos; at += 4)
        paths.push_back(httpLog.substr(at + 4, httpLog.find('\n', at) - at - 4));
    return paths;
}

class PageRoad : public PipelineFixture {
protected:
    brimvane::PageOutcome load(const brimvane::RefType& ref, const std::string& path) {
        return ref.processing().pageFetcher(ref, brimvane::mkuri(path), std::nullopt)();
    }
};

TEST_F(PageRoad, PageLoadsReuseThreadsInsteadOfStartingTheirOwn) {
    brimvane::RefType ref = makeRef(connectionRef(kCookie));
    // With their status queries all within one connection's 80 requests; the
    // warm-up lets the pool reach the few threads that pages use side by side.
    constexpr size_t kWarmUp = 15, kPages = 20;
    for (size_t i = 0; i < kWarmUp; ++i) load(ref, "/warm.php");
    pageloads(kWarmUp);

    // Sampled after every page: a thread started per page would show up in
    // one of the samples; the pool settles at a few threads.
    std::set<std::string> before = liveThreadIds(), started;
    for (size_t i = 0; i < kPages; ++i) {
        EXPECT_EQ(brimvane::pageText(load(ref, "/page" + std::to_string(i) + ".php")), "page /page" + std::to_string(i) + ".php");
        for (const auto& id : liveThreadIds())
            if (!before.count(id)) started.insert(id);
    }
    auto rows = pageloads(kWarmUp + kPages);
    EXPECT_EQ(rows.size(), kWarmUp + kPages);
    EXPECT_LE(started.size(), 6u) << started.size() << " threads appeared over " << kPages << " page loads";
}

TEST_F(PageRoad, PagesInFlightKeepTheirSendOrderRowsAndHttpLogOrder) {
    brimvane::RefType ref = makeRef(connectionRef(kCookie));
    constexpr int kPages = 6;
    std::vector<brimvane::Waiter<brimvane::PageOutcome>> waits;
    for (int i = 0; i < kPages; ++i)
        waits.push_back(ref.processing().pageFetcher(ref, brimvane::mkuri("/f" + std::to_string(i) + ".php"), std::nullopt));
    for (int i = kPages - 1; i >= 0; --i) EXPECT_EQ(brimvane::pageText(waits[i]()), "page /f" + std::to_string(i) + ".php");

    std::vector<std::string> pagesSent, pagesLogged;
    for (const auto& request : game_.requests())
        if (request.pathAndQuery().rfind("/f", 0) == 0) pagesSent.push_back(request.pathAndQuery());
    for (const auto& path : loggedPaths(logFile(kHttpLog)))
        if (path.rfind("/f", 0) == 0) pagesLogged.push_back(path);
    std::vector<std::string> called;
    for (int i = 0; i < kPages; ++i) called.push_back("/f" + std::to_string(i) + ".php");
    EXPECT_EQ(pagesSent, called);
    EXPECT_EQ(pagesLogged, called);

    auto rows = pageloads(kPages);
    ASSERT_EQ(rows.size(), size_t(kPages));
    std::set<std::string> recorded, expected(called.begin(), called.end());
    for (const auto& row : rows) recorded.insert(*row[6]);
    EXPECT_EQ(recorded, expected);
}

TEST_F(PageRoad, AWaitingCallerProcessesItsPageItselfWhileAPageInFlightIsProcessedAtOnceBeside) {
    brimvane::RefType ref = makeRef(connectionRef(kCookie));
    EXPECT_EQ(brimvane::pageText(brimvane::loadPage(ref, brimvane::mkuri("/waited.php"), std::nullopt)), "page /waited.php");
    ASSERT_EQ(scripts_->processThreads().size(), 1u);
    EXPECT_EQ(scripts_->processThreads()[0], std::this_thread::get_id());

    // Processed before anyone waits for it, on a thread of its own.
    auto wait = ref.processing().pageFetcher(ref, brimvane::mkuri("/inflight.php"), std::nullopt);
    servertest::eventually([&] { return scripts_->processRuns.load() == 2; });
    ASSERT_EQ(scripts_->processThreads().size(), 2u);
    EXPECT_NE(scripts_->processThreads()[1], std::this_thread::get_id());
    EXPECT_EQ(brimvane::pageText(wait()), "page /inflight.php");
    EXPECT_EQ(pageloads(2).size(), 2u);
}

// Counted at once, without waiting for rows to come.
size_t pageloadRowsNow(const std::string& path) {
    if (!std::filesystem::exists(path)) return 0;
    brimvane::Database db(path);
    if (brimvane::dbQuery(db, "SELECT name FROM sqlite_master WHERE name = 'pageloads';", {}).empty()) return 0;
    return brimvane::dbQuery(db, "SELECT idx FROM pageloads;", {}).size();
}

// A large page's row is written before the page goes on to the scripts after
// process-page.lua, so their copies of it never meet the row's; a small
// page's row is written beside them.
TEST_F(PageRoad, ALargePagesRowIsWrittenBeforeThePageGoesOn) {
    const std::string large(size_t(1) << 20, 'L');
    game_.setModes({{"pages", {{"/large.php", large}}}});
    brimvane::RefType ref = makeRef(connectionRef(kCookie));
    EXPECT_EQ(brimvane::pageText(brimvane::loadPage(ref, brimvane::mkuri("/large.php"), std::nullopt)), large);
    EXPECT_EQ(pageloadRowsNow(pageloadDbPath()), 1u) << "written when the page came back";

    EXPECT_EQ(brimvane::pageText(brimvane::loadPage(ref, brimvane::mkuri("/small.php"), std::nullopt)), "page /small.php");
    auto rows = pageloads(2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0][9], large);
    EXPECT_EQ(*rows[1][6], "/small.php");
}

// On a browser's connection thread the start of a page's logger waits for
// the answer; a large page after it in the same request, whose row is
// waited for at once, neither waits for that wake nor overtakes the row.
TEST_F(PageRoad, ALargePageAfterASmallOneInOneRequestHasBothRowsInOrder) {
    const std::string large(size_t(1) << 20, 'L');
    game_.setModes({{"pages", {{"/large.php", large}}}});
    brimvane::RefType ref = makeRef(connectionRef(kCookie));
    load(ref, "/warm.php");
    pageloads(1);
    {
        brimvane::AfterAnswer answerScope;
        EXPECT_EQ(brimvane::pageText(brimvane::loadPage(ref, brimvane::mkuri("/small.php"), std::nullopt)), "page /small.php");
        EXPECT_EQ(brimvane::pageText(brimvane::loadPage(ref, brimvane::mkuri("/large.php"), std::nullopt)), large);
        EXPECT_EQ(pageloadRowsNow(pageloadDbPath()), 3u) << "both written when the large page came back";
    }
    auto rows = pageloads(3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[1][6], "/small.php");
    EXPECT_EQ(*rows[2][6], "/large.php");
}

// A page's logger that waits for the status answer behind the page is
// waited for at the end of a run, and only within the bound given.
TEST_F(PageRoad, PageLoggersStillWaitingForTheirStatusAreWaitedForWithinABound) {
    brimvane::RefType ref = makeRef(connectionRef(kCookie));
    load(ref, "/first.php");
    pageloads(1);
    game_.setModes({{"hold_prefixes", {"/api.php"}}});
    EXPECT_EQ(brimvane::pageText(load(ref, "/second.php")), "page /second.php");
    EXPECT_EQ(finishPageLoggers(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)), 1u);
    game_.command({{"cmd", "release"}});
    EXPECT_EQ(finishPageLoggers(std::chrono::steady_clock::now() + std::chrono::seconds(30)), 0u);
    EXPECT_EQ(pageloads(2).size(), 2u);
}

}  // namespace
}  // namespace brimvane
