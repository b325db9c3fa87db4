// Text logs and timed sections.
#include "core/logging.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include "core/thread_tools.h"

namespace brimvane {

namespace {
// The innermost batch living on this thread, or null when lines go straight to their files. Being
// per thread, a batch on the writer leaves appendLine calls on other threads alone.
thread_local LogFileBatch* currentBatch = nullptr;

void writeThrough(std::ofstream& out, const std::string& file, std::string_view line) {
    out << line << '\n';
    // The stream buffers the line, so without this flush a full disk could first show when the
    // stream closes, after the check below.
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file);
}

// Append mode creates a missing file but not a missing directory, and binary mode keeps "\n" as
// one byte on every platform.
std::ofstream openForAppend(const std::string& file) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot open " + file);
    return out;
}
}  // namespace

void appendLine(std::string_view file, std::string_view line, const char* failurePrefix) {
    if (currentBatch) return currentBatch->keep(file, line, failurePrefix);
    std::string name(file);
    std::ofstream out = openForAppend(name);
    writeThrough(out, name, line);
}

// Batches nest like a stack: each remembers the one it covers, so they must end in the reverse
// order of their construction.
LogFileBatch::LogFileBatch() : outer_(currentBatch) { currentBatch = this; }

LogFileBatch::~LogFileBatch() {
    // Restored before writing, so the thread does not keep pointing at a dying batch whatever
    // writeOut does.
    currentBatch = outer_;
    try {
        writeOut();
    } catch (...) {
        // Out of memory while reporting a failed file: its lines are lost, the writer goes on.
    }
}

void LogFileBatch::keep(std::string_view file, std::string_view line, const char* failurePrefix) {
    File& target = fileNamed(file);
    target.text.append(line).push_back('\n');
    // One prefix goes in for each line added above, which lets writeFile report line by line. Only
    // the pointer is kept, so the text must outlive the batch, as a string literal does.
    target.failurePrefixes.push_back(failurePrefix);
}

LogFileBatch::File& LogFileBatch::fileNamed(std::string_view name) {
    // lastFile_ may be stale after writeOut has emptied files_, hence the range check first. It is
    // an index because an insertion can move the elements; a returned reference likewise holds
    // only until the next new name.
    if (lastFile_ < files_.size() && files_[lastFile_].name == name) return files_[lastFile_];
    auto found = std::find_if(files_.begin(), files_.end(), [&](const File& file) { return file.name == name; });
    if (found == files_.end()) found = files_.insert(files_.end(), File{std::string(name), {}, {}});
    lastFile_ = static_cast<size_t>(found - files_.begin());
    return *found;
}

void LogFileBatch::writeOut() {
    for (const File& file : files_) writeFile(file);
    files_.clear();
}

void LogFileBatch::writeFile(const File& file) {
    std::string failure;
    try {
        std::ofstream out = openForAppend(file.name);
        ++opened_;
        out << file.text;
        out.flush();
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.name);
        return;
    } catch (...) {
        failure = brimvane::currentExceptionText();
    }
    // Each line that did not reach the file shows what its own write would have shown.
    for (const char* prefix : file.failurePrefixes) consoleLine(prefix + failure);
}

namespace {
// Nobody waits for a log line: a wake the writer needs for it waits until the
// thread's answer is out.
void pushLogAction(const brimvane::ActionQueuePtr& queue, brimvane::LogAction action) {
    if (queue->pushQuietly(std::move(action))) brimvane::afterAnswerOnce(queue.get(), [queue] { queue->wakeWriter(); });
}

void queueTimingLine(const brimvane::RefType& ref, brimvane::TimingLine line) {
    pushLogAction(ref.logChannel(), brimvane::LogAction(std::move(line)));
}
}  // namespace

void queueLogAction(const brimvane::RefType& ref, brimvane::Action action) {
    pushLogAction(ref.logChannel(), brimvane::LogAction(std::move(action)));
}

void logTiming(const brimvane::RefType& ref, std::string_view line) {
    queueTimingLine(ref, {brimvane::TimingLine::Shape::plain, 0, {}, 0, brimvane::SharedText(line)});
}

void timeAction(const brimvane::RefType& ref, std::string_view label, std::string_view printedValue) {
    queueTimingLine(ref, {brimvane::TimingLine::Shape::plain, 0, {}, 0, brimvane::SharedText{label, ": ", printedValue}});
}

void logFileDownload(const brimvane::RefType& ref, const std::string& firstPrinted, const brimvane::OptParams& fields) {
    std::string line = firstPrinted + "  " + brimvane::showValue(maskSecrets(fields));
    queueLogAction(ref, [line] { appendLine(kFilesDownloadedLog, line); });
}

void logPageRequestMarker(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields) {
    logFileDownload(ref, brimvane::showText("proxy:" + maskedUriText(uri)), fields);
}

void logPageFetch(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields) {
    logFileDownload(ref, maskedUriText(uri), fields);
}

double elapsedMs(const brimvane::UtcTime& t0, const brimvane::UtcTime& t1) {
    double seconds = static_cast<double>(t1.seconds - t0.seconds) +
                     static_cast<double>(t1.picos - t0.picos) / 1e12;
    return 1000.0 * seconds;
}

namespace {
// printf's "%<width>.1f": the number with one decimal, right-aligned in
// `width` columns; a wider number is not cut.
void appendOneDecimal(std::string& out, double value, size_t width) {
    char digits[400];  // the widest double printed in full, 1.8e308 as 309 digits with its sign and decimal
    auto printed = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
    auto size = static_cast<size_t>(printed.ptr - digits);
    // The sizes are unsigned, so a number already wider than the field must skip the subtraction.
    // "5.0" in 7 columns gets four blanks.
    if (size < width) out.append(width - size, ' ');
    out.append(digits, size);
}

// "  [" + the time stamp padded to 35 columns, a blank, and a ":" per level.
void appendSectionHead(std::string& out, const brimvane::UtcTime& t, int depth) {
    constexpr size_t kStampColumns = 35;
    out += "  [";
    size_t stampStart = out.size();
    brimvane::appendUtcTime(out, t);
    size_t stamp = out.size() - stampStart;
    if (stamp < kStampColumns) out.append(kStampColumns - stamp, ' ');
    out += ' ';
    out.append(static_cast<size_t>(std::max(depth, 0)), ':');
}

void appendSectionStart(std::string& out, const brimvane::UtcTime& t, int depth, std::string_view label) {
    appendSectionHead(out, t, depth);
    out.append(">] ").append(label);
}

void appendSectionEnd(std::string& out, const brimvane::UtcTime& t, int depth, std::string_view label, double ms) {
    appendSectionHead(out, t, depth);
    out.append("<] ").append(label).append(" (");
    appendOneDecimal(out, ms, 7);
    out.append("ms)");
}
}  // namespace

std::string msLine(double ms, std::string_view text) {
    std::string line = "[";
    appendOneDecimal(line, ms, 8);
    line.append("ms] ").append(text);
    return line;
}

std::string intervalStartLine(const brimvane::UtcTime& t, int depth, std::string_view label) {
    std::string line;
    appendSectionStart(line, t, depth, label);
    return line;
}

std::string intervalEndLine(const brimvane::UtcTime& t, int depth, std::string_view label, double ms) {
    std::string line;
    appendSectionEnd(line, t, depth, label, ms);
    return line;
}

void appendTimingLineText(std::string& out, const brimvane::TimingLine& line) {
    switch (line.shape) {
    case brimvane::TimingLine::Shape::plain:
        out.append(line.text.view());
        return;
    case brimvane::TimingLine::Shape::sectionStart:
        return appendSectionStart(out, line.time, line.depth, line.text.view());
    case brimvane::TimingLine::Shape::sectionEnd:
        return appendSectionEnd(out, line.time, line.depth, line.text.view(), line.ms);
    }
}

void appendTimingLine(const brimvane::TimingLine& line) {
    thread_local std::string text;  // the writer's scratch line: its room is kept from line to line
    text.clear();
    appendTimingLineText(text, line);
    appendLine(kTimingLog, text);
}

void logHttpLine(const brimvane::RefType& ref, const std::string& text, const brimvane::UtcTime& t0, const brimvane::UtcTime& t1) {
    pushLogAction(ref.logstuff.httpLogChannel,
                  brimvane::LogAction([ms = elapsedMs(t0, t1), text] { appendLine(kHttpLog, msLine(ms, text)); }));
}

namespace logging_detail {
constexpr const char* kLuaLogErrorPrefix = "lua_log_line error:";

void queueLuaLine(const brimvane::RefType& ref, double ms, const std::string& text) {
    queueLogAction(ref, [ms, text] {
        try {
            appendLine(kLuaLog, msLine(ms, text), kLuaLogErrorPrefix);
        } catch (...) {
            consoleLine(kLuaLogErrorPrefix + brimvane::currentExceptionText());
        }
    });
}

brimvane::SharedText queueSectionStart(const brimvane::RefType& ref, const brimvane::UtcTime& t0, int depth, std::string_view label) {
    brimvane::SharedText kept(label);
    queueTimingLine(ref, {brimvane::TimingLine::Shape::sectionStart, depth, t0, 0, kept});
    return kept;
}

void queueSectionEnd(const brimvane::RefType& ref, const brimvane::UtcTime& t0, int depth, brimvane::SharedText label) {
    brimvane::UtcTime t1 = nowUtc();
    queueTimingLine(ref, {brimvane::TimingLine::Shape::sectionEnd, depth, t1, elapsedMs(t0, t1), std::move(label)});
}
}  // namespace logging_detail

}  // namespace brimvane
