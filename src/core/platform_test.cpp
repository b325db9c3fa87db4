/*
 * Exercises the platform layer against the real system: files in temporary directories, signal
 * settings, descriptor limits, the clock and time zones. The file tests share a fixture that gives
 * each test its own target path and an existing temporary directory, and they check the target's
 * bytes, the files left behind and the console lines. The other tests touch process-wide state
 * such as the soft descriptor limit, the clock and TZ.
 */
#include "core/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/console.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

namespace fs = std::filesystem;

// Names directly inside the directory, without descending. Directory iteration has no fixed order,
// so the names are sorted to let a test compare them with a literal list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Compared with the whole second console line, so the two leading spaces and the spelling must
// equal what the write function prints.
const std::string kFallbackLine = "  perfoming an unsafe non-atomic write instead";

class WriteFileAtomicallyTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(tempDir_); }

    // Declared before the two paths because their initialisers call it; members are initialised in
    // declaration order.
    testsupport::TempDir dir_;
    std::string target_ = dir_.file("chat-state.txt");
    std::string tempDir_ = dir_.file("tmp");
};

TEST_F(WriteFileAtomicallyTest, WritesTheContentAndOneLineEnd) {
    writeFileAtomically(target_, tempDir_, "a");
    EXPECT_EQ(testsupport::readFile(target_), "a\n");
    EXPECT_TRUE(entries(tempDir_).empty());
}

TEST_F(WriteFileAtomicallyTest, ASecondWriteLeavesOnlyTheSecondContentAndNoTemporaryFile) {
    ConsoleCapture console;
    writeFileAtomically(target_, tempDir_, "fromList [(\"a\",\"1\"),(\"b\",\"2\")]");
    writeFileAtomically(target_, tempDir_, "fromList []");
    EXPECT_EQ(testsupport::readFile(target_), "fromList []\n");
    EXPECT_TRUE(entries(tempDir_).empty());
    // The target sits beside the temporary directory, so a stray file left in either place would
    // show up here or in the check above.
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"chat-state.txt", "tmp"}));
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(WriteFileAtomicallyTest, KeepsBytesAsTheyAre) {
    // The length is given because the bytes hold a NUL: 5 + 2 + 5 + 1 + 1 = 14. Without it the
    // string would end after "line2" and the last two bytes would go untested.
    std::string bytes("line1\r\nline2\0\xff", 14);
    writeFileAtomically(target_, tempDir_, bytes);
    EXPECT_EQ(testsupport::readFile(target_), bytes + "\n");
    writeFileAtomicallyExact(target_, tempDir_, "exact");
    EXPECT_EQ(testsupport::readFile(target_), "exact");
}

TEST_F(WriteFileAtomicallyTest, AFailedRenameAndFailedDirectWriteLeaveNoTemporaryFile) {
    // The target is a directory: the rename is refused and so is the direct write.
    fs::create_directory(target_);
    // Shows afterwards that the directory was neither replaced nor emptied by the failed attempts.
    testsupport::writeFile(target_ + "/inside", "kept");
    ConsoleCapture console;
    EXPECT_THROW(writeFileAtomically(target_, tempDir_, "content"), std::system_error);
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the line is left open.
    EXPECT_EQ(lines[0].rfind("windows file write error: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], kFallbackLine);
    EXPECT_TRUE(entries(tempDir_).empty());
    EXPECT_EQ(testsupport::readFile(target_ + "/inside"), "kept");
}

// A temporary directory on another file system, where a rename cannot reach.
class OtherDevice {
public:
    OtherDevice() {
        std::string pattern = "/dev/shm/brimvane-test-XXXXXX";
        // mkdtemp overwrites the X's in place, so the pattern holds the real name only after
        // success. On failure path_ stays empty, which the destructor and differsFrom check.
        if (fs::is_directory("/dev/shm") && mkdtemp(pattern.data())) path_ = pattern;
    }
    ~OtherDevice() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    // Compares device numbers, because a rename between two file systems is refused. Gives false
    // when the directory was not made or either stat fails, and the caller then skips its test.
    bool differsFrom(const std::string& dir) const {
        struct stat a {}, b {};
        return !path_.empty() && stat(path_.c_str(), &a) == 0 && stat(dir.c_str(), &b) == 0 && a.st_dev != b.st_dev;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST_F(WriteFileAtomicallyTest, FallsBackToADirectWriteWhenTheRenameIsRefused) {
    OtherDevice other;
    if (!other.differsFrom(dir_.path())) GTEST_SKIP() << "no second file system for the temporary file";
    // Longer than the new content (27 bytes against 4), so a direct write that did not cut the
    // file short would leave a visible tail.
    testsupport::writeFile(target_, "old content that is longer\n");
    ConsoleCapture console;
    writeFileAtomically(target_, other.path(), "new");
    EXPECT_EQ(testsupport::readFile(target_), "new\n");
    EXPECT_TRUE(entries(other.path()).empty());
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("windows file write error: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], kFallbackLine);
}

TEST_F(WriteFileAtomicallyTest, AMissingTemporaryDirectoryFailsBeforeTheTargetIsTouched) {
    testsupport::writeFile(target_, "old\n");
    // The temporary file has to be created before anything happens to the target, so this failure
    // must throw and not reach the direct write.
    EXPECT_THROW(writeFileAtomically(target_, dir_.file("no-such-dir"), "new"), std::system_error);
    EXPECT_EQ(testsupport::readFile(target_), "old\n");
}

TEST(PlatformInit, RunsTheActionWithBrokenPipesIgnored) {
    EXPECT_EQ(platformInit([] { return 7; }), 7);
    struct sigaction current {};
    // A null new action makes sigaction only report the current handler.
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    // Only the soft limit drops to 64. The hard limit is passed unchanged, since an unprivileged
    // process could not raise it again.
    rlimit lowered{64, original.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raiseOpenFileLimit();
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(now.rlim_max, original.rlim_max);
    // The limit belongs to the process, so later tests would otherwise run with the raised one.
    setrlimit(RLIMIT_NOFILE, &original);
}

TEST(LaunchBrowser, OpensTheLocalAddressWithThePort) {
    EXPECT_EQ(browserCommand(18481), (std::vector<std::string>{"xdg-open", "http://localhost:18481/"}));
}

TEST(Clock, TestsCanReplaceAndRestoreIt) {
    setClockForTesting([] { return brimvane::UtcTime{1700000000, 5}; });
    EXPECT_EQ(nowUtc(), (brimvane::UtcTime{1700000000, 5}));
    // Must come before the reading below; the replaced clock would keep answering exactly
    // 1700000000, which fails the strict comparison.
    setClockForTesting(nullptr);
    brimvane::UtcTime real = nowUtc();
    EXPECT_GT(real.seconds, 1700000000);
    EXPECT_GE(real.picos, 0);
    // A second has 10^12 picoseconds, so the fraction stays below that.
    EXPECT_LT(real.picos, 1000000000000);
}

// Sets TZ for the test's length and makes the C library read it.
class ScopedZone {
public:
    explicit ScopedZone(const std::string& tz) : env_("TZ", tz) { tzset(); }
    ~ScopedZone() { tzset(); }

private:
    testsupport::ScopedEnv env_;
};

TEST(LocalTime, PrintsTheLocalClockWithTheZoneNameOrItsOffset) {
    {
        // In a POSIX zone text the sign counts west of UTC, so CET-1 is one hour ahead. Summer
        // time runs from the last Sunday in March to the last Sunday in October.
        ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        // 1700000000 is 22:13:20 UTC, and 500000000000 picoseconds are half a second, printed as
        // ".5" without trailing zeros.
        EXPECT_EQ(showLocalTime(localTimeAt({1700000000, 500000000000})), "2023-11-14 23:13:20.5 CET");
        EXPECT_EQ(showLocalTime(localTimeAt({1690000000, 0})), "2023-07-22 06:26:40 CEST");
    }
    // An empty zone name selects the offset: -34200 s is 9 h 30 min behind UTC, so 22:13:20
    // becomes 12:43:20. The next case, 19800 s ahead, passes midnight into the 15th.
    EXPECT_EQ(showLocalTime(brimvane::LocalTime{1700000000, 0, -34200, ""}), "2023-11-14 12:43:20 -0930");
    EXPECT_EQ(showLocalTime(brimvane::LocalTime{1700000000, 0, 19800, ""}), "2023-11-15 03:43:20 +0530");
}

}  // namespace
}  // namespace brimvane
