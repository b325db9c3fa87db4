// The fake game server (tests/fake_game_server/fake_game_server.py) as a test
// fixture: started with python3 on 127.0.0.1 at ephemeral ports (on a loopback
// address of its own when its TLS side takes a fixed port), stopped when
// destroyed; its modes and recorded requests go through its control pipe (the
// script's top comment lists pages and modes). Use from one thread; failures
// throw std::runtime_error and every wait is bounded.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_tls.h"

namespace brimvane::testsupport {

// One request as the fake server received it; texts hold bytes.
struct RecordedRequest {
    std::string listener;  // "main", "other_host", "other_port" or "tls"
    int connection = 0;    // one number per TCP connection
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // The target without a scheme and authority ("/path?query").
    std::string pathAndQuery() const;
    // The header names in order, as received.
    std::vector<std::string> headerNames() const;
};

class FakeGameServer {
public:
    struct Options {
        bool tls = false;  // also serve HTTPS with a fresh test CA
        int tlsPort = 0;   // 0: ephemeral; a fixed port is taken on a loopback address of the server's own
    };
    FakeGameServer() : FakeGameServer(Options{}) {}
    explicit FakeGameServer(Options options);
    ~FakeGameServer();
    FakeGameServer(const FakeGameServer&) = delete;
    FakeGameServer& operator=(const FakeGameServer&) = delete;

    int port() const { return mainPort_; }
    int otherHostPort() const { return otherHostPort_; }  // on 127.0.0.2
    int otherPort() const { return otherPort_; }          // a second port on host()
    std::optional<int> tlsPort() const { return tlsPort_; }
    // The address of the main, other-port and TLS listeners: 127.0.0.1, or
    // the server's own with a fixed TLS port.
    const std::string& host() const { return host_; }
    // "http://<host>:<port>/"
    std::string baseUrl() const;
    // The test CA that signed the TLS listener's certificate (for "localhost",
    // 127.0.0.1 and host()); "" without TLS mode. Trust it with
    // ScopedEnv("SSL_CERT_FILE", server.caCertFile()).
    std::string caCertFile() const { return authority_ ? authority_->certFile() : std::string(); }

    // Merges modes (a JSON object; see the script's DEFAULT_MODES).
    void setModes(const nlohmann::json& modes);
    // The same from JSON text, for byte texts written with jsonBytes.
    void setModesText(const std::string& jsonObjectText);
    void reset();
    std::vector<RecordedRequest> requests();
    // The requests whose target's path is `path`.
    std::vector<RecordedRequest> requestsTo(std::string_view path);
    void clearRequests();
    // The stored action-bar document.
    std::string actionbar();
    // One control command; gives the answer object (texts narrowed to bytes).
    nlohmann::json command(const nlohmann::json& cmd);

    // A JSON string literal holding the bytes (each as \u00XX when not plain ASCII).
    static std::string jsonBytes(std::string_view bytes);

private:
    nlohmann::json commandText(const std::string& line);
    void stop();
    std::string readLine();

    std::unique_ptr<TestCertificateAuthority> authority_;
    pid_t pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
    std::string buffer_;
    std::string host_ = "127.0.0.1";
    int mainPort_ = 0, otherHostPort_ = 0, otherPort_ = 0;
    std::optional<int> tlsPort_;
};

// UTF-8 text whose code points are all below 256 back to the bytes they stand for.
std::string narrowToBytes(const std::string& utf8);

}  // namespace brimvane::testsupport
