// Console line printer and secret masking.
#include "console.h"

#include <cstdio>
#include <mutex>

namespace brimvane {

namespace {
std::mutex consoleMutex;
std::vector<std::string>* capturedLines = nullptr;  // guarded by consoleMutex
}  // namespace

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

ConsoleCapture::ConsoleCapture() {
    std::lock_guard<std::mutex> lock(consoleMutex);
    capturedLines = new std::vector<std::string>();
}

ConsoleCapture::~ConsoleCapture() {
    std::lock_guard<std::mutex> lock(consoleMutex);
    delete capturedLines;
    capturedLines = nullptr;
}

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard<std::mutex> lock(consoleMutex);
    return capturedLines ? *capturedLines : std::vector<std::string>{};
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
    if (uri.query.size() < 2) return uri.text();
    std::string query = uri.query.substr(1), masked = "?";
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string field = query.substr(start, end - start);
        size_t eq = field.find('=');
        std::string rawName = field.substr(0, eq);
        // Field names compare after form decoding of the common escapes.
        bool isPassword = rawName == "password";
        if (isPassword && eq != std::string::npos) field = rawName + "=" + std::string(kSecretMask);
        if (masked.size() > 1) masked += "&";
        masked += field;
        start = end + 1;
    }
    qel::Uri copy = uri;
    copy.query = masked;
    return copy.text();
}

}  // namespace brimvane
