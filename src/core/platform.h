// The platform layer: everything that touches the operating system directly
// outside the socket and file code of the other modules: process set-up, the
// platform's name, the browser launcher, whole-file reads, atomic file
// replacement and the clock (which tests can replace). All functions are safe
// on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/local_time.h"
#include "core/value_text.h"

namespace brimvane {

extern const std::string platformName;  // "linux"

// Runs the action after the process-wide set-up (SIGPIPE ignored, TLS
// library initialised without its exit-time clean-up) and returns its result.
int platformInit(const std::function<int()>& action);

// Raises the soft limit of open descriptors to the hard limit, so that many
// idle browser connections do not use up the server's descriptors. Quietly
// keeps the old limit when it cannot be raised.
void raiseOpenFileLimit();

// Starts "xdg-open http://localhost:PORT/" without a shell and returns at
// once; a command that cannot be started throws std::system_error.
void launchBrowser(int port);
// The command line launchBrowser runs, for tests and messages.
std::vector<std::string> browserCommand(int port);

// Reads a whole file as bytes; nothing when it cannot be opened.
std::optional<std::string> readFileBytes(const std::string& path);

// Replaces `target` by a file holding `content` and one "\n", through an
// exclusively created temporary file in `tempDir` and a rename. A failed
// rename falls back to a direct write (with two console lines).
void writeFileAtomically(const std::string& target, const std::string& tempDir, const std::string& content);
// The same, but the file holds exactly `content` (no line end is added).
void writeFileAtomicallyExact(const std::string& target, const std::string& tempDir, const std::string& content);
// Renames `from` to `to` unless a file of that name exists, which is never
// replaced: then gives false and changes nothing. Other failures throw
// std::system_error.
bool renameUnlessTaken(const std::string& from, const std::string& to);

// The clock. Tests may install their own; pass nullptr to restore the real one.
brimvane::UtcTime nowUtc();
void setClockForTesting(std::function<brimvane::UtcTime()> clock);
// The local date, time and zone at the given moment.
brimvane::LocalTime localTimeAt(const brimvane::UtcTime& t);
brimvane::LocalTime localNow();
// "YYYY-MM-DD HH:MM:SS[.fraction] ZONE" (the offset as +HHMM when unnamed).
std::string showLocalTime(const brimvane::LocalTime& t);

}  // namespace brimvane
