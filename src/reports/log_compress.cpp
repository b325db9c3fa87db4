// bzip2 compression of finished page-load databases, with verification.
#include "reports/log_compress.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/console.h"
#include "core/pageload_log.h"
#include "core/util.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

constexpr auto kPause = std::chrono::microseconds(100000);
constexpr size_t kPieceSize = 64 * 1024;
constexpr int kBlockSize100k = 9;  // the library's customary default
constexpr int kWorkFactor = 0;     // 0 asks the library for its default (30)
constexpr size_t kMaxFeed = size_t{1} << 30;  // bz_stream counts in unsigned int

void pause() { std::this_thread::sleep_for(kPause); }

[[noreturn]] void bzipFailure(const std::string& what, int code) {
    throw std::runtime_error("bzip2 " + what + " failed with code " + std::to_string(code));
}

class Compressor {
public:
    Compressor() {
        int rc = BZ2_bzCompressInit(&s_, kBlockSize100k, 0, kWorkFactor);
        if (rc != BZ_OK) bzipFailure("compression set-up", rc);
    }
    ~Compressor() { BZ2_bzCompressEnd(&s_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    bz_stream& stream() { return s_; }

private:
    bz_stream s_{};
};

class Decompressor {
public:
    Decompressor() {
        int rc = BZ2_bzDecompressInit(&s_, 0, 0);
        if (rc != BZ_OK) bzipFailure("decompression set-up", rc);
    }
    ~Decompressor() { BZ2_bzDecompressEnd(&s_); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    bz_stream& stream() { return s_; }

private:
    bz_stream s_{};
};

// The whole archive in memory, pausing before each piece of output.
std::string compressSlowly(const std::string& data) {
    Compressor compressor;
    bz_stream& s = compressor.stream();
    std::string out, piece(kPieceSize, '\0');
    size_t fed = 0;
    while (true) {
        if (s.avail_in == 0 && fed < data.size()) {
            size_t n = std::min(data.size() - fed, kMaxFeed);
            s.next_in = const_cast<char*>(data.data() + fed);
            s.avail_in = static_cast<unsigned>(n);
            fed += n;
        }
        int action = fed == data.size() ? BZ_FINISH : BZ_RUN;
        pause();
        s.next_out = piece.data();
        s.avail_out = static_cast<unsigned>(piece.size());
        int rc = BZ2_bzCompress(&s, action);
        out.append(piece.data(), piece.size() - s.avail_out);
        if (rc == BZ_STREAM_END) return out;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) bzipFailure("compression", rc);
    }
}

// Reads the archive back piece by piece (pausing before each) and tells
// whether it decompresses to exactly `original`. A damaged archive does not.
bool archiveMatches(const std::string& archivePath, const std::string& original) {
    std::ifstream in(archivePath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + archivePath);
    Decompressor decompressor;
    bz_stream& s = decompressor.stream();
    std::string input(kPieceSize, '\0'), output(kPieceSize, '\0');
    size_t matched = 0;
    bool ended = false;
    while (!ended) {
        pause();
        in.read(input.data(), static_cast<std::streamsize>(input.size()));
        if (in.bad()) throw std::runtime_error("cannot read " + archivePath);
        size_t got = static_cast<size_t>(in.gcount());
        if (got == 0) return false;  // the stream ends early
        s.next_in = input.data();
        s.avail_in = static_cast<unsigned>(got);
        while (true) {
            s.next_out = output.data();
            s.avail_out = static_cast<unsigned>(output.size());
            int rc = BZ2_bzDecompress(&s);
            size_t produced = output.size() - s.avail_out;
            if (produced > original.size() - matched ||
                std::memcmp(output.data(), original.data() + matched, produced) != 0)
                return false;
            matched += produced;
            if (rc == BZ_STREAM_END) {
                ended = true;
                break;
            }
            if (rc != BZ_OK) return false;
            if (s.avail_in == 0 && s.avail_out != 0) break;  // needs more input
        }
    }
    bool nothingAfterStream = s.avail_in == 0 && in.peek() == std::char_traits<char>::eof();
    return nothingAfterStream && matched == original.size();
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) systemFailure("cannot write " + path);
        done += static_cast<size_t>(n);
    }
}

void syncDirectoryOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());  // durability only; not every file system allows it
}

// Writes the archive under a temporary name, flushes it to disk and renames
// it into place, so that a crash never leaves a partial archive behind.
void writeArchive(const std::string& archivePath, const std::string& bytes) {
    std::string tempPath = archivePath + ".partial-XXXXXX";
    FileDescriptor fd(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (fd.get() < 0) systemFailure("cannot create a temporary file beside " + archivePath);
    try {
        writeAll(fd.get(), bytes, tempPath);
        if (::fsync(fd.get()) != 0) systemFailure("cannot flush " + tempPath);
        if (fd.close() != 0) systemFailure("cannot close " + tempPath);
        if (::rename(tempPath.c_str(), archivePath.c_str()) != 0) systemFailure("cannot rename to " + archivePath);
    } catch (...) {
        ::unlink(tempPath.c_str());
        throw;
    }
    syncDirectoryOf(archivePath);
}

std::string readWhole(const std::string& path) {
    auto bytes = qel::readFileBytes(path);
    if (!bytes) throw std::runtime_error("cannot read " + path);
    return std::move(*bytes);
}

void compressOne(const std::string& database) {
    const std::string archive = database + ".bz2";
    if (!std::filesystem::exists(database)) return;
    if (std::filesystem::exists(archive)) {
        consoleLine("Error: " + qel::showText(archive) + " already exists.");
        return;
    }
    // Checked again at removal; this spares the work and an archive that
    // would block every later run on this file.
    if (pageloadFileHeld(database))
        throw std::runtime_error("Cannot remove " + database + ": the page-load database is still open in this run");
    consoleLine("compressing " + database);
    writeArchive(archive, compressSlowly(readWhole(database)));
    consoleLine("compressed " + database);
    if (!archiveMatches(archive, readWhole(database))) {
        consoleLine("Error: compressed file is different from the original.");
        return;
    }
    consoleLine("compression ok, removing file " + database);
    removePageloadFileUnlessHeld(database);
}

}  // namespace

void compressAscensionLogs(const std::string& characterName, int64_t currentAscension) {
    const std::string& name = qel::checkedFileNamePart(characterName, "character name");
    for (int64_t n = 1; n < currentAscension; ++n)
        compressOne(qel::filePathFor("sqlite3 log", name + "-" + std::to_string(n) + ".ascension-log.sqlite3"));
}

}  // namespace brimvane
