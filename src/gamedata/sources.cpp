/*
 * Builds base URLs from environment variables, downloads texts from them under a time and size
 * limit, and replaces cache files. A data file normally passes through load_data_file, which tries
 * one URL and then another by way of fetchDataText, and dataLines cuts the text up for the
 * parsers. The only state kept here is the time limit.
 */
#include "gamedata/sources.h"

#include <atomic>

#include "core/console.h"
#include "core/environment.h"
#include "core/failures.h"
#include "core/platform.h"
#include "core/thread_tools.h"
#include "core/version.h"
#include "game/network.h"

namespace brimvane {

namespace {

// Atomic because a test may set it while a download on another thread reads it; each fetch loads
// it anew.
std::atomic<int64_t> dataTimeLimitMs{30000};

std::string hostSetting(const std::string& variable, const std::string& fallback) {
    std::string value = brimvane::lookupEnv(variable).value_or(fallback);
    if (value.find("://") == std::string::npos) value = "http://" + value;
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

// The defaults lie under the reserved ".invalid" domain, which never
// resolves: nothing is fetched until the player names the real hosts.
std::string updateServer() { return hostSetting("BRIMVANE_UPDATE_SERVER", "http://updates.brimvane.invalid"); }
std::string dataRepositoryServer() {
    return hostSetting("BRIMVANE_DATA_REPOSITORY_SERVER", "http://data-repository.brimvane.invalid");
}
std::string userScriptServer() {
    return hostSetting("BRIMVANE_USERSCRIPT_SERVER", "http://userscripts.brimvane.invalid");
}
std::string faxbotServer() { return hostSetting("BRIMVANE_FAXBOT_SERVER", "http://faxbot.brimvane.invalid"); }

std::string mirrorLocation(const std::string& fileName) {
    return updateServer() + "/brimvane/files/data-mirror/" + fileName;
}

std::string fetchDataText(const std::string& url) {
    auto uri = brimvane::Uri::parseAbsolute(url);
    if (!uri) throw brimvane::InternalError("not an absolute URL: " + maskedReferenceText(url));
    // A host that accepts and never answers must not hold the check (and with
    // it the start-up) for ever.
    return brimvane::downloadPlainWithin(brimvane::versionTag, *uri, std::chrono::milliseconds(dataTimeLimitMs.load()),
                                         kMaxDataFileBytes);
}

void setDataTimeLimitForTesting(std::chrono::milliseconds limit) { dataTimeLimitMs = limit.count(); }

// The fallback comes first in the parameter list although it is tried last. Both are strings, so
// swapped arguments would compile unnoticed.
std::string load_data_file(const std::string& fallback, const std::string& primary) {
    try {
        return fetchDataText(primary);
    } catch (...) {
        consoleLine("load_data_file exception: " + brimvane::currentExceptionText());
    }
    return fetchDataText(fallback);
}

std::vector<std::string> dataLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // For "a\n" start becomes 2, the text's size, and the loop ends without an extra empty
        // line; "\n" alone gives one empty line.
        start = end + 1;
    }
    return lines;
}

void writeCacheFile(const std::string& path, const std::string& content) {
    // The temporary file goes into the target's own directory because a rename replaces a file in
    // one step only within one file system.
    writeFileAtomicallyExact(path, directoryOf(path), content);
}

}  // namespace brimvane
