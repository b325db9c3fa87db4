#include "transport/message.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "core/ascii.h"
#include "core/console.h"
#include "core/form_fields.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

constexpr std::array<std::string_view, 10> kFixedHeaderNames = {
    "Host",           "User-Agent", "Cookie",   "Content-Type", "Content-Length", "Transfer-Encoding",
    "Connection",     "Location",   "Set-Cookie", "Cache-Control",
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length test comes first because the loop indexes both views with one counter.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// The front loses blanks only, the back loses line-end characters as well: " Chunked \r\n" gives
// "Chunked". The result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Takes off one LF and then one CR, in that order. "a\r\r\n" therefore becomes "a\r", and the CR
// that remains is what smuggledByte looks for.
std::string_view withoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Splits at runs of blanks, so "  GET   / " gives "GET" and "/" with no empty words. The words are
// views into the line; readResponseHead uses this to find the position of the status code.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        // Trailing blanks bring the loop here once more with nothing collected, hence the test.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

MessageReadError parseError(std::string text) { return {MessageReadError::Kind::ErrorParse, std::move(text)}; }
MessageReadError miscError(std::string text) { return {MessageReadError::Kind::ErrorMisc, std::move(text)}; }
// Closed and reset carry no text because printed() shows only the name of these kinds.
MessageReadError closedError() { return {MessageReadError::Kind::ErrorClosed, ""}; }
MessageReadError resetError() { return {MessageReadError::Kind::ErrorReset, ""}; }

// Runs a reading step; the stream's end, a reset and an over-long line become
// read errors, other failures of the stream pass through.
template <class T, class F>
ReadResult<T> guardedRead(F&& read) {
    // The step may return a plain T or a ReadResult<T>, as both convert to the result; T cannot be
    // deduced from it, so callers name it. Whatever the step had gathered before the exception is
    // lost.
    try {
        return read();
    } catch (const EndOfStreamError&) {
        return closedError();
    } catch (const ConnectionResetError&) {
        return resetError();
    } catch (const LineTooLongError&) {
        return parseError("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
}

// Request heads end at either form. readHeadLines does not use this test: it compares with "\r\n"
// alone.
bool isEmptyLine(std::string_view line) { return line == "\r\n" || line == "\n"; }

// A whole count in decimal digits only, with an overflow check.
std::optional<uint64_t> decimalDigits(std::string_view digits) {
    // No digits means no number, not zero; readRequestBody turns this into a parse error.
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since the product itself could wrap. With value
        // 1844674407370955161 a further 5 gives exactly the 64-bit maximum and passes, while a
        // further 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; 'C' is lowered to 'c' and
// gives 12.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    char l = lowerAscii(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// The leading hexadecimal digits of a chunk-size line.
std::optional<uint64_t> chunkSize(std::string_view line) {
    uint64_t size = 0;
    size_t i = 0;
    // Stops at the first other character, so an extension or the line end is left aside:
    // "1a;name=value" gives 26.
    for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
        // A shift by four would push out set bits once the size is above this bound. Sixteen "f"
        // digits still fit; the seventeenth is refused.
        if (size > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
        size = (size << 4) | static_cast<uint64_t>(hexValue(line[i]));
    }
    // A line without digits must not count as zero, because a zero size ends the chunked body.
    if (i == 0) return std::nullopt;
    return size;
}

// A block shorter than asked for is how the stream's end shows here, so it becomes an ErrorMisc
// with both counts, such as "body ended after 5 of 10 bytes". Callers compare the count with their
// body limit before they call.
ReadResult<std::string> readCounted(ConnFunctionsBundle& conn, uint64_t count, const char* what) {
    std::string bytes = conn.connGetBlock(count);
    if (bytes.size() < count)
        return miscError(std::string(what) + " ended after " + std::to_string(bytes.size()) + " of " +
                         std::to_string(count) + " bytes");
    return bytes;
}

// The trailer lines keep their line ends, as parseHeaderLines and smuggledByte expect raw lines.
// The request side adds them to the headers; the answer side uses the body alone.
struct ChunkedBody {
    std::string body;
    std::vector<std::string> trailerLines;
};

// A carriage return anywhere but in its line end, or a NUL byte, would let
// one header line carry another past us (and on to the game server).
std::optional<MessageReadError> smuggledByte(const std::vector<std::string>& lines, const char* who) {
    // Callers pass the request or status line along with the header lines, so this has to run
    // before that first line is removed. The first offending line decides the error.
    for (const std::string& line : lines) {
        std::string_view content = withoutLineEnd(line);
        if (content.find('\r') != std::string_view::npos)
            return parseError(std::string(who) + " head line holds a carriage return");
        if (content.find('\0') != std::string_view::npos) return parseError(std::string(who) + " head line holds a NUL byte");
    }
    return std::nullopt;
}

MessageReadError tooLarge(const char* who, uint64_t limit) {
    return miscError(std::string(who) + " body larger than " + std::to_string(limit) + " bytes");
}

ReadResult<ChunkedBody> readChunked(ConnFunctionsBundle& conn, const char* who, uint64_t limit) {
    // One guard covers the sizes, the chunks and the trailer: a stream that ends where a line is
    // due gives ErrorClosed, and the partial body is dropped.
    return guardedRead<ChunkedBody>([&]() -> ReadResult<ChunkedBody> {
        ChunkedBody out;
        for (;;) {
            std::string line = conn.connGetLine();
            auto size = chunkSize(line);
            if (!size) return parseError("invalid chunk size line " + std::string(withoutLineEnd(line)));
            // The zero chunk has no data and no line end of its own; the trailer starts right
            // behind its size line.
            if (*size == 0) break;
            // The body never grows past the limit, so the subtraction cannot wrap, whereas adding
            // a huge announced size could. With a limit of 67108864 and that many bytes held, a
            // chunk of 1 is compared with 0 and refused before its data is read.
            if (*size > limit - out.body.size()) return tooLarge(who, limit);
            auto chunk = readCounted(conn, *size, "chunk");
            if (auto* e = std::get_if<MessageReadError>(&chunk)) return *e;
            out.body += std::get<std::string>(chunk);
            // Without this read the next round would take "\r\n" for a size line and fail.
            conn.connGetLine();  // the line end after the chunk
        }
        for (;;) {
            std::string line = conn.connGetLine();
            if (line == "\r\n") break;
            // Counts before storing: 256 trailer lines are kept, and a further one is an error.
            if (out.trailerLines.size() >= kMaxHeadLines) return parseError("too many trailer lines");
            out.trailerLines.push_back(std::move(line));
        }
        if (auto bad = smuggledByte(out.trailerLines, who)) return *bad;
        return out;
    });
}

// Compares names exactly and returns the first match, which works for any spelling on the wire
// because parseHeaderLines stores known names in their fixed form. The pointer leads into the
// vector and is invalid once headers are added.
const std::string* headerValue(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (h.name == name) return &h.value;
    return nullptr;
}

// The UpstreamBodyLimit in force on this thread.
thread_local uint64_t threadUpstreamBodyLimit = kMaxUpstreamBodyBytes;

ReadResult<HttpResponse> readResponseBody(ConnFunctionsBundle& conn, HttpResponse response) {
    const uint64_t limit = threadUpstreamBodyLimit;
    if (const std::string* te = headerValue(response.headers, "Transfer-Encoding")) {
        std::string coding;
        for (char c : *te)
            if (isAlnum(c)) coding += lowerAscii(c);
        if (coding != "chunked") return parseError("switchResponse Unknown Transfer-Encoding");
        auto chunked = readChunked(conn, "switchResponse", limit);
        if (auto* e = std::get_if<MessageReadError>(&chunked)) return *e;
        response.body = std::move(std::get<ChunkedBody>(chunked).body);
        return response;
    }
    if (const std::string* cl = headerValue(response.headers, "Content-Length")) {
        auto length = read_as<int64_t>(*cl);
        if (!length || *length < 0) return parseError("unrecognized content-length value " + *cl);
        if (static_cast<uint64_t>(*length) > limit) return tooLarge("switchResponse", limit);
        auto body = guardedRead<std::string>(
            [&] { return readCounted(conn, static_cast<uint64_t>(*length), "body"); });
        if (auto* e = std::get_if<MessageReadError>(&body)) return *e;
        response.body = std::move(std::get<std::string>(body));
        return response;
    }
    brimvane::consoleLine("WARNING! No content-length header!");
    auto body = guardedRead<std::string>([&] { return conn.connGetContents(limit); });
    if (auto* e = std::get_if<MessageReadError>(&body)) return *e;
    response.body = std::move(std::get<std::string>(body));
    if (response.body.size() > limit) return tooLarge("switchResponse", limit);
    return response;
}

// These answers end with their head even if a length is announced: a 304 with "Content-Length:
// 100" leaves the next bytes for the next answer. switchResponse and bodyRunsToEndOfStream both
// ask here and so agree.
bool hasNoBody(int code, const HttpRequest& request) {
    return code == 101 || code == 204 || code == 205 || code == 304 || code == 305 || request.method == "HEAD";
}

}  // namespace

UpstreamBodyLimit::UpstreamBodyLimit(uint64_t limit) : previous_(threadUpstreamBodyLimit) {
    threadUpstreamBodyLimit = std::min(limit, previous_);
}

UpstreamBodyLimit::~UpstreamBodyLimit() { threadUpstreamBodyLimit = previous_; }

// ---- headers and errors -----------------------------------------------------

std::string canonicalHeaderName(std::string_view name) {
    for (std::string_view fixed : kFixedHeaderNames)
        if (equalsIgnoringCase(name, fixed)) return std::string(fixed);
    return std::string(name);
}

HeaderPairs headerPairs(const Headers& headers) {
    HeaderPairs pairs;
    pairs.reserve(headers.size());
    for (const auto& h : headers) pairs.emplace_back(h.name, h.value);
    return pairs;
}

// Gives a copy, which stays valid when the headers change, unlike the pointer from headerValue.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    if (const std::string* v = headerValue(headers, name)) return *v;
    return std::nullopt;
}

std::string MessageReadError::printed() const {
    switch (kind) {
    case Kind::ErrorReset: return "ErrorReset";
    case Kind::ErrorClosed: return "ErrorClosed";
    case Kind::ErrorParse: return "ErrorParse " + showText(text);
    case Kind::ErrorMisc: return "ErrorMisc " + showText(text);
    }
    // Reached only for a kind outside the enumerators; it gives that path a return value.
    return "ErrorMisc " + showText(text);
}

// ---- building requests ------------------------------------------------------

namespace {

std::string formEncodeText(std::string_view text) {
    // A request body may hold "#", "[" and "]" as they are.
    return brimvane::percentEncoded(text, "-._~:/?#[]@!$'()*,;", true);
}

}  // namespace

std::string formEncode(const Params& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        // The separator stands only between pairs: no fields give an empty text, and one pair of
        // empty strings gives "=".
        if (i) out += '&';
        out += formEncodeText(fields[i].first) + "=" + formEncodeText(fields[i].second);
    }
    return out;
}

std::pair<Uri, HttpRequest> makeRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                                        const Uri& absoluteUri, const OptParams& fields, bool forProxy) {
    HttpRequest request;
    request.uri = absoluteUri;
    request.headers.push_back({"User-Agent", userAgent});
    if (cookie) request.headers.push_back({"Cookie", *cookie});
    // Fields that are present but empty still make a POST, with an empty body and "Content-Length:
    // 0".
    if (fields) {
        request.method = "POST";
        request.body = formEncode(*fields);
        // Counts the encoded bytes, so the body has to be built first: "x=a+b%26c" gives 9.
        request.headers.push_back({"Content-Length", std::to_string(request.body.size())});
        request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    } else {
        request.method = "GET";
    }
    std::string host = absoluteUri.host();
    // The port text includes its colon, so a size of 1 is a bare ":" and is left out; ":8080" is
    // appended as it is.
    if (absoluteUri.authority && absoluteUri.authority->port.size() > 1) host += absoluteUri.authority->port;
    Header hostHeader{"Host", host};
    if (forProxy) {
        request.headers.push_back(hostHeader);
    } else {
        request.uri.scheme.clear();
        request.uri.authority.reset();
        request.headers.insert(request.headers.begin(), hostHeader);
    }
    return {absoluteUri, std::move(request)};
}

std::string printRequest(const HttpRequest& request) {
    Uri target = request.uri;
    if (target.path.empty()) target.path = "/";
    std::string out = request.method + " " + target.text() + " HTTP/1.1\r\n";
    for (const auto& h : request.headers) out += h.name + ": " + h.value + "\r\n";
    return out + "\r\n";
}

// ---- reading answers --------------------------------------------------------

ReadResult<std::vector<std::string>> readHeadLines(ConnFunctionsBundle& conn) {
    return guardedRead<std::vector<std::string>>([&]() -> ReadResult<std::vector<std::string>> {
        std::vector<std::string> lines;
        for (;;) {
            // The closing empty line counts too: the longest accepted head is the status line, 254
            // header lines and that empty line.
            if (lines.size() >= kMaxHeadLines) return parseError("head has more than " + std::to_string(kMaxHeadLines) + " lines");
            lines.push_back(conn.connGetLine());
            // A bare "\n" does not end an answer's head; it is kept as a line, and
            // parseHeaderLines skips it later.
            if (lines.back() == "\r\n") return lines;
        }
    });
}

Headers parseHeaderLines(const std::vector<std::string>& lines) {
    Headers headers;
    for (const std::string& raw : lines) {
        std::string_view line = withoutLineEnd(raw);
        if (line.empty()) continue;
        // A line that starts with a blank continues the header before it: "X-A: one" followed by "
        // two" gives "one two". With no header yet it is dropped.
        if (isBlank(line.front())) {
            if (!headers.empty()) {
                std::string_view more = trimmed(line);
                if (!more.empty()) {
                    // The joining space is left out when the value is still empty, so the value
                    // does not start with a blank.
                    if (!headers.back().value.empty()) headers.back().value += ' ';
                    headers.back().value += more;
                }
            }
            continue;
        }
        // Splits at the first colon, so "Host: g.test:81" keeps its port in the value. Lines
        // without a colon or without a name are skipped, not reported.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trimmed(line.substr(0, colon));
        if (name.empty()) continue;
        headers.push_back({canonicalHeaderName(name), std::string(trimmed(line.substr(colon + 1)))});
    }
    return headers;
}

ReadResult<HttpResponse> readResponseHead(ConnFunctionsBundle& conn) {
    auto lines = readHeadLines(conn);
    if (auto* e = std::get_if<MessageReadError>(&lines)) return *e;
    auto& head = std::get<std::vector<std::string>>(lines);
    if (auto bad = smuggledByte(head, "parseResponseHead")) return *bad;
    // A head that was read successfully has at least its closing line, so front() exists. The
    // status line is a view into that string.
    std::string_view statusLine = withoutLineEnd(head.front());
    auto parts = words(statusLine);
    auto statusFailure = [&] {
        return parseError("parseResponseHead Response status line parse failure: " + std::string(statusLine));
    };
    if (parts.size() < 2) return statusFailure();
    std::string_view code = parts[1];
    // Demands exactly three digits: "2000" fails here, while "600" passes and is refused later by
    // switchResponse.
    if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) return statusFailure();

    HttpResponse response;
    response.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // The code is a view into the status line, so the pointer difference is its end offset. In
    // "HTTP/1.1 404 Not Found" that is 12, and the trimmed rest is the reason; with nothing behind
    // the code the reason is empty.
    size_t reasonStart = static_cast<size_t>(code.data() + code.size() - statusLine.data());
    response.reason = std::string(trimmed(statusLine.substr(reasonStart)));
    // At least two lines are left here, because a lone empty line has no words and failed above.
    // The status line's views end with the erase, so code and reason are copied out before it.
    head.pop_back();  // the empty line
    head.erase(head.begin());
    response.headers = parseHeaderLines(head);
    return response;
}

ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, ReadResult<HttpResponse> head,
                                        const HttpRequest& request) {
    for (;;) {
        // Catches both the caller's failed head and one read further down for the answer after an
        // informational one.
        if (auto* e = std::get_if<MessageReadError>(&head)) return *e;
        HttpResponse response = std::move(std::get<HttpResponse>(head));
        int code = response.code;
        // 101 is left out because it is a final answer here, returned without a body by the test
        // below.
        if (code / 100 == 1 && code != 101) {
            head = readResponseHead(conn);  // an informational answer: the real one follows
            continue;
        }
        if (hasNoBody(code, request)) return response;
        if (code / 100 >= 2 && code / 100 <= 5) return readResponseBody(conn, std::move(response));
        // Reached by codes below 100 and from 600 up.
        return parseError("Invalid response: status code " + std::to_string(code));
    }
}

// Repeats the decisions of switchResponse and readResponseBody without reading anything, so the
// framing rules there and here must change together. An informational head gives false.
bool bodyRunsToEndOfStream(const HttpResponse& head, const HttpRequest& request) {
    int code = head.code;
    if (code / 100 < 2 || code / 100 > 5 || hasNoBody(code, request)) return false;
    return !headerValue(head.headers, "Transfer-Encoding") && !headerValue(head.headers, "Content-Length");
}

// ---- the browser side -------------------------------------------------------

BrowserStream::BrowserStream(Socket socket, BrowserTimeLimits limits) : stream_(std::move(socket)), limits_(limits) {}

namespace {

// Applied to the target before it is parsed: "/game.php?x[1]=2" becomes "/game.php?x%5B1%5D=2".
std::string escapeBrackets(std::string_view target) {
    std::string out;
    for (char c : target) {
        if (c == '[') out += "%5B";
        else if (c == ']') out += "%5D";
        else out += c;
    }
    return out;
}

// Reads the request line (skipping empty lines before it) and the header
// lines up to the empty line.
ReadResult<std::vector<std::string>> readRequestHead(ConnFunctionsBundle& conn) {
    std::vector<std::string> lines;
    // A stream that ends before any request line is an ordinary close and gives ErrorClosed.
    auto first = guardedRead<std::string>([&]() -> ReadResult<std::string> {
        for (size_t skipped = 0;; ++skipped) {
            std::string line = conn.connGetLine();
            if (!isEmptyLine(line)) return line;
            if (skipped >= kMaxHeadLines) return parseError("too many empty lines before the request line");
        }
    });
    if (auto* e = std::get_if<MessageReadError>(&first)) return *e;
    lines.push_back(std::move(std::get<std::string>(first)));
    // From here the end of the stream is the stream's own failure.
    try {
        for (;;) {
            std::string line = conn.connGetLine();
            if (isEmptyLine(line)) return lines;
            // The request line is counted but the empty line is not, so 255 header lines are the
            // most accepted.
            if (lines.size() >= kMaxHeadLines) return parseError("receiveHTTP too many header lines");
            lines.push_back(std::move(line));
        }
    } catch (const LineTooLongError&) {
        return parseError("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
}

ReadResult<std::string> readRequestBody(ConnFunctionsBundle& conn, HttpRequest& request) {
    if (const std::string* te = headerValue(request.headers, "Transfer-Encoding")) {
        if (lowered(trimmed(*te)) != "chunked") return parseError("receiveHTTP Unknown Transfer-Encoding");
        auto chunked = readChunked(conn, "receiveHTTP", kMaxBrowserBodyBytes);
        if (auto* e = std::get_if<MessageReadError>(&chunked)) return *e;
        auto& c = std::get<ChunkedBody>(chunked);
        // Trailer fields go behind the head's own headers. Adding them can move the vector's
        // storage, so `te` must not be used after this.
        for (auto& h : parseHeaderLines(c.trailerLines)) request.headers.push_back(std::move(h));
        return std::move(c.body);
    }
    if (const std::string* cl = headerValue(request.headers, "Content-Length")) {
        std::string_view v = *cl;
        while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
        // Only the leading digits count: "12x" reads 12 bytes, and "x1" has none and is an error.
        size_t digits = 0;
        while (digits < v.size() && isDigit(v[digits])) ++digits;
        auto length = decimalDigits(v.substr(0, digits));
        if (!length) return parseError("unrecognized Content-Length value " + *cl);
        if (*length > kMaxBrowserBodyBytes) return tooLarge("receiveHTTP", kMaxBrowserBodyBytes);
        return guardedRead<std::string>([&] { return readCounted(conn, *length, "body"); });
    }
    // A request without framing has no body. Reading on to the end would wait on a browser that is
    // itself waiting for the answer.
    return std::string();
}

}  // namespace

// The request under the head's deadline, then the body's.
static ReadResult<HttpRequest> readRequest(BrowserStream& browser) {
    ConnFunctionsBundle& conn = browser.stream();
    auto head = readRequestHead(conn);
    if (auto* e = std::get_if<MessageReadError>(&head)) return *e;
    auto& lines = std::get<std::vector<std::string>>(head);
    if (auto bad = smuggledByte(lines, "receiveHTTP")) return *bad;

    std::string_view requestLine = withoutLineEnd(lines.front());
    auto parts = words(requestLine);
    auto lineFailure = [&] {
        return parseError("parseRequestHead Request command line parse failure: " + std::string(requestLine));
    };
    if (parts.size() < 2) return lineFailure();
    auto target = Uri::parseReference(escapeBrackets(parts[1]));
    if (!target) return lineFailure();

    HttpRequest request;
    request.method = std::string(parts[0]);
    request.uri = std::move(*target);
    // A version other than HTTP/1.1 is kept as a header ahead of the browser's own; a missing
    // version adds nothing.
    if (parts.size() >= 3 && parts[2] != "HTTP/1.1") request.headers.push_back({"X-HTTP-Version", std::string(parts[2])});
    // The request line and its words are views into this first line, so method, target and version
    // are taken before it goes.
    lines.erase(lines.begin());
    for (auto& h : parseHeaderLines(lines)) request.headers.push_back(std::move(h));

    // Replaces the head's deadline with a fresh one, so a slow head does not shorten the body's
    // time.
    browser.stream().setDeadline(std::chrono::steady_clock::now() + browser.limits().body);
    auto body = readRequestBody(conn, request);
    if (auto* e = std::get_if<MessageReadError>(&body)) return *e;
    request.body = std::move(std::get<std::string>(body));
    return request;
}

namespace {

// A deadline on the browser stream from now on, cleared however the scope ends.
class DeadlineScope {
public:
    DeadlineScope(BrowserStream& browser, std::chrono::milliseconds limit) : stream_(browser.stream()) {
        // One fixed point in time for the whole scope, not a wait per read, so bytes that trickle
        // in do not extend it.
        stream_.setDeadline(std::chrono::steady_clock::now() + limit);
    }
    ~DeadlineScope() { stream_.setDeadline(std::nullopt); }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    PlainStream& stream_;
};

}  // namespace

ReadResult<HttpRequest> receiveHTTP(BrowserStream& browser) {
    DeadlineScope deadline(browser, browser.limits().head);  // readRequest moves it on for the body
    // Covers both deadlines, since readRequest runs entirely inside. The stream's other exceptions
    // go on to the caller.
    try {
        return readRequest(browser);
    } catch (const DeadlineError&) {
        return miscError("receiveHTTP the request was not complete in time");
    }
}

namespace {

std::string printResponseHead(const HttpResponse& response) {
    char code[16];
    std::snprintf(code, sizeof code, "%03d", response.code);
    // An empty reason still leaves the space behind the code, as in "HTTP/1.1 302 ".
    std::string out = std::string("HTTP/1.1 ") + code + " " + response.reason + "\r\n";
    for (const auto& h : response.headers) out += h.name + ": " + h.value + "\r\n";
    out += "\r\n";
    return out;
}

}  // namespace

// The head and the body go into the stream's buffer one after the other, so
// the body is not copied once more into a printed whole.
void respondHTTP(BrowserStream& browser, const HttpResponse& response) {
    DeadlineScope deadline(browser, browser.limits().answer);
    browser.stream().connPutStr(printResponseHead(response));
    browser.stream().connPutStr(response.body);
    // The flush has to happen inside the scope, so that sending the buffered bytes is under the
    // deadline too.
    browser.stream().connFlush();
}

void closeStream(BrowserStream& browser) { browser.stream().close(); }

}  // namespace brimvane
