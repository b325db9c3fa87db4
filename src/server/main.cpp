// The brimvane program: prepares the console, checks for the scripts, installs
// the script host, reads the port and serves until a failure or a console
// interrupt ends the run.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/console.h"
#include "core/platform.h"
#include "core/thread_tools.h"
#include "scripts/script_runners.h"
#include "server/interrupt.h"
#include "server/proxy_chat.h"
#include "server/proxy_pipeline.h"
#include "server/server.h"

namespace {

void checkScriptFiles() {
    if (std::filesystem::exists("scripts/process-page.lua")) {
        brimvane::consoleLine("Starting...");
    } else {
        brimvane::consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
        brimvane::consoleLine("         Did you unzip the files correctly?");
    }
}

// Pages and their copies are allocated and freed on many threads. Left to
// itself the allocator raises its mapping threshold after the first large
// free, and each freed page then stays resident in the heap of the thread
// that freed it; with a fixed threshold large blocks are mapped on their own
// and go back to the system when freed.
constexpr int kOwnMappingFromBytes = 256 * 1024;

void keepLargeBlocksOffTheHeaps() { (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingFromBytes); }

// Inside the catch of the failure that ended the run: prints it and gives
// the exit status. Only the user's interrupt is a run that did not fail, so
// a service manager or a script sees a start that failed (the port in use,
// a bad port setting) as a failure.
int reportEndOfRun() {
    brimvane::consoleLine("mainError: " + brimvane::currentExceptionText());
    try {
        throw;
    } catch (const brimvane::UserInterrupt&) {
        return EXIT_SUCCESS;
    } catch (...) {
        return EXIT_FAILURE;
    }
}

int runProgram() {
    keepLargeBlocksOffTheHeaps();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    brimvane::raiseOpenFileLimit();
    checkScriptFiles();
    int status = EXIT_FAILURE;
    try {
        static brimvane::InterruptSignal interrupt;
        brimvane::routeInterruptSignals(interrupt);
        brimvane::installScripts(std::make_shared<brimvane::LuaScripts>());
        brimvane::runProxyServer(brimvane::proxyHandler, brimvane::chatHandler, brimvane::portSetting(), &interrupt);
    } catch (...) {
        status = reportEndOfRun();
    }
    brimvane::consoleLine("Done! (main finished)");
    // Workers, writers and connection threads are still running: end the
    // process here without unwinding anything under their feet.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main() { return brimvane::platformInit(runProgram); }
