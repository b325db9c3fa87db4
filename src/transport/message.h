// HTTP/1.1 messages on both sides of the proxy: the request and answer
// records with fixed-form header names, building and printing upstream
// requests, reading upstream answers from a byte connection (head, then the
// body by its framing), and reading browser requests / writing answers on a
// browser stream. Pure functions and per-stream state: one thread per stream.
// Reading failures are returned as MessageReadError, never raised; only the
// stream's own failures (std::system_error, IoError) are raised. A head line
// holding a carriage return outside its line end, or a NUL byte, is an
// ErrorParse on both sides.
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/params.h"
#include "core/uri.h"
#include "transport/connection.h"

namespace brimvane {

struct Header {
    std::string name, value;
    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The fixed form of a known header name ("Host", "User-Agent", "Cookie",
// "Content-Type", "Content-Length", "Transfer-Encoding", "Connection",
// "Location", "Set-Cookie", "Cache-Control") whatever its case; any other
// name unchanged.
std::string canonicalHeaderName(std::string_view name);
// The headers as (name, value) pairs in order.
HeaderPairs headerPairs(const Headers& headers);
// The value of the first header with exactly this name.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method;
    Uri uri;
    Headers headers;
    std::string body;
};

struct HttpResponse {
    int code = 0;
    std::string reason;
    Headers headers;
    std::string body;
};

// A failure to read an HTTP message.
struct MessageReadError {
    enum class Kind { ErrorReset, ErrorClosed, ErrorParse, ErrorMisc } kind;
    std::string text;  // for ErrorParse and ErrorMisc
    // "ErrorReset", "ErrorClosed", or "ErrorParse "/"ErrorMisc " + the quoted text.
    std::string printed() const;
};

template <class T>
using ReadResult = std::variant<T, MessageReadError>;

// Head lines and header counts beyond these are parse failures.
inline constexpr size_t kMaxHeadLines = 256;
// Bodies beyond these are read failures (ErrorMisc), refused before their
// bytes are read: an announced length at once, a chunked or to-the-end body
// as soon as it passes the limit.
inline constexpr uint64_t kMaxBrowserBodyBytes = 64ull << 20;
inline constexpr uint64_t kMaxUpstreamBodyBytes = 256ull << 20;

// While alive, the answers read on this thread refuse a body beyond `limit`
// bytes the way they refuse one beyond kMaxUpstreamBodyBytes. Scopes nest,
// and the smallest limit in force holds.
class UpstreamBodyLimit {
public:
    explicit UpstreamBodyLimit(uint64_t limit);
    ~UpstreamBodyLimit();
    UpstreamBodyLimit(const UpstreamBodyLimit&) = delete;
    UpstreamBodyLimit& operator=(const UpstreamBodyLimit&) = delete;

private:
    uint64_t previous_;
};

// ---- upstream requests ------------------------------------------------------

// The request for an absolute URI: GET without fields, a form POST with them.
// Headers: "User-Agent", "Cookie" (when given), for a POST "Content-Length"
// and "Content-Type", then "Host". With `forProxy` false the URI is cut to
// its path, query and fragment and "Host" comes first.
std::pair<Uri, HttpRequest> makeRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                                        const Uri& absoluteUri, const OptParams& fields, bool forProxy);
// "application/x-www-form-urlencoded" text of the pairs, in order.
std::string formEncode(const Params& fields);
// The request line, the headers and the empty line (the body not included).
std::string printRequest(const HttpRequest& request);

// ---- upstream answers -------------------------------------------------------

// Lines up to and including the first line that is exactly "\r\n".
ReadResult<std::vector<std::string>> readHeadLines(ConnFunctionsBundle& conn);
// The status line and headers of the next answer (its body is empty).
ReadResult<HttpResponse> readResponseHead(ConnFunctionsBundle& conn);
// Reads the body that the head announces (counted, chunked or to the end),
// skipping informational answers; the answer, or the head's failure.
ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, ReadResult<HttpResponse> head,
                                        const HttpRequest& request);
// True when the answer's body runs to the end of the stream (a body is
// expected and neither "Transfer-Encoding" nor "Content-Length" frames it):
// nothing can follow it on the same connection.
bool bodyRunsToEndOfStream(const HttpResponse& head, const HttpRequest& request);
// The answer's header lines parsed, for answers and requests alike.
Headers parseHeaderLines(const std::vector<std::string>& lines);

// ---- the browser side -------------------------------------------------------

// How long a browser may take: to send a request's head (from the start of
// the read), then its body, and to take the whole answer.
struct BrowserTimeLimits {
    std::chrono::milliseconds head{std::chrono::seconds(60)};
    std::chrono::milliseconds body{std::chrono::seconds(60)};
    std::chrono::milliseconds answer{std::chrono::seconds(60)};
};

// A browser connection: owns the accepted socket; buffered reads. Used by the
// browser's connection thread only.
class BrowserStream {
public:
    explicit BrowserStream(Socket socket, BrowserTimeLimits limits = {});
    explicit BrowserStream(int fd) : BrowserStream(Socket(fd)) {}
    PlainStream& stream() { return stream_; }
    const BrowserTimeLimits& limits() const { return limits_; }

private:
    PlainStream stream_;
    BrowserTimeLimits limits_;
};

// One browser request (head and body). A request not complete within the
// stream's limits is the read error ErrorMisc "... timed out".
ReadResult<HttpRequest> receiveHTTP(BrowserStream& stream);
// Writes the status line, the headers, an empty line and the body; adds no
// header of its own and leaves the stream open. An answer the browser has
// not taken within the stream's limit fails with DeadlineError.
void respondHTTP(BrowserStream& stream, const HttpResponse& response);
void closeStream(BrowserStream& stream);

}  // namespace brimvane
