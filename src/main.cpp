// The brimvane program: sets up the platform and runs the local proxy.
#include <cstdio>
#include <filesystem>

#include "console.h"
#include "platform.h"
#include "qel/util.h"

namespace {

int runProgram() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::filesystem::exists("scripts/process-page.lua")) {
        brimvane::consoleLine("Starting...");
    } else {
        brimvane::consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
        brimvane::consoleLine("         Did you unzip the files correctly?");
    }
    brimvane::consoleLine("Done! (main finished)");
    return 0;
}

}  // namespace

int main() { return brimvane::platformInit(runProgram); }
