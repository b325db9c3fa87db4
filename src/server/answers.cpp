// Answer builders.
#include "server/answers.h"

namespace brimvane {

namespace {

const qel::Header kHtmlType{"Content-Type", "text/html; charset=UTF-8"};
const qel::Header kPlainTextType{"Content-Type", "text/plain; charset=UTF-8"};
const qel::Header kNoCaching{"Cache-Control", "no-cache"};

// Common end of the builders here: headers and body are taken by value and moved into the
// response, so a caller that moves its body in pays for no copy of it.
qel::HttpResponse answer(int code, qel::Headers headers, std::string body) {
    qel::HttpResponse response;
    response.code = code;
    response.reason = "";
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

// Copies the pairs in their given order and merges nothing: two "Location" pairs become two
// headers.
qel::Headers asHeaders(const qel::HeaderPairs& pairs) {
    qel::Headers headers;
    // The two spare places are for the headers withHtmlHeaders appends, so its pushes need no
    // reallocation.
    headers.reserve(pairs.size() + 2);
    for (const auto& [name, value] : pairs) headers.push_back(qel::Header{name, value});
    return headers;
}

// The fixed headers are appended without a look at the given names, so a caller that passes its
// own "Content-Type" sends two of them.
qel::Headers withHtmlHeaders(const qel::HeaderPairs& pairs) {
    qel::Headers headers = asHeaders(pairs);
    headers.push_back(kHtmlType);
    headers.push_back(kNoCaching);
    return headers;
}

qel::HttpResponse plainText(int code, std::string body) {
    return answer(code, {kPlainTextType, kNoCaching}, std::move(body));
}

}  // namespace

qel::HttpResponse htmlResponse(std::string body, const qel::HeaderPairs& extraHeaders) {
    return answer(200, withHtmlHeaders(extraHeaders), std::move(body));
}

qel::HttpResponse headersResponse(std::string body, const qel::HeaderPairs& headers) {
    return answer(200, asHeaders(headers), std::move(body));
}

qel::HttpResponse redirectResponse(std::string body, const qel::HeaderPairs& headers) {
    return answer(302, withHtmlHeaders(headers), std::move(body));
}

qel::HttpResponse failureResponse(const std::string& failureText) {
    // The text goes in unescaped; the plain text type is what keeps markup in it from being
    // rendered as a page.
    return plainText(500, "Error:\n\n" + failureText);
}

qel::HttpResponse notReadyResponse() {
    return plainText(503, "Error: Brimvane is still loading data files. Try again in a minute.");
}

qel::HttpResponse testResponse() { return plainText(200, "Brimvane is alive."); }

}  // namespace brimvane
