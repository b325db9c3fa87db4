// The failure kinds' texts.
#include "core/failures.h"

#include "core/console.h"
#include "core/value_text.h"

namespace brimvane {

InternalError::InternalError(const std::string& message)
    : std::runtime_error("InternalError " + showText(message)), message_(message) {}

UrlMismatchException::UrlMismatchException(const std::string& requested, const Uri& received)
    : ConnectionException("Error loading URL: " + brimvane::maskedReferenceText(requested) +
                          ", received: " + brimvane::maskedUriText(received)) {}

NotLoggedInException::NotLoggedInException() : ConnectionException("Not logged in") {}

ApiPageException::ApiPageException(const std::string& pageText)
    : ConnectionException("Error loading API, page returned: " + pageText) {}

HttpRequestException::HttpRequestException(const Uri& uri, const std::string& failureText)
    : ConnectionException("Network connection error while loading " + uri.path + " (exception: " +
                          failureText + ")") {}

}  // namespace brimvane
