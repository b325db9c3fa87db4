#include "transport/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "core/environment.h"
#include "core/local_time.h"
#include "core/thread_tools.h"
#include "core/uri.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReservedBlockBytes = 64 * 1024 * 1024;

// The ConnectionTimeLimit in force on this thread, if any.
thread_local std::optional<std::chrono::milliseconds> threadIoLimit;

void applyIoLimit(int fd) {
    if (!threadIoLimit) return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*threadIoLimit).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt");
}

bool timedOut(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

[[noreturn]] void throwErrno(int err, const std::string& what) {
    if (err == ECONNRESET || err == EPIPE) throw ConnectionResetError();
    throw std::system_error(err, std::generic_category(), what);
}

void setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) throwErrno(errno, "fcntl");
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) throwErrno(errno, "fcntl");
}

// Waits until the descriptor is ready for `events`; false when the deadline
// (if any) passed first.
bool waitReady(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeoutMs = static_cast<int>(left.count());
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) throwErrno(errno, "poll");
    }
}

in_addr resolveIPv4(const std::string& host) {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
            throw IoError("openTCPConnection: no addresses in host entry for " + showText(host));
        throw IoError("openTCPConnection: host lookup failure for " + showText(host));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr)
            return reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    }
    throw IoError("openTCPConnection: no addresses in host entry for " + showText(host));
}

}  // namespace

// ---- sockets ----------------------------------------------------------------

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Socket::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) throwErrno(errno, "eventfd");
}

void Doorbell::ring() {
    uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

void Doorbell::quiet() {
    uint64_t count;
    (void)!::read(fd_.get(), &count, sizeof count);
}

int newTCPSocket() {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.valid()) throwErrno(errno, "socket");
    int on = 1;
    if (setsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) throwErrno(errno, "setsockopt");
    return s.release();
}

namespace {

// The number a port text (":" and digits) names, or nothing when it names none;
// above 65535 (however many digits) is refused rather than read as a default.
std::optional<int> namedPort(const Uri& uri, const std::string& shown) {
    if (!uri.authority || uri.authority->port.size() < 2) return std::nullopt;
    std::string digits = uri.authority->port.substr(1);
    long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > 65535) throw IoError("port " + digits + " of " + showText(shown) + " is above 65535");
    }
    return static_cast<int>(value);
}

}  // namespace

HostPort hostPortOf(const Uri& uri, int defaultPort) {
    std::string shown = uri.text();
    if (!uri.isAbsolute() || !uri.authority)
        throw IoError("openTCPConnection: not an absolute URL with a host: " + showText(shown));
    HostPort hp{uri.authority->regName, namedPort(uri, shown).value_or(defaultPort)};
    if (hp.host.empty() || hp.port <= 0)
        throw IoError("openTCPConnection: invalid host or port in " + showText(shown));
    return hp;
}

HostPort hostPortOf(const std::string& urlText, int defaultPort) {
    auto uri = Uri::parseAbsolute(urlText);
    if (!uri) throw IoError("openTCPConnection: not an absolute URL with a host: " + showText(urlText));
    return hostPortOf(*uri, defaultPort);
}

Socket connectTCP(const std::string& host, int port) {
    Socket s(newTCPSocket());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr = resolveIPv4(host);

    setNonBlocking(s.get(), true);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) throwErrno(errno, "connect");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
        if (!waitReady(s.get(), POLLOUT, deadline)) throwErrno(ETIMEDOUT, "connect");
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throwErrno(errno, "getsockopt");
        if (err != 0) throwErrno(err, "connect");
    }
    setNonBlocking(s.get(), false);
    // Pipelined requests are written one by one; without this, a small
    // request can wait for the acknowledgement of the previous one.
    int on = 1;
    if (setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) throwErrno(errno, "setsockopt");
    applyIoLimit(s.get());
    return s;
}

ConnectionTimeLimit::ConnectionTimeLimit(std::chrono::milliseconds limit) : previous_(threadIoLimit) {
    threadIoLimit = limit;
}

ConnectionTimeLimit::~ConnectionTimeLimit() { threadIoLimit = previous_; }

bool ConnectionTimeLimit::active() { return threadIoLimit.has_value(); }

std::unique_ptr<PlainStream> openTCPConnection(const std::string& urlText) {
    HostPort target = hostPortOf(urlText);
    return std::make_unique<PlainStream>(connectTCP(target.host, target.port));
}

// ---- buffered reading -------------------------------------------------------

bool BufferedConnection::fill() {
    if (readPos_ > 0) {
        readBuffer_.erase(0, readPos_);
        readPos_ = 0;
    }
    char chunk[kReadChunk];
    size_t got = receiveSome(chunk, sizeof chunk);
    if (got == 0) return false;
    readBuffer_.append(chunk, got);
    return true;
}

std::string BufferedConnection::connGetBlock(size_t n) {
    std::string block;
    // Room for the whole block up front (a growing string would briefly hold
    // its old and new copies), but no more than a sane page for a length the
    // peer merely announced.
    block.reserve(std::min<size_t>(n, kReservedBlockBytes));
    while (block.size() < n) {
        if (readPos_ == readBuffer_.size() && !fill()) break;
        size_t take = std::min(n - block.size(), readBuffer_.size() - readPos_);
        block.append(readBuffer_, readPos_, take);
        readPos_ += take;
    }
    return block;
}

std::string BufferedConnection::connGetLine() {
    size_t scanned = readPos_;
    for (;;) {
        size_t lf = readBuffer_.find('\n', scanned);
        if (lf != std::string::npos) {
            if (lf - readPos_ >= kMaxLineBytes) throw LineTooLongError();
            std::string line = readBuffer_.substr(readPos_, lf + 1 - readPos_);
            readPos_ = lf + 1;
            return line;
        }
        if (readBuffer_.size() - readPos_ >= kMaxLineBytes) throw LineTooLongError();
        size_t scannedFromStart = readBuffer_.size() - readPos_;
        if (!fill()) throw EndOfStreamError();
        scanned = readPos_ + scannedFromStart;
    }
}

std::string BufferedConnection::connGetContents(size_t limit) {
    std::string all = readBuffer_.substr(readPos_);
    readBuffer_.clear();
    readPos_ = 0;
    char chunk[kReadChunk];
    while (all.size() <= limit) {
        size_t got = receiveSome(chunk, sizeof chunk);
        if (got == 0) break;
        all.append(chunk, got);
    }
    return all;
}

bool BufferedConnection::unusableWhileIdle() {
    if (readPos_ < readBuffer_.size()) return true;  // bytes beyond the last answer
    return peerSpokeOrClosed();
}

// ---- plain streams ----------------------------------------------------------

PlainStream::PlainStream(Socket socket) : socket_(std::move(socket)) {}

PlainStream::~PlainStream() { close(); }

// With a deadline, waits until the socket is ready for `events` (then the
// call after it does not block), or fails once the deadline has passed.
void PlainStream::awaitDeadline(short events, const char* what) {
    if (deadline_ && !waitReady(socket_.get(), events, deadline_))
        throw DeadlineError(std::string(what) + ": timed out");
}

// The stream's deadline holds even while the peer keeps the socket ready.
void PlainStream::checkDeadline(const char* what) const {
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_)
        throw DeadlineError(std::string(what) + ": timed out");
}

// A read deadline on a socket with a receive limit of its own: waits for the
// peer's bytes until whichever of the two comes first.
void PlainStream::awaitReadDeadline() {
    TimePoint until = *readDeadline();
    timeval limit{};
    socklen_t size = sizeof limit;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, &size) == 0 &&
        (limit.tv_sec != 0 || limit.tv_usec != 0))
        until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(limit.tv_sec) +
                                    std::chrono::microseconds(limit.tv_usec));
    if (!waitReady(socket_.get(), POLLIN, until)) throw IoError("recv: timed out");
}

// How long the caller asks again before it sleeps: one spin while its
// waits are short, else not at all.
std::chrono::microseconds PlainStream::spinNow() const {
    return spinPays_ ? kOwnAnswerSpin : std::chrono::microseconds(0);
}

// Asks for the peer's bytes without sleeping, at least once and until they
// come or `spin` is over (nothing then). A failure of the socket is raised at
// once: the recv that saw it has taken it, and a later one would see only
// the end of the stream.
std::optional<size_t> PlainStream::receiveWithinSpin(char* buffer, size_t capacity, std::chrono::microseconds spin) {
    const TimePoint until = std::min(std::chrono::steady_clock::now() + spin, *readDeadline());
    do {
        ssize_t got = ::recv(socket_.get(), buffer, capacity, MSG_DONTWAIT);
        if (got >= 0) return static_cast<size_t>(got);
        if (!timedOut(errno) && errno != EINTR) throwErrno(errno, "recv");
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

// A caller that reads its own answer from a server on this machine mostly
// has it within a few dozen microseconds, and a sleep in poll would cost a
// wake-up as long again on the page's road. So it asks again without
// sleeping for at most kOwnAnswerSpin, for as long as its waits are that
// short: a wait that outlasts the spin stops the spinning until a wait in
// poll is short again, so a distant server costs one spin now and then.
size_t PlainStream::receiveWaitingForCaller(char* buffer, size_t capacity) {
    const TimePoint waitStart = std::chrono::steady_clock::now();
    if (auto got = receiveWithinSpin(buffer, capacity, std::chrono::microseconds(0))) return *got;
    AfterAnswer::runAtWait();  // a page worker's put-off wakes go while the answer is on its way
    if (auto got = receiveWithinSpin(buffer, capacity, spinNow())) return *got;
    for (;;) {
        awaitReadDeadline();
        ssize_t got = ::recv(socket_.get(), buffer, capacity, MSG_DONTWAIT);
        if (got >= 0) {
            spinPays_ = std::chrono::steady_clock::now() - waitStart <= kOwnAnswerSpin;
            return static_cast<size_t>(got);
        }
        if (timedOut(errno) || errno == EINTR) continue;
        throwErrno(errno, "recv");
    }
}

size_t PlainStream::receiveSome(char* buffer, size_t capacity) {
    if (!socket_.valid()) return 0;
    if (readDeadline() && !deadline_) return receiveWaitingForCaller(buffer, capacity);
    // Under a deadline the bytes are asked for first and poll waits only
    // when none are there: a browser's request is mostly there already.
    const bool bounded = deadline_.has_value();
    for (;;) {
        checkDeadline("recv");
        ssize_t got = ::recv(socket_.get(), buffer, capacity, bounded ? MSG_DONTWAIT : 0);
        if (got >= 0) return static_cast<size_t>(got);
        if (bounded && timedOut(errno)) {
            awaitDeadline(POLLIN, "recv");
            continue;
        }
        if (timedOut(errno)) throw IoError("recv: timed out");
        if (errno != EINTR) throwErrno(errno, "recv");
    }
}

bool PlainStream::peerSpokeOrClosed() {
    if (!socket_.valid()) return true;
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (timedOut(errno) || errno == EINTR)) return false;
    return true;  // the end of the stream, a reset, or bytes nobody asked for
}

// While the caller's waits are short (see receiveWaitingForCaller), it
// looks for the next bytes for at most one spin before it gives up the read.
// It only polls: a failure stays for the read to meet and raise.
bool PlainStream::peerSpeaksSoon() {
    if (!socket_.valid()) return true;
    const TimePoint until = std::chrono::steady_clock::now() + spinNow();
    do {
        pollfd p{socket_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, 0);
        if (ready > 0) return true;  // bytes, the end of the stream, or a failure
        if (ready < 0 && errno != EINTR) return true;  // the read meets it
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void PlainStream::connPutStr(std::string_view text) { writeBuffer_.append(text); }

void PlainStream::connFlush() {
    std::string out;
    out.swap(writeBuffer_);
    size_t sent = 0;
    while (sent < out.size()) {
        if (!socket_.valid()) throw EndOfStreamError();
        checkDeadline("send");
        ssize_t n = ::send(socket_.get(), out.data() + sent, out.size() - sent,
                           MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0));
        if (n >= 0) {
            sent += static_cast<size_t>(n);
        } else if (deadline_ && timedOut(errno)) {
            AfterAnswer::runNow();  // a slow reader: the wakes put off until the answer is out come now
            awaitDeadline(POLLOUT, "send");
        } else if (timedOut(errno)) {
            throw IoError("send: timed out");
        } else if (errno != EINTR) {
            throwErrno(errno, "send");
        }
    }
}

void PlainStream::close() {
    if (closed_.exchange(true)) return;
    if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
    socket_.close();
}

// ---- TLS --------------------------------------------------------------------

namespace {

std::string tlsErrorText() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown TLS failure" : text;
}

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

bool isIPv4Literal(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// The trust store settings (SSL_CERT_FILE, SSL_CERT_DIR) that OpenSSL reads
// when it loads its default trust store.
using TrustSettings = std::pair<std::optional<std::string>, std::optional<std::string>>;

TrustSettings currentTrustSettings() {
    return {lookupEnv(X509_get_default_cert_file_env()), lookupEnv(X509_get_default_cert_dir_env())};
}

// A client context that verifies the peer's chain against the default trust
// store and speaks TLS 1.2 or newer; each connection adds its host name.
// Throws the TLS library's failure text.
std::shared_ptr<SSL_CTX> buildClientContext() {
    ERR_clear_error();
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (!made) throw std::runtime_error(tlsErrorText());
    std::shared_ptr<SSL_CTX> ctx(made, SSL_CTX_free);
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // The message framing detects cut answers, so a missing close alert is an ordinary end.
    SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_default_verify_paths(made) != 1) throw std::runtime_error(tlsErrorText());
    return ctx;
}

// The one client context of the process, shared by every TLS connection, so
// that the trust store is loaded once rather than for every handshake. It is
// built at the first connection, and again only when the trust store
// settings have changed since (tests point them at an authority of their
// own): a connection is always verified against the store they name when it
// starts. A failed build is tried again by the next connection.
class ClientContext {
public:
    std::shared_ptr<SSL_CTX> forThisConnection() {
        TrustSettings trust = currentTrustSettings();
        std::lock_guard<std::mutex> guard(mutex_);
        if (!ctx_ || trust != trust_) {
            ctx_ = buildClientContext();
            trust_ = std::move(trust);
            ++built_;
        }
        return ctx_;
    }
    size_t built() {
        std::lock_guard<std::mutex> guard(mutex_);
        return built_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<SSL_CTX> ctx_;
    TrustSettings trust_;
    size_t built_ = 0;
};

ClientContext& clientContext() {
    static auto* shared = new ClientContext;  // never destroyed: no context is freed under a connection at exit
    return *shared;
}

}  // namespace

struct SslConn::Impl {
    Socket socket;
    std::shared_ptr<SSL_CTX> ctx;  // the process's client context
    std::unique_ptr<SSL, SslFree> ssl;
    std::mutex lock;  // held around every TLS library call, never across a wait
    std::optional<std::chrono::milliseconds> ioLimit;  // per read or write, from ConnectionTimeLimit
    OnceGate closed;

    enum class Step { Done, WantRead, WantWrite, Closed, Reset, Failed };

    // Runs one TLS call under the lock and classifies its outcome.
    template <class F>
    Step step(F&& call, int& result, std::string& failure) {
        std::lock_guard<std::mutex> guard(lock);
        ERR_clear_error();
        errno = 0;
        result = call(ssl.get());
        if (result > 0) return Step::Done;
        int err = SSL_get_error(ssl.get(), result);
        switch (err) {
        case SSL_ERROR_WANT_READ: return Step::WantRead;
        case SSL_ERROR_WANT_WRITE: return Step::WantWrite;
        case SSL_ERROR_ZERO_RETURN: return Step::Closed;
        case SSL_ERROR_SYSCALL:
            if (errno == 0) return Step::Closed;
            if (errno == ECONNRESET || errno == EPIPE) return Step::Reset;
            failure = std::strerror(errno);
            return Step::Failed;
        default: failure = tlsErrorText(); return Step::Failed;
        }
    }

    // Repeats the call until it completes, waiting on the socket in between.
    template <class F>
    Step run(F&& call, int& result, std::string& failure,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        for (;;) {
            Step s = step(call, result, failure);
            if (s != Step::WantRead && s != Step::WantWrite) return s;
            AfterAnswer::runAtWait();  // a page worker's put-off wakes go while it waits
            if (!waitReady(socket.get(), s == Step::WantRead ? POLLIN : POLLOUT, deadline)) {
                failure = "timed out";
                return Step::Failed;
            }
        }
    }

    std::optional<std::chrono::steady_clock::time_point> ioDeadline() const {
        if (!ioLimit) return std::nullopt;
        return std::chrono::steady_clock::now() + *ioLimit;
    }

    void shutdown() {
        closed.run([this] {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (ssl) SSL_shutdown(ssl.get());  // one attempt: the close alert
                ERR_clear_error();
            }
            if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
            socket.close();
        });
    }
};

SslConn::SslConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SslConn::~SslConn() { close(); }

void SslConn::close() { impl_->shutdown(); }

size_t SslConn::receiveSome(char* buffer, size_t capacity) {
    if (!impl_->socket.valid()) return 0;
    int got = 0;
    std::string failure;
    int cap = static_cast<int>(std::min<size_t>(capacity, 1 << 20));
    auto deadline = impl_->ioDeadline();
    if (readDeadline()) deadline = deadline ? std::min(*deadline, *readDeadline()) : *readDeadline();
    switch (impl_->run([&](SSL* s) { return SSL_read(s, buffer, cap); }, got, failure, deadline)) {
    case Impl::Step::Done: return static_cast<size_t>(got);
    case Impl::Step::Closed: return 0;
    case Impl::Step::Reset: throw ConnectionResetError();
    default: throw IoError("TLS read failed: " + failure);
    }
}

void SslConn::connPutStr(std::string_view text) { pending_.append(text); }

void SslConn::connFlush() {
    std::string out;
    out.swap(pending_);
    size_t sent = 0;
    while (sent < out.size()) {
        if (!impl_->socket.valid()) throw EndOfStreamError();
        int wrote = 0;
        std::string failure;
        int len = static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 20));
        auto s = impl_->run([&](SSL* ssl) { return SSL_write(ssl, out.data() + sent, len); }, wrote, failure,
                            impl_->ioDeadline());
        if (s == Impl::Step::Closed || s == Impl::Step::Reset) throw ConnectionResetError();
        if (s != Impl::Step::Done) throw IoError("TLS write failed: " + failure);
        sent += static_cast<size_t>(wrote);
    }
}

std::string SslConn::connGetContents(size_t) { throw IoError("SslConn:connGetContents should not be called"); }

int SslConn::socketFd() const { return impl_->socket.get(); }

// Only what TLS has taken in already: a readable socket may hold no more
// than a session ticket or part of a record, and the caller would then wait
// in its read for an answer that the reader could wait for instead.
bool SslConn::peerSpeaksSoon() {
    if (!impl_->socket.valid()) return true;
    std::lock_guard<std::mutex> guard(impl_->lock);
    return SSL_pending(impl_->ssl.get()) > 0;
}

bool SslConn::peerSpokeOrClosed() {
    if (!impl_->socket.valid()) return true;
    pollfd p{impl_->socket.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        std::lock_guard<std::mutex> guard(impl_->lock);
        return SSL_pending(impl_->ssl.get()) > 0;
    }
    char byte;
    int result = 0;
    std::string failure;
    switch (impl_->step([&](SSL* s) { return SSL_peek(s, &byte, 1); }, result, failure)) {
    case Impl::Step::WantRead:
    case Impl::Step::WantWrite: return false;  // only TLS's own records came
    default: return true;                       // application bytes, the close alert, or a failure
    }
}

size_t tlsClientContextsBuilt() { return clientContext().built(); }

std::unique_ptr<SslConn> openTLSConnection(const std::string& host, int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
    std::string where = host + ":" + std::to_string(port);
    auto fail = [&](const std::string& why) -> IoError { return IoError("TLS handshake with " + where + " failed: " + why); };

    auto impl = std::make_unique<SslConn::Impl>();
    impl->socket = connectTCP(host, port);
    impl->ioLimit = threadIoLimit;
    setNonBlocking(impl->socket.get(), true);

    try {
        impl->ctx = clientContext().forThisConnection();
    } catch (const std::runtime_error& e) {
        throw fail(e.what());
    }
    ERR_clear_error();
    impl->ssl.reset(SSL_new(impl->ctx.get()));
    if (!impl->ssl) throw fail(tlsErrorText());
    SSL* ssl = impl->ssl.get();
    if (isIPv4Literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) throw fail(tlsErrorText());
    } else {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
            throw fail(tlsErrorText());
    }
    if (SSL_set_fd(ssl, impl->socket.get()) != 1) throw fail(tlsErrorText());

    int result = 0;
    std::string failure;
    auto s = impl->run([](SSL* x) { return SSL_connect(x); }, result, failure, deadline);
    if (s != SslConn::Impl::Step::Done) {
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) failure = X509_verify_cert_error_string(verify);
        if (s == SslConn::Impl::Step::Closed || s == SslConn::Impl::Step::Reset)
            failure = "connection closed during the handshake";
        throw fail(failure);
    }
    return std::unique_ptr<SslConn>(new SslConn(std::move(impl)));
}

}  // namespace brimvane
