// The entry of every test program: the tests run under the same process
// set-up as the program itself (SIGPIPE ignored, the TLS library initialised
// without its exit-time clean-up).
#include <gtest/gtest.h>

#include "core/platform.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return brimvane::platformInit([] { return RUN_ALL_TESTS(); });
}
