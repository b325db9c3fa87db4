/*
 * Accepts loopback connections on one thread and gives each its own serving thread, which parses
 * requests, records them and writes back the bytes the answer function returns. Plain connections
 * split reading and answering between two threads joined by a queue, while TLS connections do both
 * in one loop. One mutex guards the request and connection lists, the close count and the stop
 * flag, and a condition variable wakes waiting tests. Destruction first shuts the sockets down,
 * which ends blocked reads, and then joins the threads.
 */
#include "support/pipeline_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "support/test_tls.h"

namespace brimvane::testsupport {

// The length counts the bytes of the body, so "hi" gives 2. Extra header lines come without a line
// end, which is added here, and the reason phrase stays "OK" for any code.
std::string httpAnswer(const std::string& body, const std::vector<std::string>& extraHeaderLines, int code) {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n";
    for (const auto& line : extraHeaderLines) out += line + "\r\n";
    return out + "\r\n" + body;
}

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// One accepted connection: its socket, the TLS session when there is one,
// and the bytes read but not yet used.
struct PipelineServer::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buffer;
    bool idleClosed = false;  // the server gave up waiting for a request

    // SSL_free leaves a descriptor set with SSL_set_fd open, so it is closed here. The server's
    // list keeps a listed connection alive, so its descriptor number can't be reused before the
    // server's destructor has shut it down.
    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    // Some more bytes into the buffer; false at the end of the stream.
    bool fill() {
        char chunk[16384];
        ssize_t got = ssl ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(got));
        return true;
    }
    // Gives one line with its line end and leaves the rest in the buffer, where pipelined requests
    // wait for the next call. A last line cut off before its line feed gives nothing.
    std::optional<std::string> line() {
        for (;;) {
            size_t lf = buffer.find('\n');
            if (lf != std::string::npos) {
                std::string l = buffer.substr(0, lf + 1);
                buffer.erase(0, lf + 1);
                return l;
            }
            if (!fill()) return std::nullopt;
        }
    }
    std::optional<std::string> block(size_t n) {
        while (buffer.size() < n)
            if (!fill()) return std::nullopt;
        std::string b = buffer.substr(0, n);
        buffer.erase(0, n);
        return b;
    }
    // Loops because a send may take only part of the bytes. A failure ends the write silently, as
    // the client may be gone; on a plain socket MSG_NOSIGNAL keeps that from raising SIGPIPE.
    void write(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                            : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    // Ends our side gently: the peer reads everything written, then the end
    // of the stream (no reset from unread requests). Drains until it closes.
    void closeGently() {
        if (ssl) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The five seconds limit one silence, not the whole drain: arriving bytes start the
            // wait anew.
            if (::poll(&p, 1, 5000) <= 0) break;
            if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
        }
    }
};

// Port 0 lets the system pick a free port, which getsockname then reads back. The identity is kept
// as a pointer, so it must outlive the server.
PipelineServer::PipelineServer(AnswerFn answer, const TlsIdentity* tls, AcceptFn onAccept)
    : answer_(std::move(answer)), onAccept_(std::move(onAccept)), tls_(tls) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("PipelineServer: socket failed");
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("PipelineServer: bind/listen failed");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket set up above.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

PipelineServer::~PipelineServer() {
    {
        // Flag and shutdowns share the lock acceptLoop takes to list a connection. A new one is
        // thus either listed and shut down here, or sees the flag and is dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    // Joined outside the lock, because a serving thread needs the mutex to count its close before
    // it can end.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

std::string PipelineServer::url() const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

std::vector<ReceivedRequest> PipelineServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int PipelineServer::closedConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closedCount_;
}

// Connections stay listed after they close, so this counts the ones accepted so far, not the open
// ones.
int PipelineServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(conns_.size());
}

// Counts requests since the server started, not since the call: with three already recorded,
// waiting for 3 returns at once.
bool PipelineServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void PipelineServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal or a client that gave up early doesn't end accepting; other errors do,
            // including the one after the destructor's shutdown.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        // Held until the thread is stored, so serve, which takes the same lock first, finds its
        // connection in the list.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;  // conn closes its socket
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { serve(conn); });
        changed_.notify_all();
    }
}

void PipelineServer::record(const ReceivedRequest& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();
}

bool PipelineServer::awaitRequest(Conn& conn) {
    long long idle = idleCloseMs_;
    // Bytes already buffered here or inside the TLS session don't show up in poll, so without this
    // check a waiting request could be taken for idleness.
    if (idle <= 0 || !conn.buffer.empty() || (conn.ssl && SSL_pending(conn.ssl) > 0)) return true;
    pollfd p{conn.fd, POLLIN, 0};
    // Errors and hang-ups also count as activity; the read that follows finds out. The limit
    // covers only the wait for a request's first bytes.
    if (::poll(&p, 1, static_cast<int>(idle)) != 0) return true;
    conn.idleClosed = true;
    return false;
}

// False means the stream ended, perhaps in mid-request, or the idle limit passed. Callers record
// only after true, so a partial request never shows up.
bool PipelineServer::readRequest(Conn& conn, ReceivedRequest& request) {
    if (!awaitRequest(conn)) return false;
    auto first = conn.line();
    while (first && (*first == "\r\n" || *first == "\n")) first = conn.line();
    if (!first) return false;
    request.requestLine = first->substr(0, first->find_first_of("\r\n"));
    size_t sp1 = request.requestLine.find(' ');
    if (sp1 != std::string::npos) {
        size_t sp2 = request.requestLine.find(' ', sp1 + 1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so 6 - 3 - 1 = 2 characters give "/a".
        // Without a second space the rest of the line is taken.
        request.target = request.requestLine.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    }
    request.path = request.target;
    if (size_t scheme = request.path.find("://"); scheme != std::string::npos) {
        size_t slash = request.path.find('/', scheme + 3);
        request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
    }
    size_t contentLength = 0;
    for (;;) {
        auto l = conn.line();
        if (!l) return false;
        std::string text = l->substr(0, l->find_first_of("\r\n"));
        if (text.empty()) break;
        request.headerLines.push_back(text);
        size_t colon = text.find(':');
        if (colon != std::string::npos && equalsIgnoringCase(text.substr(0, colon), "Content-Length"))
            contentLength = std::stoul(text.substr(colon + 1));
    }
    auto body = conn.block(contentLength);
    if (!body) return false;
    request.body = *body;
    return true;
}

void PipelineServer::serve(std::shared_ptr<Conn> conn) {
    int number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < conns_.size(); ++i)
            if (conns_[i] == conn) number = static_cast<int>(i + 1);
    }
    // Called without the lock, so it may block or query the server without holding up other
    // connections.
    if (onAccept_) onAccept_(number);
    if (tls_) serveInTurn(*conn, number);
    else servePipelined(*conn, number);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closedCount_;
    }
    changed_.notify_all();
}

// Reading and answering share one thread, since an SSL object must not be used by two threads at
// once.
void PipelineServer::serveInTurn(Conn& conn, int number) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, tls_->certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls_->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    conn.ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session keeps its own reference
    SSL_set_fd(conn.ssl, conn.fd);
    if (SSL_accept(conn.ssl) != 1) {  // e.g. the client refused our certificate
        ERR_clear_error();
        return;
    }
    for (int index = 1;; ++index) {
        ReceivedRequest request;
        request.connection = number;
        request.indexOnConnection = index;
        if (!readRequest(conn, request)) {
            if (conn.idleClosed) conn.closeGently();
            return;
        }
        record(request);
        ServerReply reply = answer_ ? answer_(request) : ServerReply{httpAnswer(request.path)};
        conn.write(reply.bytes);
        if (reply.closeAfter) {
            conn.closeGently();
            return;
        }
    }
}

void PipelineServer::servePipelined(Conn& conn, int number) {
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    // Entries are never removed; the answerer walks them by index, which keeps answers in request
    // order.
    std::vector<std::optional<ReceivedRequest>> queue;  // an empty entry ends the answerer
    std::thread answerer([&] {
        bool closed = false;
        for (size_t next = 0;; ++next) {
            std::optional<ReceivedRequest> request;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueChanged.wait(lock, [&] { return queue.size() > next; });
                // Copied, because the reader may grow the vector and move its entries while the
                // answer function runs unlocked.
                request = queue[next];
            }
            if (!request) return;
            // After closing, later requests are still taken from the queue but get no answer,
            // until the empty entry arrives.
            if (closed) continue;
            ServerReply reply = answer_ ? answer_(*request) : ServerReply{httpAnswer(request->path)};
            conn.write(reply.bytes);
            if (reply.closeAfter) {
                ::shutdown(conn.fd, SHUT_WR);  // the reader below goes on draining
                closed = true;
            }
        }
    });
    auto push = [&](std::optional<ReceivedRequest> r) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.push_back(std::move(r));
        }
        queueChanged.notify_all();
    };
    for (int index = 1;; ++index) {
        ReceivedRequest request;
        request.connection = number;
        request.indexOnConnection = index;
        if (!readRequest(conn, request)) break;
        // Recorded before it is queued, so a test sees the request even while its answer is held
        // back.
        record(request);
        push(request);
    }
    // Queued behind the remaining requests, so those are handled first. The join must come before
    // returning, as the answerer uses this function's locals.
    push(std::nullopt);
    answerer.join();
    if (conn.idleClosed) conn.closeGently();
}

}  // namespace brimvane::testsupport
