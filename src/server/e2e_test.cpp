// The brimvane program itself against the fake game server, with a real
// loopback client as the browser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "core/database.h"
#include "core/pageload_log.h"
#include "core/platform.h"
#include "core/session_key.h"
#include "game/api.h"
#include "support/end_to_end_fixture.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using servertest::BrowserAnswer;
using servertest::EndToEnd;
using servertest::Environment;
using servertest::eventually;

// Compared with the whole body below, so a change of even one character in the program's text has
// to be made here too.
const std::string kNotReadyText = "Error: Brimvane is still loading data files. Try again in a minute.";

TEST_F(EndToEnd, AnswersNotReadyUntilTheFirstDataFileCheckHasEnded) {
    // The hold is in place before the program starts. Set any later, the check could finish first
    // and the 503 answers would not be there to see.
    game_.setModes({{"hold_prefixes", {"/brimvane/"}}});
    start({{"BRIMVANE_UPDATE_SERVER", game_.baseUrl()}});
    // The check has reached the (held) data mirror.
    ASSERT_TRUE(eventually([&] { return !game_.requests().empty(); })) << program_->output();
    // One path the program answers itself and one it passes on to the game: both get the same 503
    // until the check has ended.
    for (const char* target : {"/brimvane-test", "/main.php"}) {
        BrowserAnswer answer = servertest::browserGet(port_, target);
        EXPECT_EQ(answer.status, 503) << target;
        EXPECT_EQ(answer.body, kNotReadyText);
        EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{
                                      {"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
    }
    // The 503 for /main.php came from the program alone; the request was not passed on, nor kept
    // to be sent later.
    EXPECT_TRUE(game_.requestsTo("/main.php").empty());

    game_.command({{"cmd", "release"}});
    // Polled, because the check still has work to do after the release and the program answers 503
    // until that is done.
    ASSERT_TRUE(eventually([&] { return servertest::browserGet(port_, "/brimvane-test").status == 200; }))
        << program_->output();
    BrowserAnswer test = servertest::browserGet(port_, "/brimvane-test");
    EXPECT_EQ(test.body, "Brimvane is alive.");
    EXPECT_EQ(servertest::browserGet(port_, "/main.php").body, "page /main.php");
    EXPECT_TRUE(program_->hasLine("Starting..."));
}

TEST_F(EndToEnd, StartsWithAWarningWhenTheScriptsAreMissing) {
    // Removed before the start, since the warning is part of what the program prints while
    // starting.
    std::filesystem::remove_all(dir_.path() + "/scripts");
    startServing();
    EXPECT_TRUE(program_->hasLine("WARNING: Trying to start without required files in the \"scripts\" directory."));
    EXPECT_TRUE(program_->hasLine("         Did you unzip the files correctly?"));
    // Missing scripts are a warning and not a reason to stop. The status shows that the program
    // answers; it says nothing about the page, as an error page also comes with 200 (see the next
    // test).
    EXPECT_EQ(servertest::browserGet(port_, "/main.php").status, 200);
}

TEST_F(EndToEnd, UnreachableGameServerGivesTheRedErrorPage) {
    startServing({{"BRIMVANE_SERVER", "http://127.0.0.1:" + std::to_string(unusedPort_) + "/"}});
    BrowserAnswer answer = servertest::browserGet(port_, "/main.php");
    // The failure is told in the page and not in the status, so a browser shows the text like any
    // other page.
    EXPECT_EQ(answer.status, 200);
    // rfind with position 0 can match at the very start alone, so this means "begins with". The
    // text after "(exception: " depends on the system and is left out of the comparison.
    EXPECT_EQ(answer.body.rfind("<pre style=\"color: red\">process-page.lua exception: Network connection error "
                                "while loading /main.php (exception: ", 0),
              0u)
        << answer.body;
    EXPECT_TRUE(answer.body.ends_with("{ Brimvane page processing. }"));
}

TEST_F(EndToEnd, RequestThatCannotBeReadIsClosedWithoutAnswer) {
    startServing();
    BrowserAnswer answer = servertest::sendRaw(port_, "GARBAGE\r\n\r\n");
    EXPECT_FALSE(answer.received);
    EXPECT_TRUE(program_->waitForOutput("recverror ErrorParse")) << program_->output();
    // One unreadable request costs its own connection and nothing more: the next browser is served
    // as usual.
    EXPECT_EQ(servertest::browserGet(port_, "/brimvane-test").status, 200);
}

TEST_F(EndToEnd, PortInUseOrNoPortNumberEndsTheRunAsAFailure) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;  // as the fixture's reservation of the port has
    // Linux lets two sockets bind the same port if both have SO_REUSEADDR and neither listens yet.
    // Without the option the bind below would fail beside the fixture's reservation.
    ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is what makes the port truly taken: from here on another bind to it fails, even
    // with SO_REUSEADDR.
    ASSERT_EQ(::listen(holder, 1), 0);
    // The first value is the port that `holder` occupies. "abc" and the empty string are not
    // numbers, and 0 and 65536 lie just outside the range 1 to 65535.
    for (const std::string& value : {std::to_string(port_), std::string("abc"), std::string("0"),
                                     std::string("65536"), std::string("")}) {
        SCOPED_TRACE("BRIMVANE_PORT=" + value);
        start({{"BRIMVANE_PORT", value}});
        // The result is an optional, so a wait that ends without an exit code fails this check as
        // well as a wrong code does.
        EXPECT_EQ(program_->waitForExit(), std::optional<int>(1));
        std::string output = program_->output();
        // The leading line break makes sure that the message begins a line of its own and is not
        // part of another one.
        EXPECT_NE(output.find("\nmainError: "), std::string::npos) << output;
        EXPECT_TRUE(output.ends_with("\nDone! (main finished)\n")) << output;
    }
    ::close(holder);
}

TEST_F(EndToEnd, InterruptSignalsEndTheRunWithTheirTwoLines) {
    // The signal ends the process, so the second signal needs a run of its own.
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        startServing();
        program_->sendSignal(signal);
        // An interrupt counts as a normal end with code 0, although it is reported as a mainError;
        // the port failures above end with 1.
        EXPECT_EQ(program_->waitForExit(), std::optional<int>(0));
        EXPECT_TRUE(program_->output().ends_with("mainError: user interrupt\nDone! (main finished)\n"))
            << program_->output();
    }
}

// Adds to the fixture what the tests of the shutdown share: a way to keep the database writer
// stuck, and readers for what the run printed and logged. The tests differ in when they give the
// lock back, before or after the run has ended.
class EndToEndAtInterrupt : public EndToEnd {
protected:
    // With page 0, which is written before the lock is taken, a run that stores everything leaves
    // 20 + 1 = 21 rows.
    static constexpr size_t kQueuedPages = 20;

    // One page load written, then kQueuedPages more queued behind the write
    // lock that `holder_` takes: the writer waits on the first of them, for
    // as long as the test holds the lock, however slowly the pages come.
    void queuePageLoadsBehindALock() {
        // 120000 ms are two minutes, so the writer keeps waiting for the lock and does not give up
        // with a busy error while a test is still under way.
        startServing({{"BRIMVANE_TEST_DB_BUSY_TIMEOUT_MS", "120000"}});
        // Page 0 is loaded while nobody holds the lock. Its row proves that the log file and its
        // table exist before `holder_` opens the same file.
        ASSERT_EQ(servertest::browserGet(port_, "/main.php?page=0", cookie_).status, 200);
        ASSERT_EQ(pageloadRows(1).size(), 1u) << program_->output();
        holder_ = std::make_unique<brimvane::Database>(dir_.path() + "/data/logs/raw/Testchar-5.ascension-log.sqlite3");
        // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would take it no earlier than
        // the first write, and the program's writer would not be held up.
        brimvane::dbExec(*holder_, "BEGIN IMMEDIATE;", {});
        // These pages are answered with 200 although their rows cannot be written yet: the answer
        // to the browser does not wait for the log.
        for (size_t i = 1; i <= kQueuedPages; ++i)
            ASSERT_EQ(servertest::browserGet(port_, "/main.php?page=" + std::to_string(i), cookie_).status, 200);
    }

    void expectTheTwoLastLines() {
        // The exit is awaited before the output is read, since ends_with makes sense only once
        // nothing more can be printed.
        EXPECT_EQ(program_->waitForExit(), std::optional<int>(0));
        EXPECT_TRUE(program_->output().ends_with("mainError: user interrupt\nDone! (main finished)\n"))
            << program_->output();
    }

    // The requested URLs of the page-load rows that begin with `prefix`, as
    // the file holds them now.
    std::vector<std::string> loggedUrlsStartingWith(const std::string& prefix) {
        std::vector<std::string> urls;
        std::string path = dir_.path() + "/data/logs/raw/Testchar-5.ascension-log.sqlite3";
        if (!std::filesystem::exists(path)) return urls;  // no page was ever logged
        brimvane::Database db(path);
        // Rows without a URL are passed over. Ordering by idx gives the rows in the order of their
        // numbers.
        for (const auto& row : brimvane::dbQuery(db, "SELECT requestedurl FROM pageloads ORDER BY idx;", {}))
            if (row[0] && row[0]->rfind(prefix, 0) == 0) urls.push_back(*row[0]);
        return urls;
    }

    // The requests the run closed without an answer when its bound ran out.
    size_t unansweredAtTheBound() {
        const std::string line = "\nbrowser requests: ";
        std::string output = program_->output();
        size_t at = output.find(line);
        // For "browser requests: 1 not finished in time", stoul reads the 1 and stops at the
        // blank. Without such a line nothing was cut off, which counts as 0.
        return at == std::string::npos ? 0 : std::stoul(output.substr(at + line.size()));
    }

    // Once the program has taken the interrupt, its port refuses connections.
    bool refusesConnections() {
        // Polled, because a signal is taken some time after it was sent. A probe that still gets
        // through is closed at once, so that it does not linger as a browser.
        return eventually([&] {
            int fd = servertest::connectLoopback(port_);
            if (fd < 0) return true;
            ::close(fd);
            return false;
        });
    }

    // One cookie for every page of a test, so all of them belong to the same game session.
    const std::vector<std::pair<std::string, std::string>> cookie_ = {{"Cookie", "PHPSESSID=rows"}};
    // Empty until queuePageLoadsBehindALock() has run. It stays open after the program has ended,
    // so a test can use it to read the rows or to roll back.
    std::unique_ptr<brimvane::Database> holder_;
};

// Every browser's request is read before the signal, and the game server
// holds the page of one while the others wait for their turn. Each page is
// then answered with its row, or, on a machine too slow to finish them all
// within the bound, counted among those closed without an answer.
TEST_F(EndToEndAtInterrupt, PagesTakenBeforeTheSignalAreAnsweredAndLoggedBeforeTheRunEnds) {
    struct Case {
        int signal;
        int browsers;  // each a game session of its own
    };
    // First a lone page, then eight sessions at once, where seven have to wait behind the held
    // one.
    for (const Case& c : {Case{SIGINT, 1}, Case{SIGTERM, 8}}) {
        SCOPED_TRACE("signal " + std::to_string(c.signal) + ", browsers " + std::to_string(c.browsers));
        // The wait below expects exactly one request to /slow.php, so those of the round before
        // must not be counted.
        game_.reset();
        game_.setModes({{"hold_prefixes", {"/slow.php"}}});
        startServing();
        // The signal's number keeps the rounds apart in the log: with SIGINT, which is 2, the
        // first URL is /slow.php?signal=2&browser=0.
        const std::string prefix = "/slow.php?signal=" + std::to_string(c.signal) + "&browser=";
        std::vector<std::future<BrowserAnswer>> pages;
        for (int b = 0; b < c.browsers; ++b) {
            std::string cookie = "PHPSESSID=s" + std::to_string(c.signal) + "b" + std::to_string(b);
            // launch::async starts a thread now; a deferred call would send nothing before get().
            // Target and cookie are captured by value, because `b` and `cookie` change or are gone
            // while the thread still runs.
            pages.push_back(std::async(std::launch::async, [this, target = prefix + std::to_string(b), cookie] {
                return servertest::browserGet(port_, target, {{"Cookie", cookie}});
            }));
        }
        // A new game session opens its connection to the game server at
        // once, and it is made only after its first request was read.
        ASSERT_TRUE(eventually([&] {
            return game_.requestsTo("/slow.php").size() == 1 &&
                   testsupport::openTcpSocketsTowards(game_.port()) >= c.browsers;
        })) << program_->output();
        // Which thread gets through first is up to the scheduler, so the held page is asked from
        // the game server and not taken to be browser 0.
        const std::string heldAtTheSignal = game_.requestsTo("/slow.php").at(0).pathAndQuery();

        program_->sendSignal(c.signal);
        // The release has to wait until the program has taken the signal. Otherwise the pages
        // could be finished in normal running, and the test would show nothing about the shutdown.
        ASSERT_TRUE(refusesConnections()) << program_->output();
        game_.command({{"cmd", "release"}});

        std::vector<std::string> answered;
        for (int b = 0; b < c.browsers; ++b) {
            BrowserAnswer page = pages[static_cast<size_t>(b)].get();
            // A browser closed without an answer is no failure here; it has to turn up in the
            // count that is checked below.
            if (!page.received) continue;
            EXPECT_EQ(page.body, "page /slow.php");
            answered.push_back(prefix + std::to_string(b));
        }
        // Both the log file and the printed count are final only after the exit, so they are read
        // below this line.
        expectTheTwoLastLines();
        auto holds = [](const std::vector<std::string>& urls, const std::string& url) {
            return std::find(urls.begin(), urls.end(), url) != urls.end();
        };
        // The held page was released right after the signal and nothing was ahead of it, so this
        // one has to be answered even on a slow machine.
        EXPECT_TRUE(holds(answered, heldAtTheSignal)) << heldAtTheSignal << " not answered\n" << program_->output();
        std::vector<std::string> logged = loggedUrlsStartingWith(prefix);
        // Checked in one direction: an answered page must have its row. A row whose browser got no
        // answer is allowed.
        for (const std::string& url : answered) EXPECT_TRUE(holds(logged, url)) << url << " answered without its row";
        // No browser may drop out silently: with eight of them, six answers require a printed
        // count of 2.
        EXPECT_EQ(answered.size() + unansweredAtTheBound(), static_cast<size_t>(c.browsers)) << program_->output();
    }
}

TEST_F(EndToEndAtInterrupt, WritersStoreTheQueuedPageLoadsBeforeTheRunEnds) {
    queuePageLoadsBehindALock();
    // A page request the game server holds for the whole bound.
    game_.setModes({{"hold_prefixes", {"/slow.php"}}});
    // Started in its own thread, because the call blocks until the program answers or closes the
    // connection.
    auto held = std::async(std::launch::async, [&] { return servertest::browserGet(port_, "/slow.php", cookie_); });
    ASSERT_TRUE(eventually([&] { return !game_.requestsTo("/slow.php").empty(); }));

    program_->sendSignal(SIGINT);
    // Rolled back after the signal was sent, so the rows of pages 1 to 20 were still waiting when
    // the shutdown was asked for.
    brimvane::dbExec(*holder_, "ROLLBACK;", {});
    expectTheTwoLastLines();
    // The rollback ended the transaction of `holder_` but not its connection, so it sees what the
    // program wrote since.
    auto rows = brimvane::dbQuery(*holder_, "SELECT requestedurl FROM pageloads ORDER BY idx;", {});
    // 21 rows: page 0 from before the lock and the 20 queued ones. The held /slow.php was never
    // completed and has none.
    ASSERT_EQ(rows.size(), kQueuedPages + 1) << program_->output();
    // The last queued page is also the last row, so the end of the queue was not cut off.
    EXPECT_EQ(rows.back()[0], std::optional<std::string>("/main.php?page=" + std::to_string(kQueuedPages)));
    EXPECT_FALSE(held.get().received);
    game_.command({{"cmd", "release"}});
}

TEST_F(EndToEndAtInterrupt, APageTheGameServerReleasesOnlyAfterTheBoundGetsNoAnswer) {
    queuePageLoadsBehindALock();  // the writer stays stuck, so the run is still there when the page comes back
    game_.setModes({{"hold_prefixes", {"/slow.php"}}});
    auto held = std::async(std::launch::async, [&] { return servertest::browserGet(port_, "/slow.php", cookie_); });
    ASSERT_TRUE(eventually([&] { return !game_.requestsTo("/slow.php").empty(); }));

    program_->sendSignal(SIGTERM);
    // This line says that the bound has run out with one request open. Releasing the page before
    // it is printed would test an answer that is merely late, within the bound.
    ASSERT_TRUE(program_->waitForOutput("\nbrowser requests: 1 not finished in time\n"))
        << program_->output();
    game_.command({{"cmd", "release"}});
    EXPECT_FALSE(held.get().received);
    expectTheTwoLastLines();
    // Rolled back after the run has ended; any earlier, the writer would get free and the run
    // could end before the page came back.
    brimvane::dbExec(*holder_, "ROLLBACK;", {});
}

TEST_F(EndToEndAtInterrupt, AStuckWriterIsWaitedForOnlyABoundedTime) {
    queuePageLoadsBehindALock();
    program_->sendSignal(SIGINT);  // the lock stays until the run has ended
    // Giving up on the writer changes neither the exit code nor the last two lines; what tells of
    // it is the line checked next.
    expectTheTwoLastLines();
    EXPECT_NE(program_->output().find("\ndatabase writers: "), std::string::npos) << program_->output();
    brimvane::dbExec(*holder_, "ROLLBACK;", {});
}

TEST_F(EndToEnd, RunningOutOfDescriptorsPausesAcceptingUntilConnectionsClose) {
    startServing();
    // The sanitizer's first check of an object's type opens a pipe, which
    // fails with no descriptor left; so a browser that closes before its
    // request has that road checked while descriptors remain.
    ::close(servertest::connectLoopback(port_));
    ASSERT_TRUE(program_->waitForOutput("recverror ErrorClosed")) << program_->output();
    // Counted after the first connection was dealt with. It serves twice: as the base of the
    // limit, and as the level the program has to come back to.
    const size_t openBefore = program_->openFileCount();
    // With 30 descriptors open, the limit would be 38. Eight more is far below the 40 browsers to
    // come, so accept has to fail.
    ASSERT_TRUE(program_->limitOpenFiles(openBefore + 8));
    // Idle browsers: a few are taken and hold descriptors, the rest wait.
    std::vector<int> idle;
    // The connects succeed even when the program cannot accept: the kernel completes them and
    // keeps them in the listen queue.
    for (int i = 0; i < 40; ++i) idle.push_back(servertest::connectLoopback(port_));
    EXPECT_TRUE(program_->waitForOutput("accept: Too many open files; trying again when connections close"))
        << program_->output();
    for (int fd : idle) ::close(fd);

    // Polled, since the program first has to notice the closed connections before it has
    // descriptors for a new one.
    EXPECT_TRUE(eventually([&] { return servertest::browserGet(port_, "/brimvane-test").status == 200; }))
        << program_->output();
    // The page's road meets sanitizer checks of its own, which need a
    // descriptor too (see above): it waits until the closed browsers'
    // descriptors are all given back, however slowly the program gets to them.
    EXPECT_TRUE(eventually([&] { return program_->openFileCount() <= openBefore; })) << program_->openFileCount();
    EXPECT_EQ(servertest::browserGet(port_, "/main.php").body, "page /main.php") << program_->output();
    // A failed accept is something to wait out; it must not end the run as an error.
    EXPECT_EQ(program_->output().find("mainError"), std::string::npos) << program_->output();
}

TEST_F(EndToEnd, BrowserThatSendsTooLittleIsClosedWithoutAnAnswer) {
    startServing({{"BRIMVANE_TEST_BROWSER_TIME_LIMIT_MS", "300"}});
    const std::string line = "recverror ErrorMisc \"receiveHTTP the request was not complete in time\"";
    // Three ways of falling short: nothing at all, a head without its closing blank line, and a
    // body with 2 of the 10 bytes announced.
    for (const std::string& sent : {std::string(), std::string("GET /main.php HTTP/1.1\r\nHost: x"),
                                    std::string("POST /main.php HTTP/1.1\r\nContent-Length: 10\r\n\r\na=")}) {
        SCOPED_TRACE(sent);
        int fd = servertest::connectLoopback(port_);
        ASSERT_GE(fd, 0) << program_->output();
        EXPECT_EQ(servertest::exchangeOnSocket(fd, sent, 30), std::optional<std::string>(""));  // closed, no answer
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] {
        std::string output = program_->output();
        size_t count = 0;
        // Counts the places where the line occurs; going on from at + 1 finds the next one. One
        // line per browser is expected, so exactly 3.
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++count;
        return count == 3;
    })) << program_->output();
    // An incomplete request is not passed on, although the last two already name their page.
    EXPECT_TRUE(game_.requestsTo("/main.php").empty());
    EXPECT_EQ(servertest::browserGet(port_, "/brimvane-test").status, 200);
}

TEST_F(EndToEnd, ChatIsAnsweredWhileAPageRequestIsSlow) {
    startServing();
    game_.setModes({{"hold_prefixes", {"/slow.php"}}});
    auto slow = std::async(std::launch::async, [&] {
        return servertest::browserGet(port_, "/slow.php", {{"Cookie", "PHPSESSID=first"}});
    });
    ASSERT_TRUE(eventually([&] { return !game_.requestsTo("/slow.php").empty(); }));
    BrowserAnswer chat = servertest::browserGet(port_, "/newchatmessages.php", {{"Cookie", "PHPSESSID=second"}});
    EXPECT_EQ(chat.status, 200);
    EXPECT_TRUE(chat.headers.empty());
    EXPECT_EQ(chat.body, "page /newchatmessages.php");
    // Waiting for zero seconds just looks at the state. A timeout means that the page is still
    // open, so the chat answer did overtake it.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still held
    game_.command({{"cmd", "release"}});
    EXPECT_EQ(slow.get().body, "page /slow.php");
}

TEST_F(EndToEnd, FailingStateStoreAnswersTheLogout500AndDoesNotForwardIt) {
    startServing();
    // This text is not JSON, so the program cannot read the stored state when the logout needs it.
    game_.setModes({{"actionbar", "no document"}});
    BrowserAnswer answer = servertest::browserGet(port_, "/logout.php", {{"Cookie", "PHPSESSID=abc"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.rfind("Error:\n\n", 0), 0u);
    EXPECT_TRUE(game_.requestsTo("/logout.php").empty());
}

// ---- a misbehaving game server, and bad input from the browser ----------------

TEST_F(EndToEnd, StuckUpstreamAnswerFailsInTimeAndOtherSessionsGoOn) {
    startServing({{"BRIMVANE_UPSTREAM_TIMEOUT", "1"}});
    game_.setModes({{"hold_prefixes", {"/slow.php"}}});  // accepted, never answered
    auto slow = std::async(std::launch::async, [&] {
        return servertest::browserGet(port_, "/slow.php", {{"Cookie", "PHPSESSID=first"}});
    });
    ASSERT_TRUE(eventually([&] { return !game_.requestsTo("/slow.php").empty(); }));
    // Sent while the first session is stuck. A whole page here shows that the second session does
    // not wait for the first one's timeout.
    BrowserAnswer other = servertest::browserGet(port_, "/main.php", {{"Cookie", "PHPSESSID=second"}});
    EXPECT_EQ(other.body, "page /main.php");
    // get() alone would block without end if the program never gave up; this wait turns that into
    // a failed test.
    ASSERT_EQ(slow.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    BrowserAnswer stuck = slow.get();
    EXPECT_NE(stuck.body.find("Network connection error while loading /slow.php (exception: recv: timed out)"),
              std::string::npos)
        << stuck.body;
    // The stuck session goes on, on a new connection.
    EXPECT_EQ(servertest::browserGet(port_, "/main.php", {{"Cookie", "PHPSESSID=first"}}).body, "page /main.php");
    game_.command({{"cmd", "release"}});
}

TEST_F(EndToEnd, IdleKeepAliveClosesByTheGameServerCostNoClick) {
    startServing();
    game_.setModes({{"idle_close_seconds", 0.3}});
    // Each round waits until no connection to the game server is left, so the next click cannot
    // use the old one and has to open a new one.
    for (int click = 1; click <= 5; ++click) {
        SCOPED_TRACE(click);
        BrowserAnswer page = servertest::browserGet(port_, "/main.php?click=" + std::to_string(click),
                                                    {{"Cookie", "PHPSESSID=abc"}});
        EXPECT_EQ(page.body, "page /main.php");
        // The server closed the quiet connection and the program let go of its end.
        EXPECT_TRUE(eventually([&] { return testsupport::openTcpSocketsTowards(game_.port()) == 0; }));
    }
    // Five clicks, five requests: none was lost on a closed connection, and none was sent twice.
    EXPECT_EQ(game_.requestsTo("/main.php").size(), 5u);
}

TEST_F(EndToEnd, SmuggledHeaderBytesAndHugeBodiesAreClosedWithoutAnswer) {
    using namespace std::string_literals;
    startServing();
    struct Case {
        std::string request;
        std::string consoleLine;
    };
    // The second request needs the s suffix: as a plain C string it would end at the NUL byte, and
    // the byte under test would not be sent. 67108864 bytes are 64 MiB, far below the 10000000000
    // announced in the third.
    const std::vector<Case> cases = {
        {"GET /main.php HTTP/1.1\r\nUser-Agent: UA\rX-Injected: evil\r\n\r\n",
         "recverror ErrorParse \"receiveHTTP head line holds a carriage return\""},
        {"GET /main.php HTTP/1.1\r\nCookie: PHPSESSID=a\0X-Injected: evil\r\n\r\n"s,
         "recverror ErrorParse \"receiveHTTP head line holds a NUL byte\""},
        // Refused at once, while the client sits idle: nothing of the body comes.
        {"POST /login.php HTTP/1.1\r\nContent-Length: 10000000000\r\n\r\n",
         "recverror ErrorMisc \"receiveHTTP body larger than 67108864 bytes\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.consoleLine);
        int fd = servertest::connectLoopback(port_);
        ASSERT_GE(fd, 0);
        auto received = servertest::exchangeOnSocket(fd, c.request, 20);
        ::close(fd);
        // An empty optional stands for a connection that was left open, an empty string for one
        // closed without a byte. The two must not be mixed up.
        ASSERT_TRUE(received) << "closed by the program, not left open";
        EXPECT_EQ(*received, "") << "no answer";
        EXPECT_TRUE(program_->waitForOutput(c.consoleLine)) << program_->output();
    }
    EXPECT_TRUE(game_.requests().empty()) << "nothing reached the game server";
}

TEST_F(EndToEnd, PortAboveTheLimitFailsWithItsTextInsteadOfGoingToPort80) {
    struct Case {
        Environment settings;
        std::string text;
    };
    // The same bad port once in the game server's address and once in the proxy's. 99999 does not
    // fit into 16 bits; cut down, it would become 34463 and name another port.
    const std::vector<Case> cases = {
        {{{"BRIMVANE_SERVER", "http://127.0.0.1:99999/"}}, "port 99999 of "},
        {{{"BRIMVANE_USE_PROXY_SERVER", "127.0.0.1:99999"}}, "port 99999 of "},
    };
    for (const auto& c : cases) {
        startServing(c.settings);
        BrowserAnswer answer = servertest::browserGet(port_, "/main.php");
        // The message is checked in two pieces, its beginning here and its end below, so the
        // address between them is not compared.
        EXPECT_NE(answer.body.find("Network connection error while loading /main.php (exception: " + c.text),
                  std::string::npos)
            << answer.body;
        EXPECT_NE(answer.body.find("is above 65535)"), std::string::npos) << answer.body;
    }
    EXPECT_TRUE(game_.requests().empty());
}

TEST_F(EndToEnd, ShippedScriptsServeTheGameThroughTheScriptHost) {
    startServing();
    const std::vector<std::pair<std::string, std::string>> cookie = {{"Cookie", "PHPSESSID=abc"}};
    EXPECT_EQ(servertest::browserGet(port_, "/main.php?which=1", cookie).body, "page /main.php");
    // The plus sign matters: decoded as a form it would turn into a blank. The body check below
    // shows that the text is passed on as it came.
    EXPECT_EQ(servertest::browserPost(port_, "/echo.php", "a=1&b=x+y", cookie).status, 200);
    auto posted = game_.requestsTo("/echo.php");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].method, "POST");
    EXPECT_EQ(posted[0].body, "a=1&b=x+y");
    // The log may lag behind the answers, so its printer.lua entry is awaited. The other scripts
    // are then looked up once, which relies on their entries being written no later.
    ASSERT_TRUE(eventually([&] { return logFile("lua-log.txt").find("printer.lua") != std::string::npos; }));
    std::string luaLog = logFile("lua-log.txt");
    for (const char* script : {"intercept", "process-page", "automate", "printer"})
        EXPECT_NE(luaLog.find(std::string("run_lua_code:scripts/") + script + ".lua"), std::string::npos) << script;
    EXPECT_NE(luaLog.find("> submit_page_func"), std::string::npos);
}

TEST_F(EndToEnd, PlayersOwnScriptsChangeWhatTheBrowserGets) {
    // Written before the start, so the program finds the player's versions the first time it loads
    // a script.
    testsupport::writeFile(dir_.file("scripts/printer.lua"),
                           "return function(p) return p.text .. ' for ' .. get_status_info().name end\n");
    testsupport::writeFile(dir_.file("scripts/chat.lua"),
                           "return function(p) return string.upper(p.text) end\n");
    startServing();
    const std::vector<std::pair<std::string, std::string>> cookie = {{"Cookie", "PHPSESSID=abc"}};
    EXPECT_EQ(servertest::browserGet(port_, "/main.php", cookie).body, "page /main.php for Testchar");
    // Upper case from chat.lua and no " for Testchar" at the end: chat text does not pass through
    // printer.lua.
    EXPECT_EQ(servertest::browserGet(port_, "/newchatmessages.php", cookie).body, "PAGE /NEWCHATMESSAGES.PHP");
    // If this version were picked up, the next page would be "mine".
    testsupport::writeFile(dir_.file("scripts/intercept.lua"), "return function(r) return 'mine', '/mine' end\n");
    // intercept.lua is cached until the state is loaded again; chat.lua is read every time.
    EXPECT_EQ(servertest::browserGet(port_, "/main.php", cookie).body, "page /main.php for Testchar");
}

class EndToEndOverTls : public EndToEnd {
protected:
    // 0 instead of a fixed TLS port; the test asks tlsPort() which one is in use.
    EndToEndOverTls() : EndToEnd(testsupport::FakeGameServer::Options{true, 0}) {}
};

// The game server's TLS side on the standard port, its plain side elsewhere.
class EndToEndWithTlsOn443 : public EndToEnd {
protected:
    // On Linux, binding a port below 1024 normally needs extra rights, so these tests depend on an
    // environment that grants them.
    EndToEndWithTlsOn443() : EndToEnd(testsupport::FakeGameServer::Options{true, 443}) {}
};

TEST_F(EndToEndWithTlsOn443, PasswordLoginOfAPlainServerWithAPortGoesToPort443) {
    // BRIMVANE_SERVER is the plain "http://<the server's own address>:<port>/".
    startServing({{"SSL_CERT_FILE", game_.caCertFile()}});
    BrowserAnswer login = servertest::browserPost(port_, "/login.php", "loginname=Testchar&password=hunter2");
    ASSERT_EQ(login.status, 302) << program_->output();
    EXPECT_EQ(login.header("Set-Cookie")->rfind("PHPSESSID=sess0001Testchar", 0), 0u);
    auto posts = game_.requestsTo("/login.php");
    ASSERT_EQ(posts.size(), 1u);
    // The password arrived on the encrypted side, although the address in BRIMVANE_SERVER is a
    // plain one with another port.
    EXPECT_EQ(posts[0].listener, "tls");
}

TEST_F(EndToEndOverTls, BrowserLogsInPlaysChatsAndLogsOut) {
    std::string base = "https://127.0.0.1:" + std::to_string(*game_.tlsPort()) + "/";
    // The stored copy is from ascension 4, while the character is in 5, as the check after the
    // logout shows. So only the character's part may be taken over, and "kept" is the entry to
    // follow through.
    game_.setModes({{"actionbar",
                     "{\"pages\":[],\"brimvane state\":{\"character\":{\"name\":\"Testchar\",\"state\":"
                     "\"fromList [(\\\"kept\\\",\\\"yes\\\")]\"},\"ascension\":{\"ascension\":\"4\",\"state\":"
                     "\"fromList []\"},\"day\":{\"ascension-day\":\"4-1\",\"state\":\"fromList []\"},"
                     "\"timestamp\":{\"turnsplayed\":\"999\"}}}"}});
    startServing({{"BRIMVANE_SERVER", base}, {"SSL_CERT_FILE", game_.caCertFile()}});

    BrowserAnswer login = servertest::browserPost(port_, "/login.php", "loginname=Testchar&password=hunter2");
    ASSERT_EQ(login.status, 302) << program_->output();
    EXPECT_EQ(login.headerNames(), (std::vector<std::string>{"Set-Cookie", "Location", "Content-Type", "Cache-Control"}));
    EXPECT_EQ(login.header("Location"), std::optional<std::string>("game.php"));
    // Cuts off the cookie's attributes from the first semicolon on, which leaves the name=value
    // pair a browser would send back.
    std::string cookie = login.header("Set-Cookie")->substr(0, login.header("Set-Cookie")->find(';'));
    EXPECT_EQ(cookie, "PHPSESSID=sess0001Testchar");
    EXPECT_TRUE(program_->hasLine("Logging in over https..."));
    // The server's copy of an earlier ascension gives back the character set only.
    EXPECT_TRUE(program_->hasLine("  loaded settings: [\"skills\",\"account\"]")) << program_->output();
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/state/character-Testchar.state.sqlite3"));

    // Counted before the page is loaded, so that a later status query can be told from those the
    // login made.
    size_t statusQueries = game_.requestsTo("/api.php").size();
    BrowserAnswer page = servertest::browserGet(port_, "/main.php?which=1", {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "page /main.php");
    auto rows = pageloadRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::optional<std::string>("/main.php?which=1"));
    EXPECT_EQ(rows[0][1], std::optional<std::string>(base + "main.php?which=1"));
    EXPECT_EQ(rows[0][2], std::optional<std::string>("page /main.php"));
    // The row is compared with what get_sessid makes of the cookie, not with the cookie itself.
    EXPECT_EQ(rows[0][3], brimvane::get_sessid(cookie));
    EXPECT_FALSE(rows[0][4]);
    // The status was refreshed behind the page.
    EXPECT_TRUE(eventually([&] { return game_.requestsTo("/api.php").size() > statusQueries; }));

    BrowserAnswer chat = servertest::browserGet(port_, "/submitnewchat.php?graf=hi", {{"Cookie", cookie}});
    EXPECT_EQ(chat.status, 200);
    EXPECT_TRUE(chat.headers.empty());

    BrowserAnswer logout = servertest::browserGet(port_, "/logout.php", {{"Cookie", cookie}});
    EXPECT_EQ(logout.body, "page /logout.php");
    auto stored = brimvane::Json::parse(game_.actionbar());
    // The backslashes of the stored text are gone because parsing the JSON removes one level of
    // quoting; the entry itself came through login and logout unchanged.
    EXPECT_EQ(stored["brimvane state"]["character"]["state"], "fromList [(\"kept\",\"yes\")]");
    EXPECT_EQ(stored["brimvane state"]["ascension"]["ascension"], "5");
    auto order = game_.requests();
    // Both start past the end. If no state was stored, `store` stays there and the comparison
    // below fails. The first store is measured against the last logout forwarded, so the state was
    // saved before the session ended.
    size_t store = order.size(), forwarded = order.size();
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i].method == "POST" && order[i].pathAndQuery() == "/actionbar.php") store = std::min(store, i);
        if (order[i].pathAndQuery() == "/logout.php") forwarded = i;
    }
    EXPECT_LT(store, forwarded);

    // The log files may be written after the answer has gone out, so the logout's entry is awaited
    // before the others are read.
    EXPECT_TRUE(eventually([&] { return logFile("http-log.txt").find("/logout.php") != std::string::npos; }));
    EXPECT_NE(logFile("timing-log.txt").find("request: /main.php?which=1"), std::string::npos);
    EXPECT_NE(logFile("files-downloaded.txt").find("/main.php?which=1  Nothing"), std::string::npos);
    EXPECT_EQ(logFile("files-downloaded.txt").find("submitnewchat"), std::string::npos);  // chat leaves no such line
    // The secrets are looked for in everything the run printed, up to its last line.
    program_->sendSignal(SIGTERM);
    // Output that is still growing could print a secret after the search, so the run has to be
    // over first.
    ASSERT_EQ(program_->waitForExit(), std::optional<int>(0)) << program_->output();
    // The password and the session id, each looked for in the console output and in four log
    // files. The id is searched without "PHPSESSID=", so it is found in any form of line.
    for (const std::string& secret : {std::string("hunter2"), std::string("sess0001Testchar")}) {
        EXPECT_EQ(program_->output().find(secret), std::string::npos) << secret;
        for (const char* log : {"files-downloaded.txt", "timing-log.txt", "http-log.txt", "lua-log.txt"})
            EXPECT_EQ(logFile(log).find(secret), std::string::npos) << secret << " in " << log;
    }
}

}  // namespace
}  // namespace brimvane
