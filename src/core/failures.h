// The system's own failure kinds: InternalError for data and programming
// errors, and ConnectionException with its four cases for failures of the game
// server. what() is the text the player sees; masked where it names a URI.
#pragma once

#include <stdexcept>
#include <string>

#include "core/uri.h"

namespace brimvane {

// Data and programming errors. what() is "InternalError " + the quoted message.
class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Failures of the game server, in four cases.
class ConnectionException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UrlMismatchException : public ConnectionException {
public:
    UrlMismatchException(const std::string& requested, const Uri& received);
};

class NotLoggedInException : public ConnectionException {
public:
    NotLoggedInException();
};

class ApiPageException : public ConnectionException {
public:
    explicit ApiPageException(const std::string& pageText);
};

class HttpRequestException : public ConnectionException {
public:
    HttpRequestException(const Uri& uri, const std::string& failureText);
};

}  // namespace brimvane
