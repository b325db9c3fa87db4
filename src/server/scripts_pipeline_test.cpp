// The player's scripts at their points of the real pipeline, run by the real
// script host on real Lua against the fake game server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>

#include "core/console.h"
#include "core/database.h"
#include "core/logging.h"
#include "core/uri.h"
#include "scripts/script_runners.h"
#include "server/proxy_chat.h"
#include "server/proxy_pipeline.h"
#include "support/pipeline_server.h"
#include "support/server_pipeline_fixture.h"
#include "support/test_context.h"

namespace brimvane {
namespace {

using servertest::eventually;

const std::string kCookie = "PHPSESSID=sessa";
// A script file returns one function. This one hands the page text back untouched, so a test that
// replaces a single script sees only that script's effect in the answer.
const std::string kUnchanged = "return function(p) return p.text end\n";

// Calls the page and chat handlers directly, with no browser socket between. The constructor gives
// every script file a neutral default, and each test overwrites just those it is about before
// sending its first request.
class ScriptsInPipeline : public servertest::PipelineFixture {
protected:
    ScriptsInPipeline() {
        installScripts(std::make_shared<LuaScripts>());
        std::filesystem::create_directories(dir_.path() + "/scripts");
        for (const char* path : {kProcessPageScript, kAutomateScript, kPrinterScript, kChatScript})
            script(path, kUnchanged);
        // Intercept is given the request and not a page, so it has no text to pass through and
        // must fetch one. This default sends a GET for the path alone: the query is dropped, so a
        // test that needs it must install its own script.
        script(kInterceptScript, "return function(r) return submit_page('GET', r.requestpath) end\n");
    }

    void script(const std::string& path, const std::string& text) { testsupport::writeFile(dir_.file(path), text); }

    // `base` points the request at another game server than the fixture's own; left out, the
    // request goes to `game_`.
    brimvane::HttpResponse get(const std::string& target, std::optional<std::string> base = std::nullopt) {
        return proxyHandler(brimvane::mkuri(target), std::nullopt, connectionRef(kCookie, false, std::move(base)));
    }
    brimvane::HttpResponse chat(const std::string& target) {
        return chatHandler(brimvane::mkuri(target), std::nullopt, connectionRef(kCookie, true));
    }

    // The table's rows once they are `expected` (the writer stores each change
    // in turn), else as they are when the wait ends.
    std::map<std::string, std::string> stateRows(const std::string& table,
                                                 const std::map<std::string, std::string>& expected) {
        // Declared outside the lambda so that the rows of the last try outlive a wait that runs
        // out, and the caller's comparison can show them.
        std::map<std::string, std::string> rows;
        std::string path = dir_.path() + "/data/state/character-Testchar.state.sqlite3";
        eventually([&] {
            try {
                brimvane::Database db(path);
                // Each try reads the table afresh; without this, a row seen by an earlier try
                // could linger in the result.
                rows.clear();
                for (const auto& row : brimvane::dbQuery(db, "SELECT name, value FROM " + table + ";", {}))
                    rows[*row[0]] = *row[1];
                return rows == expected;
            } catch (...) {
                // A database or table that cannot be read yet counts as "not there yet" and leads
                // to another try, not to a failed test.
                return false;
            }
        });
        return rows;
    }
};

TEST_F(ScriptsInPipeline, InterceptFetchesThroughSubmitPage) {
    script(kInterceptScript,
           "return function(r)\n"
           "  local page, url = submit_page('GET', '/inventory.php', {{key = 'which', value = '2'}, {key = 'tag', value = 'a#b [c]'}})\n"
           "  local posted = submit_page('POST', '/inv.php', {{key = 'f', value = 'x y'}})\n"
           "  return r.request_type .. ' ' .. r.requestpath .. r.requestquery .. ': ' .. page .. ' / ' .. posted, url\n"
           "end\n");
    brimvane::HttpResponse answer = get("/main.php?x=1");
    EXPECT_EQ(answer.code, 200);
    // The script joins path and query with nothing between, so `requestquery` brings its own
    // question mark. The fake server's text names only the path, which is why the parameters are
    // checked on the recorded requests below.
    EXPECT_EQ(answer.body, "GET /main.php?x=1: page /inventory.php / page /inv.php");
    auto fetched = game_.requestsTo("/inventory.php");
    ASSERT_EQ(fetched.size(), 1u);
    // Names and values are form-encoded: "a#b [c]" becomes "a%23b+%5Bc%5D". A bare '#' would start
    // a fragment and cut the value short.
    EXPECT_EQ(fetched[0].pathAndQuery(), "/inventory.php?which=2&tag=a%23b+%5Bc%5D");
    auto posted = game_.requestsTo("/inv.php");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, "f=x+y");
    EXPECT_TRUE(game_.requestsTo("/main.php").empty());  // the script chose what to fetch
    auto rows = pageloads(2);
    ASSERT_EQ(rows.size(), 2u);
    // Compared as a set, so the test does not depend on which of the two rows was stored first.
    // The POST's row holds the bare path, without its form fields.
    std::set<std::optional<std::string>> requested = {rows[0][6], rows[1][6]};
    EXPECT_EQ(requested, (std::set<std::optional<std::string>>{"/inventory.php?which=2&tag=a%23b+%5Bc%5D", "/inv.php"}));
    std::string luaLog = logFile(kLuaLog);
    // The match starts at "ms]" because the elapsed time before it differs from run to run.
    EXPECT_NE(luaLog.find("ms] < submit_page_func " + game_.baseUrl() + "inventory.php?which=2"), std::string::npos)
        << luaLog;
}

TEST_F(ScriptsInPipeline, FailedFetchGivesTheScriptTheErrorPage) {
    script(kInterceptScript,
           "return function(r) local page, url = submit_page('GET', '/redir.php', {{key = 'kind', value = 'loop'}})\n"
           "  return url .. ' ' .. page, '/x' end\n");
    ConsoleCapture console;
    brimvane::HttpResponse answer = get("/main.php");
    // A failed fetch does not raise in the script: `submit_page` returns the error markup as the
    // page and "/error" as its URL, and the script runs on to its own return. `rfind` with
    // position 0 is a prefix test.
    EXPECT_EQ(answer.body.rfind("/error <pre", 0), 0u) << answer.body;
    EXPECT_NE(answer.body.find("process-page.lua exception: "), std::string::npos);
    EXPECT_TRUE(answer.body.ends_with("{ Brimvane page processing. }"));
}

TEST_F(ScriptsInPipeline, AsyncFetchesAllReachTheGameServerBeforeTheFirstCallback) {
    // A game server that holds back every answer to a "/held" page until
    // the test has seen all three requests arrive.
    std::mutex mutex;
    // These three are declared before the server, whose handler uses them by reference, so they
    // are destroyed after it.
    std::condition_variable changed;
    bool released = false;
    testsupport::PipelineServer server([&](const testsupport::ReceivedRequest& request) {
        // Status questions are answered at once; only the "/held" pages wait for the test.
        if (request.path.rfind("/api.php", 0) == 0)
            return testsupport::ServerReply{testsupport::httpAnswer(testsupport::statusJson("Testchar", 1000, 4, 2))};
        if (request.path.rfind("/held", 0) == 0) {
            std::unique_lock<std::mutex> lock(mutex);
            // The wait checks `released` itself, so a request arriving after the release passes
            // straight through. The 30 seconds only bound the wait.
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        }
        return testsupport::ServerReply{testsupport::httpAnswer("page " + request.path)};
    });
    auto release = [&] {
        // The flag changes under the mutex, so a handler that has just found it false cannot miss
        // the notification before it sleeps.
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    };
    // All three requests are started before `a()` is called. If starting one waited for its
    // answer, only "/held1.php" would arrive and the count below would stop at 1. The second `a()`
    // checks that a callback can be asked again for the same page.
    script(kInterceptScript,
           "return function(r)\n"
           "  local a = async_submit_page('GET', '/held1.php')\n"
           "  local b = async_submit_page('GET', '/held2.php', {{key = 'n', value = '2'}})\n"
           "  local c = async_submit_page('POST', '/held3.php', {{key = 'x', value = '1'}})\n"
           "  local pa = a() local pb = b() local pc, uc = c()\n"
           "  return pa .. '|' .. pb .. '|' .. pc .. '|' .. tostring(a() == pa), uc\n"
           "end\n");
    // `get` blocks until the held answers come, so it needs a thread of its own while this one
    // counts the arrivals and releases them.
    auto answer = std::async(std::launch::async, [&] { return get("/main.php", server.url()); });
    auto heldCount = [&] {
        size_t held = 0;
        for (const auto& request : server.requests()) held += request.path.rfind("/held", 0) == 0;
        return held;
    };
    bool allThreeSent = eventually([&] { return heldCount() == 3; }, 20);
    // Released whether or not all three arrived, and before the check is reported; otherwise
    // `answer.get()` would sit out the handler's time limit.
    release();
    EXPECT_TRUE(allThreeSent) << heldCount() << " of the three requests arrived while the answers were held";
    brimvane::HttpResponse page = answer.get();
    EXPECT_EQ(page.body, "page /held1.php|page /held2.php?n=2|page /held3.php|true");
    std::string luaLog = logFile(kLuaLog);
    EXPECT_NE(luaLog.find("ms] < async_submit_page_func requested\n"), std::string::npos);
    EXPECT_NE(luaLog.find("ms] < async_submit_page_func result " + server.url() + "held3.php\n"), std::string::npos);
}

TEST_F(ScriptsInPipeline, ProcessPageCountsPagesInTheDaySet) {
    // State values are text, hence `tonumber` and `tostring`. On the first page nothing is stored,
    // so `or 0` starts the count and the page gets #1.
    script(kProcessPageScript,
           "return function(p) local n = (tonumber(get_state('day', 'pages')) or 0) + 1\n"
           "  set_state('day', 'pages', tostring(n)) return p.text .. ' #' .. n end\n");
    // Character 6 of the expected text is the page's letter: "page /a.php #1" gives 'a' and so
    // requests "/a.php".
    for (const char* expected : {"page /a.php #1", "page /b.php #2"})
        EXPECT_EQ(get(std::string("/") + expected[6] + ".php").body, expected);
    const std::map<std::string, std::string> expected{{"pages", "2"}};
    // The answer can be out before the change is stored, so the rows are waited for. Equality also
    // demands that the second `set_state` replaced the first value.
    EXPECT_EQ(stateRows("day_5_2", expected), expected);
}

TEST_F(ScriptsInPipeline, AutomateFetchesAFurtherPageAndPrinterAddsLinksAndStatus) {
    script(kAutomateScript,
           "return function(p) local extra = submit_page('GET', '/charpane.php') return p.text .. ' + ' .. extra end\n");
    script(kPrinterScript,
           "return function(p) local status = get_status_info()\n"
           "  return p.text .. ' | ' .. status.name .. ' ' .. make_href('/inv.php', {{key = 'which', value = '2'},\n"
           "    {key = 'q', value = 'x y#'}}) end\n");
    // The order shows in the text: the printer receives what automate returned. The extra page
    // appears bare, without a printer suffix of its own, so a page fetched by a script is not sent
    // through the scripts again.
    EXPECT_EQ(get("/main.php").body,
              "page /main.php + <html><body>charpane of Testchar</body></html> | Testchar /inv.php?which=2&q=x+y%23");
}

TEST_F(ScriptsInPipeline, ChatKeepsACounterAndIsReadFreshEveryTime) {
    script(kChatScript,
           "return function(p) local n = (tonumber(get_chat_state('seen')) or 0) + 1\n"
           "  set_chat_state('seen', tostring(n)) return p.text .. ' ' .. n end\n");
    EXPECT_EQ(chat("/newchatmessages.php").body, "page /newchatmessages.php 1");
    EXPECT_EQ(chat("/newchatmessages.php").body, "page /newchatmessages.php 2");
    // The edit takes effect on the next chat request, while the counter, kept outside the script,
    // is still 2.
    script(kChatScript, "return function(p) return 'edited ' .. get_chat_state('seen') end\n");
    EXPECT_EQ(chat("/newchatmessages.php").body, "edited 2");
}

TEST_F(ScriptsInPipeline, ErrorRaisedInsideACallbackReachesTheScript) {
    game_.setModes({{"items", {{"12", "not json"}}}});
    // `pcall` returns false and the error, and `select(2, ...)` keeps only the error, so `e ==
    // again` compares the messages of two calls of one callback. For "/raise.php" a third call
    // runs outside `pcall` and ends the script.
    script(kInterceptScript,
           "return function(r) local answer = get_api_itemid_info(12)\n"
           "  local ok, e = pcall(answer) local again = select(2, pcall(answer))\n"
           "  if r.requestpath == '/raise.php' then answer() end\n"
           "  return tostring(ok) .. ' ' .. tostring(e == again) .. ' ' .. e, '/x' end\n");
    ConsoleCapture console;
    EXPECT_EQ(get("/main.php").body, "false true Error loading API, page returned: not json");
    size_t itemQuestions = 0;
    // "/api.php" is asked other things too, so only item questions for id 12 are counted, each
    // adding 1. The count is taken before "/raise.php" runs the script again.
    for (const auto& request : game_.requestsTo("/api.php"))
        itemQuestions += request.pathAndQuery().find("what=item") != std::string::npos &&
                         request.pathAndQuery().ends_with("&id=12");
    EXPECT_EQ(itemQuestions, 1u);  // the second call of the callback sent nothing
    brimvane::HttpResponse raised = get("/raise.php");
    // An error the script does not catch still gives the browser an ordinary 200 answer, with the
    // script's name and the message in its body.
    EXPECT_EQ(raised.code, 200);
    EXPECT_NE(raised.body.find("intercept.lua error: error running code (scripts/intercept.lua):\nError loading API"),
              std::string::npos)
        << raised.body;
    EXPECT_TRUE(console.contains("lua error in get_api_itemid_info_callback: Error loading API, page returned: not json"));
}

TEST_F(ScriptsInPipeline, ScriptsAreSetUpOnceAndThenReused) {
    get("/a.php");
    get("/b.php");
    std::string timing = logFile(kTimingLog);
    size_t setups = 0;
    // `++at` steps past the start of the last match, so the next search cannot find the same line
    // again.
    for (size_t at = 0; (at = timing.find(">] setup lua instance: ", at)) != std::string::npos; ++at) ++setups;
    // Setting up afresh for each of the two pages would give 8. The chat script is not among them,
    // as no chat request was made.
    EXPECT_EQ(setups, 4u);  // intercept, process, automate, printer: once each
    EXPECT_EQ(timing.find("close lua"), std::string::npos);
}

}  // namespace
}  // namespace brimvane
