// bzip2 compression of finished page-load databases, with verification.
#include "reports/log_compress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/console.h"
#include "core/directories.h"
#include "core/pageload_log.h"
#include "core/value_text.h"
#include "reports/bzip_stream.h"

namespace brimvane {

namespace {

constexpr auto kPause = std::chrono::microseconds(100000);
constexpr size_t kComparePiece = 1024 * 1024;

void pause() { std::this_thread::sleep_for(kPause); }

[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A temporary file beside `target`, removed on destruction unless renamed
// into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target) : path_(target + ".partial-XXXXXX") {
        int fd = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd < 0) systemFailure("cannot create a temporary file beside " + target);
        file_.emplace(fd, path_);
    }
    ~TemporaryFile() {
        if (!renamed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    OutputFile& file() { return *file_; }
    void renameTo(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) systemFailure("cannot rename to " + target);
        renamed_ = true;
    }

private:
    std::string path_;
    std::optional<OutputFile> file_;
    bool renamed_ = false;
};

void syncDirectoryOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // durability only; not every file system allows it
    ::close(fd);
}

// Compresses the database into the temporary file piece by piece, pausing
// before each piece of compressed output, and flushes it to disk.
void compressInto(const std::string& database, TemporaryFile& archive) {
    InputFile input(database);
    compressStream(input, archive.file(), pause);
    archive.file().sync();
    archive.file().close();
}

// Decompresses the archive piece by piece (pausing before each piece read)
// and tells whether it gives exactly the database's bytes, read alongside.
bool archiveMatches(const std::string& archivePath, const std::string& database) {
    InputFile archive(archivePath), original(database);
    std::string expected(kComparePiece, '\0');
    auto sameAsOriginal = [&](std::string_view piece) {
        while (!piece.empty()) {
            size_t n = std::min(piece.size(), expected.size());
            if (original.readFully(expected.data(), n) != n || std::memcmp(expected.data(), piece.data(), n) != 0)
                return false;
            piece.remove_prefix(n);
        }
        return true;
    };
    if (decompressStream(archive, sameAsOriginal, pause) != DecompressOutcome::Complete) return false;
    char extra;
    return original.read(&extra, 1) == 0;
}

void compressOne(const std::string& database) {
    const std::string archive = database + ".bz2";
    if (!std::filesystem::exists(database)) return;
    if (std::filesystem::exists(archive)) {
        consoleLine("Error: " + brimvane::showText(archive) + " already exists.");
        return;
    }
    // Checked again at removal; this spares the work and an archive that
    // would block every later run on this file.
    if (pageloadFileHeld(database))
        throw std::runtime_error("Cannot remove " + database + ": the page-load database is still open in this run");
    consoleLine("compressing " + database);
    TemporaryFile temporary(archive);
    compressInto(database, temporary);
    consoleLine("compressed " + database);
    bool same = archiveMatches(temporary.path(), database);
    // A different archive is kept too, so that both files stay for a look.
    temporary.renameTo(archive);
    syncDirectoryOf(archive);
    if (!same) {
        consoleLine("Error: compressed file is different from the original.");
        return;
    }
    consoleLine("compression ok, removing file " + database);
    removePageloadFileUnlessHeld(database);
}

}  // namespace

void compressAscensionLogs(const std::string& characterName, int64_t currentAscension) {
    const std::string& name = brimvane::checkedFileNamePart(characterName, "character name");
    for (int64_t n = 1; n < currentAscension; ++n)
        compressOne(brimvane::filePathFor("sqlite3 log", name + "-" + std::to_string(n) + ".ascension-log.sqlite3"));
}

}  // namespace brimvane
