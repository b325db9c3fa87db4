// Text logs and timed sections.
#include "core/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace brimvane {

namespace {
thread_local LogFileBatch* currentBatch = nullptr;

void writeThrough(std::ofstream& out, const std::string& file, const std::string& line) {
    out << line << '\n';
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file);
}

std::ofstream openForAppend(const std::string& file) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot open " + file);
    return out;
}
}  // namespace

void appendLine(const std::string& file, const std::string& line, const char* failurePrefix) {
    if (currentBatch) return currentBatch->keep(file, line, failurePrefix);
    std::ofstream out = openForAppend(file);
    writeThrough(out, file, line);
}

LogFileBatch::LogFileBatch() : outer_(currentBatch) { currentBatch = this; }

LogFileBatch::~LogFileBatch() {
    currentBatch = outer_;
    try {
        writeOut();
    } catch (...) {
        // Out of memory while reporting a failed file: its lines are lost, the writer goes on.
    }
}

void LogFileBatch::keep(const std::string& file, const std::string& line, const char* failurePrefix) {
    auto found = std::find_if(files_.begin(), files_.end(), [&](const auto& entry) { return entry.first == file; });
    if (found == files_.end()) found = files_.insert(files_.end(), {file, {}});
    found->second.push_back({line, failurePrefix});
}

void LogFileBatch::writeOut() {
    for (const auto& [file, lines] : files_) writeFile(file, lines);
    files_.clear();
}

void LogFileBatch::writeFile(const std::string& file, const std::vector<Line>& lines) {
    std::string failure;
    try {
        std::ofstream out = openForAppend(file);
        ++opened_;
        std::string text;
        for (const auto& line : lines) text += line.text + '\n';
        out << text;
        out.flush();
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file);
        return;
    } catch (...) {
        failure = qel::currentExceptionText();
    }
    // Each line that did not reach the file shows what its own write would have shown.
    for (const auto& line : lines) consoleLine(line.failurePrefix + failure);
}

void queueLogAction(const qel::RefType& ref, qel::Action action) { ref.logChannel()->push(std::move(action)); }

void logTiming(const qel::RefType& ref, const std::string& line) {
    queueLogAction(ref, [line] { appendLine(kTimingLog, line); });
}

void timeAction(const qel::RefType& ref, const std::string& label, const std::string& printedValue) {
    logTiming(ref, label + ": " + printedValue);
}

void logFileDownload(const qel::RefType& ref, const std::string& firstPrinted, const qel::OptParams& fields) {
    std::string line = firstPrinted + "  " + qel::showValue(maskSecrets(fields));
    queueLogAction(ref, [line] { appendLine(kFilesDownloadedLog, line); });
}

void logPageRequestMarker(const qel::RefType& ref, const qel::Uri& uri, const qel::OptParams& fields) {
    logFileDownload(ref, qel::showText("proxy:" + maskedUriText(uri)), fields);
}

void logPageFetch(const qel::RefType& ref, const qel::Uri& uri, const qel::OptParams& fields) {
    logFileDownload(ref, maskedUriText(uri), fields);
}

double elapsedMs(const qel::UtcTime& t0, const qel::UtcTime& t1) {
    double seconds = static_cast<double>(t1.seconds - t0.seconds) +
                     static_cast<double>(t1.picos - t0.picos) / 1e12;
    return 1000.0 * seconds;
}

namespace {
// printf of one number, however wide it prints.
std::string formatNumber(const char* format, double value) {
    int size = std::snprintf(nullptr, 0, format, value);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, format, value);
    return out;
}

std::string padded35(const std::string& s) { return s.size() >= 35 ? s : s + std::string(35 - s.size(), ' '); }
}  // namespace

std::string msLine(double ms, const std::string& text) { return "[" + formatNumber("%8.1f", ms) + "ms] " + text; }

std::string intervalStartLine(const qel::UtcTime& t, int depth, const std::string& label) {
    return "  [" + padded35(qel::showUtcTime(t)) + " " + std::string(std::max(depth, 0), ':') + ">] " + label;
}

std::string intervalEndLine(const qel::UtcTime& t, int depth, const std::string& label, double ms) {
    return "  [" + padded35(qel::showUtcTime(t)) + " " + std::string(std::max(depth, 0), ':') + "<] " + label +
           " (" + formatNumber("%7.1f", ms) + "ms)";
}

void logHttpLine(const qel::RefType& ref, const std::string& text, const qel::UtcTime& t0, const qel::UtcTime& t1) {
    std::string line = msLine(elapsedMs(t0, t1), text);
    ref.logstuff.httpLogChannel->push([line] { appendLine(kHttpLog, line); });
}

namespace logging_detail {
constexpr const char* kLuaLogErrorPrefix = "lua_log_line error:";

void queueLuaLine(const qel::RefType& ref, double ms, const std::string& text) {
    std::string line = msLine(ms, text);
    queueLogAction(ref, [line] {
        try {
            appendLine(kLuaLog, line, kLuaLogErrorPrefix);
        } catch (...) {
            consoleLine(kLuaLogErrorPrefix + qel::currentExceptionText());
        }
    });
}
}  // namespace logging_detail

}  // namespace brimvane
