// Answer builders.
#include "server/answers.h"

namespace brimvane {

namespace {

const brimvane::Header kHtmlType{"Content-Type", "text/html; charset=UTF-8"};
const brimvane::Header kPlainTextType{"Content-Type", "text/plain; charset=UTF-8"};
const brimvane::Header kNoCaching{"Cache-Control", "no-cache"};

// The builders in this file all end here. Headers and body are taken by value and moved into the
// response, so a caller that hands over its string with std::move causes no copy of the text.
brimvane::HttpResponse answer(int code, brimvane::Headers headers, std::string body) {
    brimvane::HttpResponse response;
    response.code = code;
    response.reason = "";
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

brimvane::Headers asHeaders(const brimvane::HeaderPairs& pairs) {
    brimvane::Headers headers;
    // The two spare places are for the pair that withHtmlHeaders appends: three given headers
    // reserve five, and its two push_backs then need no reallocation.
    headers.reserve(pairs.size() + 2);
    // Order and repeated names are kept, so two "Location" pairs become two headers.
    for (const auto& [name, value] : pairs) headers.push_back(brimvane::Header{name, value});
    return headers;
}

brimvane::Headers withHtmlHeaders(const brimvane::HeaderPairs& pairs) {
    brimvane::Headers headers = asHeaders(pairs);
    // Appended, not merged: a "Content-Type" already among the pairs stays, and this one follows
    // it.
    headers.push_back(kHtmlType);
    headers.push_back(kNoCaching);
    return headers;
}

brimvane::HttpResponse plainText(int code, std::string body) {
    return answer(code, {kPlainTextType, kNoCaching}, std::move(body));
}

}  // namespace

brimvane::HttpResponse htmlResponse(std::string body, const brimvane::HeaderPairs& extraHeaders) {
    return answer(200, withHtmlHeaders(extraHeaders), std::move(body));
}

brimvane::HttpResponse headersResponse(std::string body, const brimvane::HeaderPairs& headers) {
    // An empty list gives an answer without headers, not even a content type.
    return answer(200, asHeaders(headers), std::move(body));
}

brimvane::HttpResponse redirectResponse(std::string body, const brimvane::HeaderPairs& headers) {
    return answer(302, withHtmlHeaders(headers), std::move(body));
}

brimvane::HttpResponse failureResponse(const std::string& failureText) {
    return plainText(500, "Error:\n\n" + failureText);
}

brimvane::HttpResponse notReadyResponse() {
    return plainText(503, "Error: Brimvane is still loading data files. Try again in a minute.");
}

brimvane::HttpResponse testResponse() { return plainText(200, "Brimvane is alive."); }

}  // namespace brimvane
