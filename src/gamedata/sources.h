// Where the data files come from and how they are fetched and stored: the
// host settings (environment variables with built-in defaults), the
// mirror-first download with its upstream fallback, and whole-file cache
// writes. Safe on any thread. Failures are exceptions (download failures as
// the transport raises them, file failures as std::system_error).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brimvane {

// Host settings, read at every use. A value is "host[:port]" or a base URL
// ("http://host:port"); the result is a base URL without a trailing "/".
std::string updateServer();          // BRIMVANE_UPDATE_SERVER: version query and data mirror
std::string dataRepositoryServer();  // BRIMVANE_DATA_REPOSITORY_SERVER: tab files, rare encounters
std::string userScriptServer();      // BRIMVANE_USERSCRIPT_SERVER: choice spoilers, item groups
std::string faxbotServer();          // BRIMVANE_FAXBOT_SERVER: the bot's monster list

// The mirror location of a data file on the update host.
std::string mirrorLocation(const std::string& fileName);

// The largest data-file body taken. The real files are about a megabyte, but
// parsed they take many times their size, so a broken or hostile host must
// not hand over the transport's whole allowance.
inline constexpr uint64_t kMaxDataFileBytes = 32ull << 20;

// A one-shot GET of an absolute URL with versionTag as the user agent; the
// body whatever the status. Connecting and each read are time-limited, and a
// timeout is a failure like any other; so is a body beyond kMaxDataFileBytes.
std::string fetchDataText(const std::string& url);
// The wait limit of each read and write of a data download (30 s unless a
// test sets another one).
void setDataTimeLimitForTesting(std::chrono::milliseconds limit);

// The primary location's text; only when it cannot be fetched at all (an
// error page is data) the console shows "load_data_file exception: " and the
// fallback's text is returned, whose failure is thrown.
std::string load_data_file(const std::string& fallback, const std::string& primary);

// The lines of a text cut at each line feed; a final line feed ends the last
// line, and an empty text has no lines.
std::vector<std::string> dataLines(const std::string& text);

// Replaces the file with exactly `content` (temporary file in the same
// directory, then a rename).
void writeCacheFile(const std::string& path, const std::string& content);

}  // namespace brimvane
