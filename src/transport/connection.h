// Byte connections to the game server: the RAII socket, a doorbell that
// wakes a thread waiting in poll, the outgoing TCP socket and connection
// (with a connect timeout), and the two byte-connection kinds, a plain TCP
// stream and a TLS connection (OpenSSL, TLS 1.2 or newer, certificate chain
// and host name verified against the system trust store). One reader thread
// and one writer thread may use a connection at the same time. Failures are
// exceptions: IoError and its cases, std::system_error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brimvane {

class Uri;

// An input/output failure; what() is the text shown to the user.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The peer closed the stream before the bytes a read needed arrived.
class EndOfStreamError : public IoError {
public:
    EndOfStreamError() : IoError("end of stream") {}
};
// The peer reset the connection.
class ConnectionResetError : public IoError {
public:
    ConnectionResetError() : IoError("connection reset by peer") {}
};
// A line longer than kMaxLineBytes arrived without its line feed.
class LineTooLongError : public IoError {
public:
    LineTooLongError() : IoError("line too long") {}
};

inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr int kConnectTimeoutSeconds = 30;
// A one-shot request (login, redirect, download) whose caller set no limit
// of its own fails a read or write that waits longer than this.
inline constexpr int kOneShotIoTimeoutSeconds = 120;

// Owns one socket descriptor; closes it when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void close();

private:
    int fd_ = -1;
};

// An event descriptor (an eventfd) that a thread blocked in poll on `fd()`
// can be woken through: `ring` makes it readable, `quiet` makes it
// unreadable again. Both are safe from any thread. Creating one throws
// std::system_error.
class Doorbell {
public:
    Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void ring();
    void quiet();
    int fd() const { return fd_.get(); }

private:
    Socket fd_;
};

// An IPv4 stream socket (TCP, close-on-exec) with SO_KEEPALIVE on; the
// caller owns the returned descriptor. Throws std::system_error.
int newTCPSocket();

// The five operations of a byte connection. Bytes are chars, one per byte.
class ConnFunctionsBundle {
public:
    virtual ~ConnFunctionsBundle() = default;
    // Exactly n bytes, or fewer only when the peer closed the stream.
    virtual std::string connGetBlock(size_t n) = 0;
    // The bytes up to and including the next line feed (a carriage return
    // before it stays). Throws EndOfStreamError when the stream ends first,
    // LineTooLongError past kMaxLineBytes.
    virtual std::string connGetLine() = 0;
    // Buffers the bytes; nothing is sent before connFlush.
    virtual void connPutStr(std::string_view text) = 0;
    virtual void connFlush() = 0;
    // Every byte up to the end of the stream; stops once more than `limit`
    // bytes came, so a caller can refuse an endless stream.
    virtual std::string connGetContents(size_t limit = std::numeric_limits<size_t>::max()) = 0;
    // Ends the connection (for TLS after the close alert); later reads see
    // the end of the stream. Safe to call more than once.
    virtual void close() = 0;
};

// The reading half shared by both connection kinds: a read buffer filled by
// receiveSome. Used by one reader thread at a time.
class BufferedConnection : public ConnFunctionsBundle {
public:
    std::string connGetBlock(size_t n) override;
    std::string connGetLine() override;
    std::string connGetContents(size_t limit = std::numeric_limits<size_t>::max()) override;

    // For a keep-alive connection with nothing outstanding: true when the peer
    // closed or reset it, or sent bytes nobody asked for, so it must carry no
    // further request. Never waits. Only while no read is under way.
    bool unusableWhileIdle();
    // Whether bytes already received wait in the buffer to be read.
    bool holdsUnreadBytes() const { return readPos_ < readBuffer_.size(); }
    // For a caller about to hand its reading on: whether the peer's next
    // bytes (or its close) are here already, in the buffer or the socket's.
    // A plain stream whose peer answers at once waits for them a short spin
    // (never sleeping). Consumes nothing, a socket failure included.
    bool bytesArriveSoon() { return holdsUnreadBytes() || peerSpeaksSoon(); }
    // The socket to wait on for the peer's bytes (-1 once closed).
    virtual int socketFd() const = 0;

    using TimePoint = std::chrono::steady_clock::time_point;
    // While set, a read still waiting for the peer at `deadline` fails as one
    // past its own time limit does; that limit still holds for each read. Set
    // and cleared by the thread that reads.
    void setReadDeadline(std::optional<TimePoint> deadline) { readDeadline_ = deadline; }

protected:
    const std::optional<TimePoint>& readDeadline() const { return readDeadline_; }

    // Receives at most `capacity` bytes into `buffer`; 0 at the end of the stream.
    virtual size_t receiveSome(char* buffer, size_t capacity) = 0;
    // Whether the peer has sent bytes or closed, seen without waiting.
    virtual bool peerSpokeOrClosed() = 0;
    virtual bool peerSpeaksSoon() = 0;

private:
    bool fill();  // false at the end of the stream

    std::string readBuffer_;
    size_t readPos_ = 0;
    std::optional<TimePoint> readDeadline_;
};

// A read or write that did not end before the stream's deadline.
class DeadlineError : public IoError {
public:
    using IoError::IoError;
};

// A buffered byte stream over a connected socket. Reads and writes have
// buffers of their own, so one reader and one writer may work at once.
class PlainStream : public BufferedConnection {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    explicit PlainStream(Socket socket);
    ~PlainStream() override;
    void connPutStr(std::string_view text) override;
    void connFlush() override;
    void close() override;

    int fd() const { return socket_.get(); }
    int socketFd() const override { return socket_.get(); }
    // While set, a read or flush still waiting for the peer at the deadline
    // fails with DeadlineError ("recv: timed out", "send: timed out"). For a
    // stream used by one thread only.
    void setDeadline(Deadline deadline) { deadline_ = deadline; }

protected:
    size_t receiveSome(char* buffer, size_t capacity) override;
    bool peerSpokeOrClosed() override;
    bool peerSpeaksSoon() override;

private:
    void awaitDeadline(short events, const char* what);
    void checkDeadline(const char* what) const;
    void awaitReadDeadline();
    std::chrono::microseconds spinNow() const;
    std::optional<size_t> receiveWithinSpin(char* buffer, size_t capacity, std::chrono::microseconds spin);
    size_t receiveWaitingForCaller(char* buffer, size_t capacity);

    Socket socket_;
    std::string writeBuffer_;
    std::atomic<bool> closed_{false};
    Deadline deadline_;
    bool spinPays_ = true;  // the caller's last waits were short: ask again before sleeping
};

// How long a caller reading its own answer asks again for the peer's bytes
// before it sleeps in poll (see PlainStream::receiveWaitingForCaller).
inline constexpr std::chrono::microseconds kOwnAnswerSpin{150};

// Host and port of an absolute URL's authority (80 when it names none).
struct HostPort {
    std::string host;
    int port = 80;
};
// Throws IoError for a text that is not an absolute URI with an authority,
// and for a port of 0 or above 65535.
HostPort hostPortOf(const std::string& urlText, int defaultPort = 80);
HostPort hostPortOf(const Uri& uri, int defaultPort = 80);

// A connected socket to the host (a dotted IPv4 address is used as it is,
// any other name is looked up) and port, within kConnectTimeoutSeconds.
// Throws IoError "openTCPConnection: host lookup failure for \"host\"" (or
// "... no addresses in host entry for ..."), or std::system_error.
Socket connectTCP(const std::string& host, int port);

// While alive, the connections that connectTCP and openTLSConnection open on
// this thread fail a read or write that waits longer than `limit` for the
// peer (IoError "... timed out"). Scopes nest; connecting keeps its own limit.
class ConnectionTimeLimit {
public:
    explicit ConnectionTimeLimit(std::chrono::milliseconds limit);
    ~ConnectionTimeLimit();
    ConnectionTimeLimit(const ConnectionTimeLimit&) = delete;
    ConnectionTimeLimit& operator=(const ConnectionTimeLimit&) = delete;
    // True when a limit is in force on this thread.
    static bool active();

private:
    std::optional<std::chrono::milliseconds> previous_;
};

// The plain TCP stream to the host and port of the URL.
std::unique_ptr<PlainStream> openTCPConnection(const std::string& urlText);

// A TLS connection: the handshake ran with SNI and host-name verification
// when the constructor returned. Every TLS library call holds the
// connection's lock, but no lock is held while waiting on the network, so a
// reader and a writer may use it at the same time.
class SslConn : public BufferedConnection {
public:
    ~SslConn() override;
    void connPutStr(std::string_view text) override;  // appended to the pending bytes
    void connFlush() override;                        // all pending bytes in one write
    // Always fails: "SslConn:connGetContents should not be called".
    std::string connGetContents(size_t limit = std::numeric_limits<size_t>::max()) override;
    void close() override;  // sends the close alert, then closes the socket
    int socketFd() const override;

    struct Impl;

protected:
    size_t receiveSome(char* buffer, size_t capacity) override;
    // Looks at the underlying socket, then lets TLS take in what came
    // (session tickets are no reason to give the connection up).
    bool peerSpokeOrClosed() override;
    bool peerSpeaksSoon() override;

private:
    friend std::unique_ptr<SslConn> openTLSConnection(const std::string& host, int port);
    explicit SslConn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::string pending_;
};

// Connects to host:port and runs the TLS handshake (within the connect
// timeout). Throws IoError "TLS handshake with host:port failed: ..." when
// the handshake or the verification fails. Every connection uses the
// process's one client context, built at the first connection and again only
// after SSL_CERT_FILE or SSL_CERT_DIR changed; the host name is checked per
// connection. Safe from any thread.
std::unique_ptr<SslConn> openTLSConnection(const std::string& host, int port);
// The client contexts built in this process so far.
size_t tlsClientContextsBuilt();

}  // namespace brimvane
