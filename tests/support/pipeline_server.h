// A small HTTP/1.1 server for transport tests, on 127.0.0.1 and an
// ephemeral port, optionally over TLS. On a plain connection one thread reads
// and records requests as they arrive (so pipelined requests show up while
// answers are held back) and another answers them in order with what the
// test's answer function returns: any bytes (broken framing included),
// optionally followed by closing our side. Over TLS one thread reads and
// answers in turn. Safe to query from the test thread at any time; the answer
// function runs on the server's threads and may block (release it before the
// server is destroyed).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimvane::testsupport {

struct TlsIdentity;  // test_tls.h

struct ReceivedRequest {
    int connection = 0;  // 1 for the first accepted connection
    int indexOnConnection = 0;  // 1 for the first request on it
    std::string requestLine;    // without the line end
    std::string target;         // second word of the request line
    std::string path;           // the target without "scheme://authority"
    std::vector<std::string> headerLines;  // without line ends
    std::string body;
};

struct ServerReply {
    std::string bytes;
    bool closeAfter = false;  // close the connection once the bytes are written
};

// A complete answer with a "Content-Length".
std::string httpAnswer(const std::string& body, const std::vector<std::string>& extraHeaderLines = {},
                       int code = 200);

class PipelineServer {
public:
    using AnswerFn = std::function<ServerReply(const ReceivedRequest&)>;

    using AcceptFn = std::function<void(int connection)>;

    // Without an answer function every request gets httpAnswer(path).
    // `onAccept` runs before a connection is served (over TLS: before the
    // handshake, so holding it back keeps the client's connection opening).
    explicit PipelineServer(AnswerFn answer = nullptr, const TlsIdentity* tls = nullptr, AcceptFn onAccept = nullptr);
    ~PipelineServer();
    PipelineServer(const PipelineServer&) = delete;
    PipelineServer& operator=(const PipelineServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/" (or "https://localhost:PORT/" with TLS).
    std::string url() const;

    std::vector<ReceivedRequest> requests() const;
    int connectionCount() const;
    // Connections whose client end has closed (or that we stopped reading).
    int closedConnectionCount() const;
    // From now on the server closes a connection that brings no new request
    // within `idle`, as keep-alive servers do (0: never).
    void closeIdleConnectionsAfter(std::chrono::milliseconds idle) { idleCloseMs_ = idle.count(); }
    // Waits (bounded) until at least n requests arrived; false on timeout.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Conn;
    void acceptLoop();
    void serve(std::shared_ptr<Conn> conn);
    void serveInTurn(Conn& conn, int number);
    void servePipelined(Conn& conn, int number);
    bool readRequest(Conn& conn, ReceivedRequest& request);
    bool awaitRequest(Conn& conn);
    void record(const ReceivedRequest& request);

    AnswerFn answer_;
    AcceptFn onAccept_;
    const TlsIdentity* tls_;
    int listenFd_ = -1;
    int port_ = 0;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedRequest> requests_;
    int closedCount_ = 0;
    std::atomic<long long> idleCloseMs_{0};
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace brimvane::testsupport
