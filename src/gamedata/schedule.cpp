/*
 * Decides whether the game data files are due for download and runs the download if so. A check
 * reads two stamp files: a success stamp under a day old or an attempt stamp under two hours old
 * ends it at once. Otherwise it writes the attempt stamp, runs the download it was given and
 * records either a success stamp or the word failed. Failures end up as console lines, and a mutex
 * lets one check run at a time. Version lookup and version text checking also live here.
 */
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/console.h"
#include "core/match_groups.h"
#include "core/platform.h"
#include "core/thread_tools.h"
#include "core/version.h"
#include "gamedata/data_files.h"
#include "gamedata/sources.h"

namespace brimvane {

namespace {

constexpr int64_t kPicosPerSecond = 1000000000000;
constexpr int64_t kFreshSeconds = 24 * 60 * 60;
constexpr int64_t kRetrySeconds = 120 * 60;

std::mutex updateRunning;

// A signed span of time held exactly: seconds + picos / 10^12, 0 <= picos < 10^12.
struct Age {
    int64_t seconds;
    int64_t picos;
};

Age ageAt(const brimvane::UtcTime& now, const brimvane::UtcTime& then) {
    Age age{now.seconds - then.seconds, now.picos - then.picos};
    // Borrows one second to keep the fraction non-negative: 0 s minus 1.5 s starts as -1 s and
    // -0.5 s and becomes -2 s plus 0.5 s.
    if (age.picos < 0) {
        age.picos += kPicosPerSecond;
        --age.seconds;
    }
    return age;
}

// With the fraction never negative, the age is below a whole number of
// seconds exactly when its whole seconds are.
bool youngerThan(const Age& age, int64_t seconds) { return age.seconds < seconds; }

std::string showAge(const Age& age) {
    if (age.seconds >= 0) return brimvane::showInt(age.seconds) + brimvane::showFraction(age.picos);
    // Turns the floored form back into a magnitude: -2 s plus 0.5 s is shown as 1.5 with a minus
    // in front.
    Age magnitude = age.picos == 0 ? Age{-age.seconds, 0} : Age{-age.seconds - 1, kPicosPerSecond - age.picos};
    return "-" + showAge(magnitude);
}

// Nothing for a missing file; a file that exists but cannot be read throws.
std::optional<std::string> readScheduleFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        if (error) throw std::system_error(error, "cannot look for " + path);
        return std::nullopt;
    }
    auto bytes = brimvane::readFileBytes(path);
    if (!bytes) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    return bytes;
}

// Nothing when the file is missing or does not hold exactly one stamp.
std::optional<ScheduleStamp> readStamp(const std::string& path) {
    auto text = readScheduleFile(path);
    if (!text) return std::nullopt;
    return brimvane::read_as<ScheduleStamp>(*text);
}

// A stamp of this version less than `limit` seconds before `now` (a stamp
// from the future counts as recent).
bool isRecent(const std::optional<ScheduleStamp>& stamp, const brimvane::UtcTime& now, int64_t limit) {
    return stamp && stamp->first == brimvane::versionTag && youngerThan(ageAt(now, stamp->second), limit);
}

void writeStamp(const std::string& path, const brimvane::UtcTime& now) {
    writeCacheFile(path, brimvane::showValue(ScheduleStamp{brimvane::versionTag, now}));
}

void runDownload(const brimvane::UtcTime& now, const std::function<void()>& download) {
    try {
        download();
        writeStamp(kLastUpdateFile, now);
        consoleLine("Data files updated.");
    } catch (...) {
        consoleLine("Failed to update data files: " + brimvane::currentExceptionText());
        // Does not parse as a stamp, so the next check falls through to the attempt stamp and its
        // two-hour wait.
        writeCacheFile(kLastUpdateFile, "failed");
    }
}

void runSchedule(const brimvane::UtcTime& now, const std::function<void()>& download) {
    auto lastUpdate = readStamp(kLastUpdateFile);
    if (isRecent(lastUpdate, now, kFreshSeconds)) return;
    if (isRecent(readStamp(kLastAttemptFile), now, kRetrySeconds)) return;

    if (lastUpdate) consoleLine("Updating data files... [" + showAge(ageAt(now, lastUpdate->second)) + "s old]");
    else consoleLine("Downloading data files...");
    // Written before the download, so an attempt that dies midway still holds back the next one
    // for two hours.
    writeStamp(kLastAttemptFile, now);
    runDownload(now, download);
}

}  // namespace

void updateDataFilesWith(const brimvane::UtcTime& now, const std::function<void()>& download) {
    std::unique_lock<std::mutex> running(updateRunning, std::try_to_lock);
    // Another check holds the lock: skip, do not wait.
    if (!running.owns_lock()) return;
    try {
        runSchedule(now, download);
    } catch (...) {
        // Catches what runDownload does not, such as an unreadable stamp file or a failed write of
        // the attempt stamp.
        consoleLine("Failed to update data files: " + brimvane::currentExceptionText());
    }
}

void updateDataFiles(const brimvane::UtcTime& now) { updateDataFilesWith(now, downloadAllDataFiles); }

void dataFileUpdateCheck() { updateDataFiles(nowUtc()); }

std::string getCurrentVersion() { return brimvane::version; }

std::string getLatestVersion() { return validateVersionString(fetchDataText(updateServer() + "/brimvane/latest-version")); }

std::string validateVersionString(const std::string& text) {
    std::string cleaned;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        bool space = u == ' ' || (u >= '\t' && u <= '\r') || u == 0xA0;
        if (!space) cleaned += c;
    }
    // Length is measured after whitespace is removed; empty text fails the pattern as well.
    if (cleaned.size() > 100 || brimvane::matchGroups("^[0-9A-Za-z.-]+$", cleaned).empty()) return "?";
    return cleaned;
}

}  // namespace brimvane
