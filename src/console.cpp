// Console line printer and secret masking.
#include "console.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "qel/util.h"

namespace brimvane {

namespace {
// Guards the capture list, the capture contents and both output streams. It is not recursive, so
// code that holds it must not call consoleLine, errorLine or lines().
std::mutex consoleMutex;
// Live captures, oldest first; the newest one collects. Both guarded by consoleMutex.
std::vector<std::vector<std::string>*> liveCaptures;
// Null while no capture is alive, which sends lines to the streams; otherwise it equals
// liveCaptures.back().
std::vector<std::string>* capturedLines = nullptr;
}  // namespace

struct ConsoleCapture::Saved {
    std::vector<std::string> lines;
};

void consoleLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    if (capturedLines) {
        capturedLines->emplace_back(line);
        return;
    }
    // Written by length, because a string_view need not end in a NUL.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void errorLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    if (capturedLines) {
        capturedLines->emplace_back(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

ConsoleCapture::ConsoleCapture() : saved_(std::make_unique<Saved>()) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    liveCaptures.push_back(&saved_->lines);
    capturedLines = &saved_->lines;
}

ConsoleCapture::~ConsoleCapture() {
    std::lock_guard<std::mutex> lock(consoleMutex);
    // Erased by address rather than popped, so captures may end in any order: when an older one
    // ends first, the newest keeps collecting.
    std::erase(liveCaptures, &saved_->lines);
    capturedLines = liveCaptures.empty() ? nullptr : liveCaptures.back();
}

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard<std::mutex> lock(consoleMutex);
    return saved_->lines;
}

bool ConsoleCapture::contains(std::string_view needle) const {
    for (const auto& line : lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

qel::Params maskSecrets(const qel::Params& fields) {
    qel::Params out = fields;
    for (auto& [name, value] : out)
        if (name == "password") value = std::string(kSecretMask);
    return out;
}

qel::OptParams maskSecrets(const qel::OptParams& fields) {
    if (!fields) return std::nullopt;
    return maskSecrets(*fields);
}

std::string maskedUriText(const qel::Uri& uri) {
    // An absent query, or a bare "?", holds no field to mask.
    if (uri.query.size() < 2) return uri.text();
    std::string query = uri.query.substr(1), masked = "?";
    size_t start = 0;
    bool first = true;
    // The "<=" keeps a trailing "&". For "?a=1&" the query is "a=1&" (size 4): the first field
    // ends at 3, start becomes 4, and one more pass appends "&" and an empty field. For "a=1"
    // start becomes 4, past size 3, and the loop ends.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string field = query.substr(start, end - start);
        size_t eq = field.find('=');
        // Names compare as the server decodes them, so "pass%77ord" is masked too.
        if (eq != std::string::npos && qel::formDecode(field.substr(0, eq)) == "password")
            field = field.substr(0, eq) + "=" + std::string(kSecretMask);
        if (!first) masked += "&";
        masked += field;
        first = false;
        start = end + 1;
    }
    // Only the query is replaced, so the other parts of the URI are rendered as before.
    qel::Uri copy = uri;
    copy.query = masked;
    return copy.text();
}

}  // namespace brimvane
