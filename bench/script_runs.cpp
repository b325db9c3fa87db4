// The cost of the five script runs of one page: intercept, process-page,
// automate and printer on their cached instances (the state is readable) and
// chat.lua on a fresh one, each doing one string.gsub over a 30 KB page.
// Runs in a temporary working directory; prints the mean time per page.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "scripts/script_runners.h"
#include "support/test_context.h"

namespace {

const std::string kGsub = "return function(p) return (string.gsub(p.text, 'a', 'b')) end\n";

void writeFile(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    std::fclose(f);
}

void writeScripts() {
    std::filesystem::create_directories("scripts");
    writeFile(brimvane::kInterceptScript,
              "local page = string.rep('abcdefghij', 3000)\n"
              "return function(r) return (string.gsub(page, 'a', 'b')), '/main.php' end\n");
    for (const char* path : {brimvane::kProcessPageScript, brimvane::kAutomateScript, brimvane::kPrinterScript,
                             brimvane::kChatScript})
        writeFile(path, kGsub);
}

using Clock = std::chrono::steady_clock;
const char* const kKinds[] = {"intercept", "process-page", "automate", "printer", "chat"};

// One page's five runs, adding each one's time to `spent` (microseconds);
// false when a script failed.
bool runFive(brimvane::LuaScripts& scripts, const brimvane::RefType& ref, const std::string& page, double* spent) {
    const brimvane::Uri uri = brimvane::mkuri("/main.php?which=1");
    bool ok = true;
    auto timed = [&](int kind, auto&& run) {
        auto t0 = Clock::now();
        ok &= run();
        spent[kind] += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    using brimvane::InterceptedPage;
    timed(0, [&] { return std::holds_alternative<InterceptedPage>(scripts.runInterceptScript(ref, uri, {{"which", "1"}}, "GET")); });
    timed(1, [&] { return std::holds_alternative<std::string>(scripts.runProcessPageScript(ref, uri, uri, page, {})); });
    timed(2, [&] { return std::holds_alternative<std::string>(scripts.runAutomateScript(ref, uri, uri, page, {})); });
    timed(3, [&] { return std::holds_alternative<std::string>(scripts.runPrinterScript(ref, uri, uri, page, {})); });
    timed(4, [&] { return std::holds_alternative<std::string>(scripts.runChatScript(ref, uri, uri, page, {})); });
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
    char dirTemplate[] = "/tmp/brimvane-bench-XXXXXX";
    if (!mkdtemp(dirTemplate) || chdir(dirTemplate) != 0) return 1;
    writeScripts();

    testsupport::TestSession session;
    session.setStatus(testsupport::statusJson("Bench", 1000, 4, 2));
    brimvane::RefType ref = session.ref();
    brimvane::ActionQueuePtr logs = std::make_shared<brimvane::ActionQueue>();
    ref.logstuff = {logs, logs};  // queued log lines are dropped, not written
    std::string page(30 * 1024, 'x');
    for (size_t i = 0; i < page.size(); i += 7) page[i] = 'a';

    brimvane::LuaScripts scripts;
    double setUp[5] = {}, spent[5] = {};
    if (!runFive(scripts, ref, page, setUp)) return 2;  // sets up the four cached instances
    for (int i = 0; i < pages; ++i) {
        if (!runFive(scripts, ref, page, spent)) return 2;
        while (logs->tryPop()) {
        }
    }
    double total = 0;
    for (double us : spent) total += us;
    std::printf("five script runs on a 30 KB page: %.1f us per page (mean of %d pages)\n", total / pages, pages);
    for (int kind = 0; kind < 5; ++kind)
        std::printf("  %-13s %8.1f us%s\n", kKinds[kind], spent[kind] / pages, kind == 4 ? " (fresh instance)" : "");
    std::filesystem::current_path("/tmp");
    std::filesystem::remove_all(dirTemplate);
    return 0;
}
