// Linux platform layer.
#include "core/platform.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <mutex>
#include <system_error>

#include "core/console.h"
#include "core/thread_tools.h"

extern char** environ;

namespace brimvane {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what makes it visible to others.
const std::string platformName = "linux";

int platformInit(const std::function<int()>& action) {
    // Writing to a connection the other side has closed then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Connection threads may still be freeing their TLS objects when the
    // process ends; the library's exit-time clean-up would free its own
    // state under them.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return action();
}

void raiseOpenFileLimit() {
    rlimit limit{};
    // Nothing is done when the soft limit already equals the hard one. Raising it up to that value
    // needs no privilege.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::vector<std::string> browserCommand(int port) {
    return {"xdg-open", "http://localhost:" + std::to_string(port) + "/"};
}

void launchBrowser(int port) {
    std::vector<std::string> command = browserCommand(port);
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The browser gets the default SIGPIPE action back (we ignore it ourselves).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + command[0]);
    // Reap the launcher when it ends so that it leaves no zombie behind.
    brimvane::startThread("browser launcher reaper", [pid] { waitpid(pid, nullptr, 0); });
}

namespace {

void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// write may take fewer bytes than offered, so the loop goes on from where it stopped: if 4 of 10
// bytes are taken, the next call offers the 6 from offset 4. An interrupted call is repeated, and
// other errors throw. The descriptor stays open for the caller to close.
void writeAll(int fd, const std::string& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write " + path);
        }
        done += static_cast<size_t>(n);
    }
}

// Creates "temp-fileN.tmp" in the directory with O_EXCL, so that no two
// writers ever share a temporary file.
std::pair<int, std::string> createTempFile(const std::string& dir) {
    static std::atomic<unsigned> counter{0};
    // An empty directory leaves the name relative to the working directory; otherwise exactly one
    // slash is added if none is there.
    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (int attempt = 0; attempt < 10000; ++attempt) {
        // The process id spreads the starting numbers of separate processes: id 100 starts at
        // 791900 and id 101 at 799819. Unsigned overflow simply wraps, and a clash is caught by
        // O_EXCL.
        unsigned number = counter.fetch_add(1) + static_cast<unsigned>(getpid()) * 7919u;
        std::string path = prefix + "temp-file" + std::to_string(number) + ".tmp";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return {fd, path};
        // Only a name already taken is worth another try. Other errors, such as a missing
        // directory, would repeat and are thrown at once.
        if (errno != EEXIST) throwErrno("create " + path);
    }
    throw std::system_error(EEXIST, std::generic_category(), "no free temporary file name in " + dir);
}

// Empties the target before writing, so a reader may see it partly written. It serves only as the
// fallback after a refused rename.
void writeDirect(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno("open " + path);
    try {
        writeAll(fd, bytes, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace

void writeFileAtomically(const std::string& target, const std::string& tempDir, const std::string& content) {
    writeFileAtomicallyExact(target, tempDir, content + "\n");
}

// The order is write, fsync, close, rename. Until the rename the target keeps its old content, so
// a failure in an earlier step leaves it untouched.
void writeFileAtomicallyExact(const std::string& target, const std::string& tempDir, const std::string& bytes) {
    auto [fd, tempPath] = createTempFile(tempDir);
    try {
        writeAll(fd, bytes, tempPath);
        // The data must be on disk before the name changes hands, or a crash could leave the
        // target name on an incomplete file.
        if (::fsync(fd) != 0) throwErrno("fsync " + tempPath);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throwErrno("close " + tempPath);
    // Within one file system the rename swaps the file in a single step. Across file systems it is
    // refused, which leads to the fallback below.
    if (::rename(tempPath.c_str(), target.c_str()) == 0) return;
    // errno is saved first, since the console output may change it.
    std::error_code failure(errno, std::generic_category());
    consoleLine("windows file write error: " + failure.message() + " (renaming " + tempPath + " to " + target +
                ")");
    consoleLine("  perfoming an unsafe non-atomic write instead");
    // The temporary file goes whether or not the direct write succeeds.
    try {
        writeDirect(target, bytes);
    } catch (...) {
        ::unlink(tempPath.c_str());
        throw;
    }
    ::unlink(tempPath.c_str());
}

bool renameUnlessTaken(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL) throwErrno("rename " + from + " to " + to);
    // A file system without that kind of rename: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throwErrno("link " + from + " to " + to);
    }
    if (::unlink(from.c_str()) != 0) throwErrno("unlink " + from);
    return true;
}

namespace {
std::mutex clockMutex;
std::function<brimvane::UtcTime()> testClock;  // guarded by clockMutex
// Set while a test clock is installed, so that reading the real clock takes no lock.
std::atomic<bool> testClockSet{false};

std::function<brimvane::UtcTime()> installedTestClock() {
    std::lock_guard<std::mutex> lock(clockMutex);
    return testClock;
}
}  // namespace

brimvane::UtcTime nowUtc() {
    if (testClockSet.load(std::memory_order_acquire)) {
        // Called unlocked: a test clock may itself read the clock.
        if (auto clock = installedTestClock()) return clock();
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    int64_t seconds = ns / 1000000000;
    int64_t rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    return brimvane::UtcTime{seconds, rest * 1000};
}

void setClockForTesting(std::function<brimvane::UtcTime()> clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    testClockSet.store(static_cast<bool>(clock), std::memory_order_release);
    testClock = std::move(clock);
}

brimvane::LocalTime localTimeAt(const brimvane::UtcTime& t) {
    time_t seconds = static_cast<time_t>(t.seconds);
    struct tm local {};
    localtime_r(&seconds, &local);
    brimvane::LocalTime out;
    out.utcSeconds = t.seconds;
    out.picos = t.picos;
    out.offsetSeconds = local.tm_gmtoff;
    out.zoneName = local.tm_zone ? local.tm_zone : "";
    return out;
}

brimvane::LocalTime localNow() { return localTimeAt(nowUtc()); }

std::string showLocalTime(const brimvane::LocalTime& t) {
    brimvane::CivilTime c = brimvane::civilFromSeconds(t.utcSeconds + t.offsetSeconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second);
    std::string zone = t.zoneName;
    if (zone.empty()) {
        int64_t off = t.offsetSeconds;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        char z[48];
        std::snprintf(z, sizeof z, "%c%02lld%02lld", sign, static_cast<long long>(off / 3600),
                      static_cast<long long>(off % 3600 / 60));
        zone = z;
    }
    return std::string(buf) + brimvane::showFraction(t.picos) + " " + zone;
}

std::optional<std::string> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}


}  // namespace brimvane
