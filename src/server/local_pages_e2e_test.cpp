// The proxy's own pages, through the brimvane program itself against the fake
// game server, as a browser uses them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/database.h"
#include "server/proxy_local_pages.h"
#include "support/end_to_end_fixture.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using servertest::BrowserAnswer;
using servertest::eventually;

const std::string kCookie = "PHPSESSID=localpages";
const std::string kPwd = "0123456789abcdef0123456789abcdef";  // the fake game server's
const std::vector<std::string> kLocalPaths = {"/custom-clear-lua-script-cache", "/custom-logs", "/custom-settings",
                                              "/brimvane-automation-script"};

// intercept.lua counting its runs of the automation page (so a fresh instance
// starts again at 1), failing it on request; other pages are fetched.
const std::string kCountingIntercept = R"lua(local runs = 0
return function(request)
  if request.requestpath ~= "/brimvane-automation-script" then
    return submit_page("GET", request.requestpath)
  end
  runs = runs + 1
  if string.find(request.requestquery, "fail", 1, true) then error("automation <b>broke</b>") end
  return "automation run " .. runs .. " (" .. request.request_type .. ")", "/brimvane-automation-script"
end
)lua";

// printer.lua showing the "character" value "colour" on the settings page.
const std::string kColourPrinter = R"lua(return function(page)
  if page.requestpath == "/custom-settings" then
    return page.text .. " colour=[" .. get_state("character", "colour") .. "]"
  end
  return page.text .. " [printed]"
end
)lua";

// Shared helpers for the tests below: requests carry one session cookie unless a test passes
// another, and scripts go into the scripts directory of the test's own data. The tests write their
// scripts and set the fake server's modes before startServing, so the program finds them from its
// first request on.
class LocalPagesEndToEnd : public servertest::EndToEnd {
protected:
    void writeScript(const std::string& name, const std::string& text) {
        testsupport::writeFile(dir_.file("scripts/" + name), text);
    }
    BrowserAnswer get(const std::string& target, const std::string& cookie = kCookie) {
        return servertest::browserGet(port_, target, {{"Cookie", cookie}});
    }
    BrowserAnswer post(const std::string& target, const std::string& form, const std::string& cookie = kCookie) {
        return servertest::browserPost(port_, target, form, {{"Cookie", cookie}});
    }
    // The name and value go into the form body as given, so callers must pass them already
    // form-encoded: a plus sign for a space, percent escapes for reserved characters. An empty
    // value unsets the name.
    BrowserAnswer setCharacterValue(const std::string& name, const std::string& value) {
        return post("/custom-settings?pwd=" + kPwd,
                    "action=set+state&stateset=character&name=" + name + "&value=" + value);
    }

    // The "character" table of the state database once its writer has run
    // everything queued before a last write that this waits for.
    std::map<std::string, std::string> storedCharacterSet() {
        // The answer is compared whole, so this helper suits only tests without a printer.lua that
        // adds text to the settings page.
        EXPECT_EQ(setCharacterValue("zz-sync", "1").body, "Empty page.");
        std::map<std::string, std::string> set;
        std::string path = dir_.path() + "/data/state/character-Testchar.state.sqlite3";
        // The program writes the file while this polls it. A file that does not exist yet, or a
        // read that throws, counts as not ready and is tried again; clearing the set on each
        // attempt keeps rows of a broken-off read out of the result.
        eventually([&] {
            if (!std::filesystem::exists(path)) return false;
            try {
                brimvane::Database db(path);
                set.clear();
                for (const auto& row : brimvane::dbQuery(db, "SELECT name, value FROM character;", {}))
                    set[row[0].value_or("")] = row[1].value_or("");
            } catch (...) {
                return false;
            }
            return set.count("zz-sync") == 1;
        });
        // Drops the helper's own marker and a value that the tests never set themselves, so
        // callers can compare the result with exactly the names they wrote.
        set.erase("zz-sync");
        set.erase("turnsplayed last state change");
        return set;
    }
};

// One way of sending the pwd. Without a form the request is a GET; with one it is a POST, and the
// query may still carry fields as well.
struct PwdCase {
    const char* name;
    std::string query;                // after the path
    std::optional<std::string> form;  // a POST body
    bool passes;
};

TEST_F(LocalPagesEndToEnd, EveryPageRunsOnlyForTheRightPwdWhateverTheMethod) {
    // The position in this list is part of the test: it becomes the name that the settings page
    // stores, so case0, case1 and case8 in the last expectation are the three entries marked as
    // passing. Inserting or moving an entry means changing those names too.
    const std::vector<PwdCase> cases = {
        {"right, in the query", "?pwd=" + kPwd, std::nullopt, true},
        {"right, in the form", "", "pwd=" + kPwd, true},
        {"wrong", "?pwd=fedcba9876543210fedcba9876543210", std::nullopt, false},
        {"a prefix of the right one", "?pwd=" + kPwd.substr(0, 31), "x=1", false},
        {"missing", "", std::nullopt, false},
        {"missing from the form", "", "x=1", false},
        {"empty", "?pwd=", std::nullopt, false},
        {"query beats form: wrong query", "?pwd=wrong", "pwd=" + kPwd, false},
        {"query beats form: right query", "?pwd=" + kPwd, "pwd=wrong", true},
    };
    startServing();
    for (const std::string& path : kLocalPaths) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const PwdCase& c = cases[i];
            SCOPED_TRACE(path + ": " + c.name);
            // Settings would set a value of its own; the others take the fields and ignore them.
            std::string action = "action=set+state&stateset=character&name=case" + std::to_string(i) + "&value=set";
            // The action stays in the query even when the pwd is in the form. The second case
            // posts to a target ending in name=case1&value=set with only the pwd in its body, so
            // it passes and stores its value only if fields from both places are used.
            std::string target = path + c.query + (c.query.empty() ? "?" : "&") + action;
            BrowserAnswer answer = c.form ? post(target, *c.form) : get(target);
            if (c.passes) {
                // The four pages answer a right pwd with different bodies, so here it is enough
                // that the refusal text is absent.
                EXPECT_NE(answer.body, kInvalidPwdText);
            } else {
                EXPECT_EQ(answer.status, 200);
                EXPECT_EQ(answer.body, kInvalidPwdText);
            }
        }
    }
    // These three pages are answered by the program itself, whether the pwd is right or wrong. The
    // automation page is left out because, with no intercept script, a right pwd makes it a normal
    // fetch from the game server.
    EXPECT_TRUE(game_.requestsTo("/custom-settings").empty());
    EXPECT_TRUE(game_.requestsTo("/custom-clear-lua-script-cache").empty());
    EXPECT_TRUE(game_.requestsTo("/custom-logs").empty());
    // Only the requests that passed changed anything.
    EXPECT_EQ(storedCharacterSet(), (std::map<std::string, std::string>{{"case0", "set"}, {"case1", "set"},
                                                                          {"case8", "set"}}));
}

TEST_F(LocalPagesEndToEnd, AnEmptyPwdNeverPassesEvenWhenTheStatusHasNone) {
    // With an empty pwd in the status, a bare equality test would accept an empty or absent field.
    // The loop tries it empty in the query, absent, and empty in a form.
    game_.setModes({{"status", {{"pwd", ""}}}});
    startServing();
    for (const std::string& path : kLocalPaths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path + "?pwd=").body, kInvalidPwdText);
        EXPECT_EQ(get(path).body, kInvalidPwdText);
        EXPECT_EQ(post(path, "pwd=").body, kInvalidPwdText);
    }
}

TEST_F(LocalPagesEndToEnd, SettingsSetAndUnsetAStateValue) {
    startServing();
    // The plus sign is form encoding, so the stored value is expected with a space.
    BrowserAnswer set = setCharacterValue("colour", "deep+blue");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "Empty page.");
    EXPECT_EQ(set.header("Content-Type"), std::optional<std::string>("text/html; charset=UTF-8"));
    EXPECT_EQ(storedCharacterSet(), (std::map<std::string, std::string>{{"colour", "deep blue"}}));

    // Without an action, or without one of the three fields, nothing changes.
    EXPECT_EQ(get("/custom-settings?pwd=" + kPwd).body, "Empty page.");
    // The name is the missing field here; the request is answered like any other and the stored
    // set must stay as it was.
    EXPECT_EQ(post("/custom-settings?pwd=" + kPwd, "action=set+state&stateset=character&value=x").body,
              "Empty page.");
    EXPECT_EQ(storedCharacterSet(), (std::map<std::string, std::string>{{"colour", "deep blue"}}));

    // An empty value removes the row instead of storing an empty string, which is why the set read
    // next has no colour entry at all.
    EXPECT_EQ(setCharacterValue("colour", "").body, "Empty page.");
    EXPECT_EQ(storedCharacterSet(), (std::map<std::string, std::string>{}));
}

TEST_F(LocalPagesEndToEnd, AnUnknownActionOrStateSetIsAnswered500WithItsTextAsPlainText) {
    startServing();
    struct Case {
        std::string form, text;
    };
    // The expected texts hold the decoded field: the plus sign turned into a space and the b tags
    // left unescaped. That goes with the plain text content type checked below, under which a
    // browser shows the tags as characters.
    for (const Case& c : {Case{"action=drop+<b>all</b>", "Custom settings action not recognized: drop <b>all</b>"},
                          Case{"action=set+state&stateset=forever&name=a&value=b", "Invalid state table type: forever"}}) {
        SCOPED_TRACE(c.form);
        BrowserAnswer answer = post("/custom-settings?pwd=" + kPwd, c.form);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, "Error:\n\nInternalError \"" + c.text + "\"");
        EXPECT_EQ(answer.header("Content-Type"), std::optional<std::string>("text/plain; charset=UTF-8"));
        // Refused before the action when the pwd is wrong.
        EXPECT_EQ(post("/custom-settings?pwd=wrong", c.form).body, kInvalidPwdText);
    }
}

TEST_F(LocalPagesEndToEnd, AutomationPageFollowsTheSettingThatSettingsSwitch) {
    startServing();
    const std::string automation = "/brimvane-automation-script?pwd=" + kPwd;
    EXPECT_EQ(get(automation).body, "page /brimvane-automation-script");  // on when unset

    EXPECT_EQ(setCharacterValue("run+automation+scripts", "no").body, "Empty page.");
    // The request above reached the game server. Without clearing the record, the check that the
    // disabled page sends nothing would find that earlier request.
    game_.clearRequests();
    BrowserAnswer off = get(automation);
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, kAutomationDisabledText);
    EXPECT_TRUE(game_.requestsTo("/brimvane-automation-script").empty());

    EXPECT_EQ(setCharacterValue("run+automation+scripts", "yes").body, "Empty page.");
    EXPECT_EQ(get(automation).body, "page /brimvane-automation-script");
    EXPECT_EQ(setCharacterValue("run+automation+scripts", "no").body, "Empty page.");
    EXPECT_EQ(get(automation).body, kAutomationDisabledText);
    // Unsetting must bring back the default, which is on. The value is no just before this, so the
    // page fetched next proves that the old setting is really gone.
    EXPECT_EQ(setCharacterValue("run+automation+scripts", "").body, "Empty page.");
    EXPECT_EQ(get(automation).body, "page /brimvane-automation-script");
}

TEST_F(LocalPagesEndToEnd, ASetValueIsVisibleToTheScriptsAtOnceAndGoneOnceUnset) {
    writeScript("printer.lua", kColourPrinter);
    startServing();
    // The printer reads the value while answering the same request that sets it, so the new value
    // must be in place before the printer runs. The percent escapes decode to angle brackets,
    // giving sea <green>.
    EXPECT_EQ(setCharacterValue("colour", "sea+%3Cgreen%3E").body, "Empty page. colour=[sea <green>]");
    EXPECT_EQ(get("/custom-settings?pwd=" + kPwd).body, "Empty page. colour=[sea <green>]");
    EXPECT_EQ(setCharacterValue("colour", "").body, "Empty page. colour=[]");
    // The refusal must match exactly, without the colour suffix, so printer.lua does not run on
    // it. The request after it shows that the value red was not stored.
    EXPECT_EQ(get("/custom-settings?pwd=wrong&action=set+state&stateset=character&name=colour&value=red").body,
              kInvalidPwdText);
    EXPECT_EQ(get("/custom-settings?pwd=" + kPwd).body, "Empty page. colour=[]");
}

TEST_F(LocalPagesEndToEnd, ClearingTheScriptCacheStartsACachedScriptAfresh) {
    writeScript("intercept.lua", kCountingIntercept);
    writeScript("printer.lua", kColourPrinter);
    startServing();
    const std::string automation = "/brimvane-automation-script?pwd=" + kPwd;
    // The counter lives in the script instance, so its number tells whether the instance was kept.
    // It goes 1, 2 across a GET and a POST, 3 after a clear refused for its pwd, and back to 1
    // after the accepted clear.
    EXPECT_EQ(get(automation).body, "automation run 1 (GET) [printed]");
    EXPECT_EQ(post(automation, "x=1").body, "automation run 2 (POST) [printed]");

    EXPECT_EQ(get("/custom-clear-lua-script-cache?pwd=wrong").body, kInvalidPwdText);
    EXPECT_EQ(get(automation).body, "automation run 3 (GET) [printed]");

    BrowserAnswer cleared = get("/custom-clear-lua-script-cache?pwd=" + kPwd);
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, "Cleared Lua script cache.");  // printer.lua does not run on it
    EXPECT_EQ(cleared.header("Cache-Control"), std::optional<std::string>("no-cache"));
    EXPECT_EQ(get(automation).body, "automation run 1 (GET) [printed]");
}

TEST_F(LocalPagesEndToEnd, AFailingAutomationScriptShowsItsEscapedMessageOverThePlaceholder) {
    writeScript("intercept.lua", kCountingIntercept);
    writeScript("printer.lua", kColourPrinter);
    startServing();
    BrowserAnswer answer = get("/brimvane-automation-script?pwd=" + kPwd + "&fail=1");
    EXPECT_EQ(answer.status, 200);
    // Only the start is compared, because the text after it comes from the Lua error and may carry
    // more than the message itself.
    EXPECT_TRUE(answer.body.starts_with("<pre style=\"color: red\">intercept.lua error: ")) << answer.body;
    EXPECT_NE(answer.body.find("automation &lt;b&gt;broke&lt;/b&gt;"), std::string::npos) << answer.body;
    // The block is put into the page without escaping, so the script's message has to be escaped
    // before it gets there. A raw b tag anywhere in the body would mean that step was lost.
    EXPECT_EQ(answer.body.find("<b>"), std::string::npos) << answer.body;
    // The placeholder has no layout table, so the block stands directly in front of it. The suffix
    // shows that printer.lua still runs on the error page.
    EXPECT_TRUE(answer.body.ends_with("</pre>{ Brimvane automation script. } [printed]")) << answer.body;
    // The program's own output carries the message unescaped, unlike the page.
    EXPECT_TRUE(program_->waitForOutput("automation <b>broke</b>")) << program_->output();
    EXPECT_TRUE(game_.requestsTo("/brimvane-automation-script").empty());
}

TEST_F(LocalPagesEndToEnd, LogsPageListsAndRendersTheLiveLogOfThisRun) {
    startServing();
    // The log needs a page load before it can be listed. The row count checked next confirms that
    // the load is in the log before the logs page is asked for.
    EXPECT_EQ(get("/main.php").body, "page /main.php");
    ASSERT_EQ(pageloadRows(1).size(), 1u);  // the live log, with its writer open

    BrowserAnswer list = get("/custom-logs?pwd=" + kPwd);
    EXPECT_EQ(list.status, 200);
    // The log is named after the character and the ascension, Testchar and 5, while the link text
    // is the ascension alone. The link repeats the pwd because the report page checks it again.
    EXPECT_NE(list.body.find("<a href=\"custom-logs?which=Testchar-5&pwd=" + kPwd + "\">5</a>"),
              std::string::npos)
        << list.body << program_->output();

    BrowserAnswer report = get("/custom-logs?which=Testchar-5&pwd=" + kPwd);
    EXPECT_EQ(report.status, 200) << report.body;
    // The report is also written to a file in the data directory, and both copies must be the same
    // bytes.
    EXPECT_EQ(testsupport::readFile(dir_.file("parsed-log-Testchar-5.html")), report.body);
    // A name that climbs out of the log directory is answered 500, even though its last part names
    // a log that exists.
    EXPECT_EQ(get("/custom-logs?which=../Testchar-5&pwd=" + kPwd).status, 500);
}

TEST_F(LocalPagesEndToEnd, WhileTheStateCannotBeReadEveryPageIsFetchedFromTheGameServer) {
    // The status body cannot be parsed, so there is no pwd to compare and no state. One path is
    // redirected to a fight page to cover the case where the missing state is reported in the page
    // itself.
    game_.setModes({{"status_body", "not json"}, {"redirect_paths", {{"/custom-logs", "/fight.php"}}}});
    startServing();
    for (const std::string& path : kLocalPaths) {
        SCOPED_TRACE(path);
        BrowserAnswer answer = get(path + "?pwd=" + kPwd + "&action=set+state&stateset=character&name=a&value=b");
        EXPECT_EQ(answer.status, 200);
        if (path == "/custom-logs") {
            // This path ends on the fight page through the redirect, so the error block comes
            // first; the other three bodies are passed on unchanged.
            EXPECT_TRUE(answer.body.starts_with("<pre style=\"color: red\">Error: brimvane can't read state!</pre>"))
                << answer.body;
        } else {
            EXPECT_EQ(answer.body, "page " + path);
        }
        auto sent = game_.requestsTo(path);
        // One request per path, with the query intact: the pwd and the action go to the game
        // server as the browser sent them.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].pathAndQuery().find("pwd=" + kPwd), std::string::npos);
    }
    EXPECT_TRUE(program_->hasLine("Error: Can't read state! Don't log in for the first time in a day while in a "
                                  "fight or choice noncombat, and don't log in while in valhalla!"));
    // The query asked for a state value to be set on each path, yet no state file may appear,
    // since the action must not run without a readable state.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/state/character-Testchar.state.sqlite3"));
}

// printer.lua showing the "character" value "colour" on every page ("no
// state" when the page has none).
const std::string kEveryPageColourPrinter = R"lua(return function(page)
  local ok, colour = pcall(get_state, "character", "colour")
  return page.text .. " colour=[" .. (ok and colour or "no state") .. "]"
end
)lua";

// An action-bar document holding a state document of Testchar's ascension 5,
// day 2 (the fake game server's), older than its 1000 turns.
std::string actionBarWithColour(const std::string& colour) {
    // Each state is a list of pairs written as text inside a JSON string; for green the character
    // entry reads fromList [("colour","green")]. The colour is put in without escaping, so it must
    // hold no quotes or backslashes.
    nlohmann::json state = {
        {"character", {{"name", "Testchar"}, {"state", "fromList [(\"colour\",\"" + colour + "\")]"}}},
        {"ascension", {{"ascension", "5"}, {"state", "fromList []"}}},
        {"day", {{"ascension-day", "5-2"}, {"state", "fromList []"}}},
        {"timestamp", {{"turnsplayed", "900"}}},
    };
    return nlohmann::json{{"pages", nlohmann::json::array()}, {"brimvane state", state}}.dump();
}

// Database files that SQLite cannot read, in place before the program starts.
class UnreadableDatabasesEndToEnd : public LocalPagesEndToEnd {
protected:
    // The base class and the members declared below are initialised before this body runs, so dir_
    // and both paths are ready. The directories have to exist before the tests can place their
    // garbage files in them.
    UnreadableDatabasesEndToEnd() {
        std::filesystem::create_directories(logDir_);
        std::filesystem::create_directories(stateDir_);
        writeScript("printer.lua", kEveryPageColourPrinter);
    }
    // The names of the copies kept aside of a file in `dir`.
    std::vector<std::string> asideCopies(const std::string& dir, const std::string& fileName) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            // The end of an aside name is not known beforehand, so copies are found by their
            // prefix and the tests take the full name from the result.
            if (name.starts_with(fileName + ".corrupt-")) names.push_back(name);
        }
        return names;
    }

    // Five thousand equal letters lack the header that an SQLite file starts with, so the file is
    // rejected as not being a database.
    const std::string garbage_ = std::string(5000, 'g');
    const std::string logDir_ = dir_.path() + "/data/logs/raw/";
    const std::string stateDir_ = dir_.path() + "/data/state/";
    const std::string logName_ = "Testchar-5.ascension-log.sqlite3";
    const std::string stateName_ = "character-Testchar.state.sqlite3";
};

TEST_F(UnreadableDatabasesEndToEnd, UnreadableLogAndStateFilesAreKeptAsideAndTheRunGoesOnInNewOnes) {
    testsupport::writeFile(logDir_ + logName_, garbage_);
    testsupport::writeFile(stateDir_ + stateName_, garbage_);
    game_.setModes({{"actionbar", actionBarWithColour("green")}});
    startServing();

    // The new state file was filled from the state document, as at a first login.
    EXPECT_EQ(get("/main.php").body, "page /main.php colour=[green]") << program_->output();
    auto rows = pageloadRows(1);
    ASSERT_EQ(rows.size(), 1u) << program_->output();
    EXPECT_EQ(rows[0][0], "/main.php");
    // Committed before the page was answered.
    brimvane::Database state(stateDir_ + stateName_);
    // Exactly one row is expected, so nothing but the document's single pair may have been filled
    // in.
    EXPECT_EQ(brimvane::dbQuery(state, "SELECT name, value FROM character;", {}),
              (std::vector<brimvane::DbRow>{{"colour", "green"}}));

    for (const auto& [dir, name] : {std::pair{logDir_, logName_}, std::pair{stateDir_, stateName_}}) {
        SCOPED_TRACE(name);
        auto copies = asideCopies(dir, name);
        // One copy per file: a second would mean that the replacement file was itself taken for
        // unreadable.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(testsupport::readFile(dir + copies[0]), garbage_);
        EXPECT_TRUE(program_->hasLine("Database " + dir + name + " is unreadable (file is not a database): kept it as " +
                                      dir + copies[0] + " and started a new file"))
            << program_->output();
    }

    BrowserAnswer list = get("/custom-logs?pwd=" + kPwd);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("<a href=\"custom-logs?which=Testchar-5&pwd=" + kPwd + "\">5</a>"), std::string::npos)
        << list.body;
    // The aside copy lies in the same directory as the live log and starts with the same name, so
    // the listing has to leave it out.
    EXPECT_EQ(list.body.find("corrupt"), std::string::npos) << list.body;
    EXPECT_EQ(get("/custom-logs?which=Testchar-5&pwd=" + kPwd).status, 200);
}

TEST_F(UnreadableDatabasesEndToEnd, ANewStateFileWhoseFillFailedIsFilledAtTheNextPageAndOnlyOnce) {
    testsupport::writeFile(stateDir_ + stateName_, garbage_);
    // The file is replaced as before, but the document meant to fill it cannot be parsed, so the
    // page is still answered and the printer's get_state call fails, giving no state.
    game_.setModes({{"actionbar", "not a document"}});
    startServing();
    EXPECT_EQ(get("/main.php").body, "page /main.php colour=[no state]");
    EXPECT_TRUE(program_->waitForOutput("loadstate exception: ")) << program_->output();

    game_.setModes({{"actionbar", actionBarWithColour("green")}});
    EXPECT_EQ(get("/main.php").body, "page /main.php colour=[green]") << program_->output();
    // Two fetches: the failed one and the retry that filled the file. The count must still be two
    // after the new day, which shows that a filled file is not filled again.
    EXPECT_EQ(game_.requestsTo("/actionbar.php").size(), 2u);

    // A new day loads the state again, from the filled file and not the document.
    EXPECT_EQ(get("/newday.php").status, 200);
    EXPECT_EQ(get("/main.php").body, "page /main.php colour=[green]");
    EXPECT_EQ(game_.requestsTo("/actionbar.php").size(), 2u);
    // The failed fill must not make the program set the new file aside as well, so the garbage
    // remains the only copy.
    EXPECT_EQ(asideCopies(stateDir_, stateName_).size(), 1u);
}

}  // namespace
}  // namespace brimvane
