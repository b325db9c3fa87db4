// The rendered report in a real headless browser: the page's own script
// opens and closes the blocks, and game texts show as text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/directories.h"
#include "reports/logs_page.h"
#include "support/pageload_fixture.h"
#include "support/test_support.h"

// POSIX leaves this declaration to the program; it hands the test's own environment to the
// browser.
extern char** environ;

namespace brimvane {
namespace {

// posix_spawn does not search PATH, so this must be a full path.
const char* const kBrowser = "/usr/bin/chromium";
constexpr auto kBrowserTimeLimit = std::chrono::seconds(90);

// Collects failures of the page's own script before the report's script runs.
const std::string kErrorCatcher = R"(<script>
var brimvaneErrors = [];
window.onerror = function (message) { brimvaneErrors.push(String(message)); };
</script>)";

// Clicks the expanders as a player would and writes what it saw into the page.
const std::string kClickScript = R"(<script>
(function () {
  var out = [];
  function check(ok, what) { out.push((ok ? 'ok: ' : 'FAIL: ') + what); }
  function shown(el) { return getComputedStyle(el).display !== 'none'; }
  function expanderOf(details) { return details.parentNode.querySelector('a.expander'); }
  try {
    var blocks = document.querySelectorAll('div.details');
    check(blocks.length === 4, 'four details blocks, found ' + blocks.length);
    var hidden = 0;
    blocks.forEach(function (b) { if (!shown(b)) hidden++; });
    check(hidden === blocks.length, 'every details block starts hidden');
    var day = document.getElementById('dd1'), town = document.getElementById('cd1');
    var pier = document.getElementById('zd1'), ridge = document.getElementById('zd4');
    expanderOf(day).click();
    check(shown(day) && expanderOf(day).textContent === '[-]', 'a click shows the day and turns its expander');
    check(!shown(town) && !shown(pier), 'the blocks inside stay closed');
    expanderOf(town).click();
    check(shown(town) && expanderOf(town).textContent === '[-]' && !shown(pier), 'the container opens on its own');
    expanderOf(pier).click();
    check(shown(pier) && expanderOf(pier).textContent === '[-]', 'the zone opens on its own');
    expanderOf(day).click();
    check(!shown(day) && expanderOf(day).textContent === '[+]', 'a second click hides the day again');
    check(shown(town) && expanderOf(town).textContent === '[-]', 'the container keeps its own state');
    expanderOf(ridge).click();
    check(shown(ridge) && expanderOf(ridge).textContent === '[-]', 'a block outside every other opens');
    var shoals = document.getElementById('z2');
    check(shoals.querySelector('b') === null && shoals.textContent.indexOf('<b>Bold</b> Shoals') >= 0,
          'an HTML-like zone name shows as text');
    check(pier.textContent.indexOf('(1) a fake & monster') >= 0 &&
          pier.textContent.indexOf('(2) A Wet & Windy Choice') >= 0 && pier.textContent.indexOf('&amp;') < 0,
          'an encounter name shows as the game page showed it');
    check(location.hash === '', 'the expanders do not follow their link');
  } catch (e) {
    check(false, 'the test script failed: ' + e);
  }
  check(brimvaneErrors.length === 0, 'no script errors ' + brimvaneErrors.join(' / '));
  var pre = document.createElement('pre');
  pre.id = 'results';
  pre.textContent = out.join('\n') + '\ndone';
  document.body.appendChild(pre);
})();
</script>)";

// Puts the error catcher first in the head and the click script last in the body, so errors are
// recorded from the start and the clicks find every block already parsed.
std::string withTestScripts(std::string page) {
    size_t head = page.find("<head>\n");
    size_t bodyEnd = page.rfind("</body>");
    EXPECT_NE(head, std::string::npos);
    EXPECT_NE(bodyEnd, std::string::npos);
    // The later position is filled first: inserting at the head would shift bodyEnd by the
    // catcher's length.
    page.insert(bodyEnd, kClickScript + "\n");
    // 7 is the length of "<head>\n", so the catcher starts right after that line.
    page.insert(head + 7, kErrorCatcher + "\n");
    return page;
}

std::vector<std::string> browserArguments(const std::string& profile, const std::string& page) {
    std::vector<std::string> args{kBrowser,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
    // Prints the document as it stands after its scripts ran, which is how the list of checks gets
    // back to the test.
    args.push_back("--dump-dom");
    args.push_back("file://" + page);
    return args;
}

// Runs the browser in a process group of its own, its output into `domPath`;
// the whole group is ended when it outlives the time limit.
::testing::AssertionResult dumpDom(const std::vector<std::string>& args, const std::string& domPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child as its standard output, so the parent holds no descriptor to close.
    posix_spawn_file_actions_addopen(&actions, 1, domPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With group 0 the child leads a new group whose id is its own pid, so the later kill of -pid
    // reaches the browser and the helpers in its group but not this test.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    // argv wants writable char pointers, so they point into this copy, which must not change or go
    // away before posix_spawn returns.
    std::vector<std::string> owned = args;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself and does not report through errno.
    if (rc != 0) return ::testing::AssertionFailure() << "cannot start " << argv[0] << ": " << strerror(rc);
    auto deadline = std::chrono::steady_clock::now() + kBrowserTimeLimit;
    bool inTime = true;
    // Zeroed because waitid with WNOHANG also returns 0 while the child still runs; si_pid staying
    // 0 tells that case apart from a finished child.
    siginfo_t info{};
    // Not reaped yet (WNOWAIT), so the group's id stays the browser's own
    // while its helpers are ended.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            inTime = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Looked at before the status, since a browser killed for the timeout would otherwise be
    // reported only as a failed one.
    if (!inTime) return ::testing::AssertionFailure() << "the browser did not finish in time";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "the browser failed with status " << status;
    return ::testing::AssertionSuccess();
}

// Returns the lines the click script wrote, or none when its block is not in the dump, as when the
// script never ran to its end.
std::vector<std::string> resultLines(const std::string& dom) {
    // The dump writes attributes in double quotes; the script's own source says pre.id = 'results'
    // and so is not found by mistake.
    const std::string open = "<pre id=\"results\">";
    size_t start = dom.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    // Without a closing tag the count is huge and substr stops at the end of the dump.
    std::istringstream text(dom.substr(start, dom.find("</pre>", start) - start));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

TEST(ReportInBrowser, ExpandersOpenTheirOwnBlocksAndGameTextsStayText) {
    testsupport::TempDir data, work, profile;
    // Destroyed in reverse order, so the working directory and the variable are dealt with before
    // the temporary directories go away.
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", data.path());
    testsupport::ScopedCwd cwd(work.path());
    {
        // The inner block ends the log object's life before the page is rendered.
        testsupport::PageloadLogFile log(brimvane::filePathFor("sqlite3 log", "Zorvath-2.ascension-log.sqlite3"));
        testsupport::addTwoDayAscension(log);
    }
    std::string page = customLogsPage("Zorvath-2", "a1b2", nullptr);
    testsupport::writeFile(work.file("report-under-test.html"), withTestScripts(page));

    ASSERT_TRUE(dumpDom(browserArguments(profile.path(), work.file("report-under-test.html")), work.file("dom.html")));
    std::vector<std::string> lines = resultLines(testsupport::readFile(work.file("dom.html")));
    // ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << "the test script left no results";
    EXPECT_EQ(lines.back(), "done");
    // rfind from position 0 tests only the start of the line, so "FAIL" inside a message does not
    // count.
    for (const std::string& line : lines) EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
    EXPECT_EQ(lines.size(), 14u) << "thirteen checks and the end mark";
}

}  // namespace
}  // namespace brimvane
