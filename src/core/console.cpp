// Console line printer and secret masking.
#include "core/console.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/form_fields.h"

namespace brimvane {

namespace {
std::mutex consoleMutex;
// Live captures, oldest first; the newest one collects. Both guarded by consoleMutex.
std::vector<std::vector<std::string>*> liveCaptures;
// Kept equal to the last entry of liveCaptures, or null when there is none; null sends lines to
// the real streams.
std::vector<std::string>* capturedLines = nullptr;
}  // namespace

// The two globals above point straight at this vector, so it has to stay at one address from the
// constructor until the destructor has taken it off the list.
struct ConsoleCapture::Saved {
    std::vector<std::string> lines;
};

void consoleLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    if (capturedLines) {
        capturedLines->emplace_back(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A capture keeps error lines in the same list as ordinary ones, in the order written, so it
// cannot tell which stream a line was meant for.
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
    // Removes this capture by address instead of popping the last one, so captures may end in any
    // order: with A and then B live, ending A first leaves B collecting.
    std::erase(liveCaptures, &saved_->lines);
    capturedLines = liveCaptures.empty() ? nullptr : liveCaptures.back();
}

// Gives a copy made under the lock, so other threads may go on adding lines while the caller
// reads.
std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard<std::mutex> lock(consoleMutex);
    return saved_->lines;
}

bool ConsoleCapture::contains(std::string_view needle) const {
    // lines() takes consoleMutex itself, and that mutex is not recursive, so it must not be held
    // here.
    for (const auto& line : lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

bool isSecretField(std::string_view name) { return name == "password" || name == "pwd"; }

brimvane::Params maskSecrets(const brimvane::Params& fields) {
    brimvane::Params out = fields;
    for (auto& [name, value] : out)
        if (isSecretField(name)) value = std::string(kSecretMask);
    return out;
}

brimvane::OptParams maskSecrets(const brimvane::OptParams& fields) {
    if (!fields) return std::nullopt;
    return maskSecrets(*fields);
}

std::string maskedReferenceText(std::string_view text) {
    size_t queryStart = text.find('?');
    if (queryStart == std::string_view::npos) return std::string(text);
    // Without a '#', find gives npos and min turns it into the text's length. The fragment is
    // copied back as it stands.
    size_t queryEnd = std::min(text.find('#', queryStart), text.size());
    std::string out(text.substr(0, queryStart + 1));
    std::string_view query = text.substr(queryStart + 1, queryEnd - queryStart - 1);
    size_t start = 0;
    while (true) {
        size_t end = std::min(query.find('&', start), query.size());
        std::string_view field = query.substr(start, end - start);
        size_t eq = field.find('=');
        // Names compare as the server decodes them, so "pass%77ord" is masked too.
        if (eq != std::string_view::npos && isSecretField(brimvane::formDecode(field.substr(0, eq))))
            out += std::string(field.substr(0, eq)) + "=" + std::string(kSecretMask);
        else
            out += field;
        // Tested before the '&' is put back, so empty fields survive: "a&" gives the field "a",
        // the separator, then an empty last field.
        if (end == query.size()) break;
        out += '&';
        start = end + 1;
    }
    return out + std::string(text.substr(queryEnd));
}

std::string maskedUriText(const brimvane::Uri& uri) { return maskedReferenceText(uri.text()); }

}  // namespace brimvane
