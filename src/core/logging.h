// Text logs and timed sections. Every log line becomes an action queued on
// the request context's log queue and is written later, in queue order, by
// the log writer thread in batches: callers never wait for the disk. Timing
// lines are queued as their raw facts and get their text on the writer's
// thread. Timed sections never swallow a failure: they print one console
// line and rethrow. Any thread holding a context may call these.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/log_action.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "core/value_text.h"

namespace brimvane {

inline constexpr const char* kFilesDownloadedLog = "files-downloaded.txt";
inline constexpr const char* kTimingLog = "timing-log.txt";
inline constexpr const char* kLuaLog = "lua-log.txt";
inline constexpr const char* kHttpLog = "http-log.txt";

inline constexpr const char* kWriteLogErrorPrefix = "writelog error: ";

// Appends one line and "\n" to the file, opened and closed for this line;
// throws std::system_error when the file cannot be opened or written. While
// a LogFileBatch lives on the calling thread the line is kept for the batch
// instead, and a failure to write it is shown when the batch ends, as
// `failurePrefix` and the failure's text.
void appendLine(std::string_view file, std::string_view line, const char* failurePrefix = kWriteLogErrorPrefix);
// The text of a queued timing line, appended to `out`.
void appendTimingLineText(std::string& out, const brimvane::TimingLine& line);
// appendLine of the timing line's text to timing-log.txt.
void appendTimingLine(const brimvane::TimingLine& line);

// The lines of a batch of log actions: when the batch ends, each file is
// opened once, gets its lines in the order they came and is closed again,
// one file at a time. Never throws; the writer's thread owns it.
class LogFileBatch {
public:
    LogFileBatch();
    ~LogFileBatch();
    LogFileBatch(const LogFileBatch&) = delete;
    LogFileBatch& operator=(const LogFileBatch&) = delete;

    void keep(std::string_view file, std::string_view line, const char* failurePrefix);
    // How many files were opened when the batch ended (tests).
    size_t opened() const { return opened_; }
    // Writes every kept line now; the batch is then empty.
    void writeOut();

private:
    struct File {
        std::string name;
        std::string text;                          // the kept lines, each with its "\n"
        std::vector<const char*> failurePrefixes;  // one for each kept line
    };
    File& fileNamed(std::string_view name);
    void writeFile(const File& file);

    std::vector<File> files_;  // in order of first line
    size_t lastFile_ = 0;      // the file of the line before: most lines follow one to the same file
    LogFileBatch* outer_;
    size_t opened_ = 0;
};

void queueLogAction(const brimvane::RefType& ref, brimvane::Action action);
void logTiming(const brimvane::RefType& ref, std::string_view line);
// "label: printedValue" in the timing log.
void timeAction(const brimvane::RefType& ref, std::string_view label, std::string_view printedValue);
// One files-downloaded line: the first value as printed, two blanks, the
// optional form fields printed with "password" values masked.
void logFileDownload(const brimvane::RefType& ref, const std::string& firstPrinted, const brimvane::OptParams& fields);
// The two kinds of files-downloaded line.
void logPageRequestMarker(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields);
void logPageFetch(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields);

double elapsedMs(const brimvane::UtcTime& t0, const brimvane::UtcTime& t1);
void logHttpLine(const brimvane::RefType& ref, const std::string& text, const brimvane::UtcTime& t0, const brimvane::UtcTime& t1);

// The line texts, exposed for tests.
std::string intervalStartLine(const brimvane::UtcTime& t, int depth, std::string_view label);
std::string intervalEndLine(const brimvane::UtcTime& t, int depth, std::string_view label, double ms);
std::string msLine(double ms, std::string_view text);  // "[%8.1fms] %s"

namespace logging_detail {
void queueLuaLine(const brimvane::RefType& ref, double ms, const std::string& text);
// Queue a timed section's start and end lines as their facts; the start
// gives back the label it kept, for the end line to share.
brimvane::SharedText queueSectionStart(const brimvane::RefType& ref, const brimvane::UtcTime& t0, int depth, std::string_view label);
void queueSectionEnd(const brimvane::RefType& ref, const brimvane::UtcTime& t0, int depth, brimvane::SharedText label);
}

// Runs the action, then queues the lua-log line with the time it took.
template <class F>
decltype(auto) logLuaLine(const brimvane::RefType& ref, const std::string& text, F&& action) {
    brimvane::UtcTime t0 = nowUtc();
    if constexpr (std::is_void_v<decltype(action())>) {
        action();
        logging_detail::queueLuaLine(ref, elapsedMs(t0, nowUtc()), text);
    } else {
        auto result = action();
        logging_detail::queueLuaLine(ref, elapsedMs(t0, nowUtc()), text);
        return result;
    }
}

namespace logging_detail {
// Runs a timed section's action; a failure prints the "log:" console line,
// closes the section's level and goes on to the caller.
template <class F>
decltype(auto) runSectionAction(std::string_view label, std::atomic<int>& depthCell, F&& action) {
    try {
        return action();
    } catch (...) {
        consoleLine("log:" + std::string(label) + " exception: " + brimvane::currentExceptionText());
        depthCell.fetch_sub(1);
        throw;
    }
}
}  // namespace logging_detail

// A timed section: a start line, the action, an end line; nested sections
// are marked by one ":" per level. A failing action writes no end line.
template <class F>
decltype(auto) logTimeInterval(const brimvane::RefType& ref, std::string_view label, F&& action) {
    brimvane::UtcTime t0 = nowUtc();
    auto& depthCell = *ref.intervalDepth();
    int depth = depthCell.load();
    brimvane::SharedText keptLabel = logging_detail::queueSectionStart(ref, t0, depth, label);
    depthCell.fetch_add(1);
    auto finish = [&] {
        depthCell.fetch_sub(1);
        logging_detail::queueSectionEnd(ref, t0, depth, std::move(keptLabel));
    };
    if constexpr (std::is_void_v<decltype(action())>) {
        logging_detail::runSectionAction(label, depthCell, action);
        finish();
    } else {
        auto result = logging_detail::runSectionAction(label, depthCell, action);
        finish();
        return result;
    }
}

// Runs the action; on failure prints "log_http:<label> exception: ..." and
// rethrows. Writes no log line.
template <class F>
decltype(auto) logHttpInterval(const brimvane::RefType&, std::string_view label, F&& action) {
    try {
        return action();
    } catch (...) {
        consoleLine("log_http:" + std::string(label) + " exception: " + brimvane::currentExceptionText());
        throw;
    }
}

}  // namespace brimvane
