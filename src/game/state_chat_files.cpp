// Chat-state files: read, parse, print and replace, one lock per file name.
#include "game/state_chat_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/console.h"
#include "core/directories.h"
#include "core/failures.h"
#include "core/platform.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

const char* const kStateDirKind = "state";

// The lock of one file name; locks are made on first use and kept.
std::mutex& fileLock(const std::string& fileName) {
    // tableLock covers just the lookup and insertion here. It is released on return, before the
    // caller waits for the file's own lock, so a slow operation on one file does not hold up the
    // others. Entries are never erased, so the returned reference stays valid.
    static std::mutex tableLock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> guard(tableLock);
    auto& slot = locks[fileName];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

const std::string& checkedName(const std::string& fileName) {
    return brimvane::checkedFileNamePart(fileName, "chat-state file name");
}

// The whole file, or nothing when it does not exist; other failures throw.
std::optional<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal came before any byte was read; the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept first, since close may overwrite errno.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot read " + path);
        }
        if (n == 0) break;
        content.append(chunk, size_t(n));
    }
    ::close(fd);
    return content;
}

// Drops a carriage return only when a line feed follows it directly: "a\r\r\nb" becomes "a\r\nb",
// and a lone "\r" stays.
std::string withLineFeeds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

ChatStateMap parseMap(const std::string& content, const std::string& fileName) {
    brimvane::ValueReader reader(content);
    ChatStateMap map;
    if (brimvane::value_text_detail::read(reader, map)) {
        std::string_view rest = std::string_view(content).substr(reader.position());
        if (rest.empty() || rest == "\n") return map;
    }
    throw brimvane::InternalError("Error parsing file: " + fileName);
}

ChatStateMap readUnlocked(const std::string& fileName) {
    auto content = readWholeFile(brimvane::filePathFor(kStateDirKind, fileName));
    if (!content) {
        consoleLine("State file " + fileName + " does not already exist.");
        return {};
    }
    return parseMap(withLineFeeds(*content), fileName);
}

void writeUnlocked(const std::string& fileName, const ChatStateMap& map) {
    writeFileAtomically(brimvane::filePathFor(kStateDirKind, fileName), brimvane::dirPathFor(kStateDirKind),
                        brimvane::showValue(map));
}

}  // namespace

std::string chatStateFileName(const std::string& characterName) {
    return "chat-" + brimvane::checkedFileNamePart(characterName, "character name") + ".state";
}

ChatStateMap readMapFromFile(const std::string& fileName) {
    std::lock_guard<std::mutex> guard(fileLock(checkedName(fileName)));
    return readUnlocked(fileName);
}

void writeMapToFile(const std::string& fileName, const ChatStateMap& map) {
    std::lock_guard<std::mutex> guard(fileLock(checkedName(fileName)));
    writeUnlocked(fileName, map);
}

ChatStateMap updateMapInFile(const std::string& fileName, const std::function<void(ChatStateMap&)>& change) {
    std::lock_guard<std::mutex> guard(fileLock(checkedName(fileName)));
    ChatStateMap map = readUnlocked(fileName);
    // Runs with the file's lock held, so it must not call these functions for the same file name.
    // When it throws, nothing is written and the file keeps its content.
    change(map);
    writeUnlocked(fileName, map);
    return map;
}

}  // namespace brimvane
