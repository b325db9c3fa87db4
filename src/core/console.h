// The console: every progress and error line of the program goes through
// here, written whole and flushed under one lock so that lines of different
// threads never interleave. Tests can capture the lines instead.
// Also the fixed mask that stands in for secrets in every line and log.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/params.h"
#include "core/uri.h"

namespace brimvane {

// Writes one line (a line end is added) to standard output.
void consoleLine(std::string_view line);
// Writes one line to standard error (failures outside every named road).
void errorLine(std::string_view line);

// While alive, console lines are collected here instead of being printed.
// Meant for tests; the newest live capture collects (captures nest).
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The text shown in place of a password or a cookie value.
inline constexpr std::string_view kSecretMask = "********";

// Secret form fields: the login's "password" and the form password "pwd".
bool isSecretField(std::string_view name);
// The pairs with the value of every secret field masked.
brimvane::Params maskSecrets(const brimvane::Params& fields);
brimvane::OptParams maskSecrets(const brimvane::OptParams& fields);
// A URI's text with the values of secret query fields masked.
std::string maskedUriText(const brimvane::Uri& uri);
// The same for a URI text that may not parse (a Location header, say).
std::string maskedReferenceText(std::string_view text);

}  // namespace brimvane
