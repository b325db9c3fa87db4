// The logs page: the list of logged ascensions and one ascension's report.
#include "reports/logs_page.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/console.h"
#include "core/database.h"
#include "core/directories.h"
#include "core/failures.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "core/value_text.h"
#include "reports/bzip_stream.h"
#include "reports/html_text.h"
#include "reports/log_report.h"
#include "reports/report_sqlite.h"

namespace brimvane {

namespace {

const char* const kLiveSuffix = ".ascension-log.sqlite3";
const char* const kCompressedSuffix = ".ascension-log.sqlite3.bz2";
// A relative name, so the copy lies in the working directory; being fixed, it serves one report at
// a time.
const char* const kWorkingCopy = "temp-logparse-file.sqlite3";
// A decompressed log larger than this is taken for a damaged or hostile
// archive rather than filling the disk.
constexpr uint64_t kMaxDecompressedBytes = uint64_t{16} << 30;

struct ListedLog {
    std::string character;
    std::string digits;  // the ascension number as written in the file name
    bool compressed = false;
    std::string fileName;
    std::string baseName() const { return character + "-" + digits; }
};

std::string withoutLeadingZeros(const std::string& digits) {
    size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// Orders ascension numbers of any length without reading them into a type.
bool numberLess(const std::string& a, const std::string& b) {
    // With leading zeros gone, the longer number is the greater and equal lengths compare as text:
    // 0012 becomes 12 and ranks above 9, though "12" sorts before "9" as text.
    std::string x = withoutLeadingZeros(a), y = withoutLeadingZeros(b);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// NAME-DIGITS followed by one of the two suffixes (literally); the name is
// the longest that leaves "-" and digits, as a leftmost-longest match gives.
std::optional<ListedLog> listedLogOf(const std::string& fileName) {
    ListedLog log;
    log.fileName = fileName;
    log.compressed = endsWith(fileName, kCompressedSuffix);
    if (!log.compressed && !endsWith(fileName, kLiveSuffix)) return std::nullopt;
    std::string stem = fileName.substr(0, fileName.size() - std::string(log.compressed ? kCompressedSuffix : kLiveSuffix).size());
    // The last dash divides the stem, so sea-lion-2 gives the character sea-lion and the digits 2.
    // With an empty character or empty digits the file is no log.
    size_t dash = stem.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == stem.size()) return std::nullopt;
    log.character = stem.substr(0, dash);
    log.digits = stem.substr(dash + 1);
    if (log.digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return log;
}

// Regular files of the log directory that name a log, by character name and
// then highest ascension first.
std::vector<ListedLog> listedLogs(const std::string& directory) {
    std::vector<ListedLog> logs;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        // is_regular_file follows symbolic links, so a link to a log needs its own test to be left
        // out.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        if (auto log = listedLogOf(entry.path().filename().string())) logs.push_back(std::move(*log));
    }
    std::sort(logs.begin(), logs.end(), [](const ListedLog& a, const ListedLog& b) {
        if (a.character != b.character) return a.character < b.character;
        // Equal numbers, such as 3 and 03 or a live log and its archive, fall through to the file
        // name, so the order does not depend on how the directory was read.
        if (numberLess(a.digits, b.digits) || numberLess(b.digits, a.digits)) return numberLess(b.digits, a.digits);
        return a.fileName < b.fileName;
    });
    return logs;
}

std::string logLink(const ListedLog& log, const std::string& pwd) {
    // Percent-encoding comes first, for the URL, then HTML escaping, for the attribute around it.
    // The link keeps the digits as written because chosenLog compares the base name exactly, while
    // the shown text drops leading zeros: knight-0012 appears as 12.
    std::string link = "<a href=\"custom-logs?which=" + htmlEscape(percentEncode(log.baseName())) +
                       "&pwd=" + htmlEscape(percentEncode(pwd)) + "\">" + withoutLeadingZeros(log.digits) + "</a>";
    return log.compressed ? "<small>" + link + "</small>" : link;
}

std::string listPage(const std::string& pwd) {
    std::vector<ListedLog> logs = listedLogs(brimvane::dirPathFor("sqlite3 log"));
    std::string page =
        "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
        "are still being developed.<table>\n";
    // The sort has put each character's logs side by side, so one pass makes one table row per
    // character: the inner loop stops at the first log of the next character, where the following
    // round begins.
    for (size_t begin = 0; begin < logs.size();) {
        size_t end = begin;
        std::string links;
        for (; end < logs.size() && logs[end].character == logs[begin].character; ++end)
            links += (end == begin ? "" : ", ") + logLink(logs[end], pwd);
        page += "<tr><td>" + htmlEscape(logs[begin].character) + "</td><td>" + links + "</td></tr>\n";
        begin = end;
    }
    return page + "</table></body></html>";
}

[[noreturn]] void refuse(const std::string& which) {
    throw brimvane::InternalError("Not a listed log: " + brimvane::showText(which));
}

// The listed log that `which` names exactly, its archive when there is one.
ListedLog chosenLog(const std::string& which) {
    // The explicit length of 3 keeps the NUL in the search set; without it the literal would end
    // there.
    bool pathLike = which.empty() || which.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
                    which.find("..") != std::string::npos;
    if (pathLike) refuse(which);
    std::optional<ListedLog> chosen;
    // The first match is taken, and an archive replaces a live log found before it. The requested
    // text is only compared: the path is later built from the file name found in the directory.
    for (ListedLog& log : listedLogs(brimvane::dirPathFor("sqlite3 log")))
        if (log.baseName() == which && (!chosen || log.compressed)) chosen = std::move(log);
    if (!chosen) refuse(which);
    return *chosen;
}

// A file that is not there counts as removed. Any other failure throws, since going on would leave
// old data beside the new copy.
void removeIfPresent(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "cannot remove " + path);
}

// Leaves no earlier working copy, nor a journal of one that SQLite could
// take for its own and roll into the new copy.
void clearWorkingCopy() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) removeIfPresent(std::string(kWorkingCopy) + suffix);
}

void decompressToWorkingCopy(const std::string& archivePath) {
    InputFile archive(archivePath);
    OutputFile copy(kWorkingCopy);
    uint64_t written = 0;
    auto write = [&](std::string_view piece) {
        // Counting comes before writing, so the piece that passes the limit is not written to the
        // copy.
        written += piece.size();
        if (written > kMaxDecompressedBytes)
            throw brimvane::InternalError("Decompressed log larger than " + brimvane::showInt(kMaxDecompressedBytes >> 30) +
                                     " GiB: " + archivePath);
        copy.write(piece);
        return true;
    };
    if (decompressStream(archive, write, [] {}) != DecompressOutcome::Complete)
        throw brimvane::InternalError("Damaged bzip2 archive: " + archivePath);
    copy.close();
}

// A false from writerAccess, or an empty writerAccess, leads to opening the file read-only here.
// An exception is passed on without trying that second way, so a failed snapshot on the writer's
// connection fails the report.
void snapshotToWorkingCopy(const ListedLog& log, const std::string& path, const PageloadWriterAccess& writerAccess) {
    brimvane::DbAction backup = [](brimvane::Database& db) { backupDatabase(db.handle(), kWorkingCopy); };
    if (writerAccess && writerAccess(log.fileName, backup)) return;
    brimvane::Database source(path, brimvane::Database::Access::ReadOnly);
    backupDatabase(source.handle(), kWorkingCopy);
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// The order matters: the requested name is checked before any file is removed, and old journals
// are gone before a new copy is made. The saved file is written only once the whole text exists,
// so a log that fails to render leaves an earlier saved report as it was.
std::string reportPage(const std::string& which, const PageloadWriterAccess& writerAccess) {
    ListedLog log = chosenLog(which);
    std::string path = brimvane::filePathFor("sqlite3 log", log.fileName);
    clearWorkingCopy();
    if (log.compressed) {
        consoleLine("processing compressed " + path);
        decompressToWorkingCopy(path);
    } else {
        consoleLine("processing " + path);
        snapshotToWorkingCopy(log, path, writerAccess);
    }
    consoleLine("  parsing log");
    std::string text = joinLines(renderLogReport(kWorkingCopy));
    writeFileAtomicallyExact("parsed-log-" + log.baseName() + ".html", ".", text);
    consoleLine("log parsing done!");
    return text;
}

}  // namespace

// An empty text still counts as present, so it is refused as a report request and does not give
// the list.
std::string customLogsPage(const std::optional<std::string>& which, const std::string& pwd,
                           const PageloadWriterAccess& writerAccess) {
    return which ? reportPage(*which, writerAccess) : listPage(pwd);
}

}  // namespace brimvane
