// Test helpers of the server module's tests (header only, not linked into the
// program): a minimal browser that sends one request over loopback and reads
// the answer until the server closes the connection, and a bounded wait.
// Every wait is bounded; failures are reported as empty results.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brimvane::servertest {

struct BrowserAnswer {
    bool received = false;  // false: no answer within the time limit, or no connection
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
    std::vector<std::string> headerNames() const {
        std::vector<std::string> names;
        for (const auto& h : headers) names.push_back(h.first);
        return names;
    }
};

// Connects to 127.0.0.1:port; -1 when nothing listens there.
inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the bytes, then reads until the peer closes or `seconds` pass.
inline std::optional<std::string> exchangeOnSocket(int fd, const std::string& bytes, int seconds) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server closed first; read what it left
        sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string received;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[16384];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return received;  // closed (or reset, when the request went unread)
        received.append(buffer, static_cast<size_t>(n));
    }
}

inline BrowserAnswer parseAnswer(const std::string& raw) {
    BrowserAnswer answer;
    size_t headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return answer;
    answer.received = true;
    answer.status = std::stoi(raw.substr(9, 3));
    size_t lineStart = raw.find("\r\n") + 2;
    while (lineStart < headEnd + 2) {
        size_t lineEnd = raw.find("\r\n", lineStart);
        std::string line = raw.substr(lineStart, lineEnd - lineStart);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        lineStart = lineEnd + 2;
    }
    answer.body = raw.substr(headEnd + 4);
    return answer;
}

// One raw request to 127.0.0.1:port.
inline BrowserAnswer sendRaw(int port, const std::string& bytes, int seconds = 60) {
    int fd = connectLoopback(port);
    if (fd < 0) return {};
    auto raw = exchangeOnSocket(fd, bytes, seconds);
    ::close(fd);
    return raw ? parseAnswer(*raw) : BrowserAnswer{};
}

inline std::string requestText(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

inline BrowserAnswer browserGet(int port, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return sendRaw(port, requestText("GET", target, headers, ""));
}

inline BrowserAnswer browserPost(int port, const std::string& target, const std::string& body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return sendRaw(port, requestText("POST", target, headers, body));
}

// Polls the condition every 20 ms until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& condition, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace brimvane::servertest
