// Piecewise bzip2 compression and decompression over files.
#include "reports/bzip_stream.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace brimvane {

namespace {

// compressStream reads pieces of this size and writes the smaller ones. decompressStream swaps the
// two, since its input is the compact side.
constexpr size_t kInputPiece = 1024 * 1024;
constexpr size_t kOutputPiece = 64 * 1024;
constexpr int kBlockSize100k = 9;  // the library's customary default
constexpr int kWorkFactor = 0;     // 0 asks the library for its default (30)

[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

[[noreturn]] void bzipFailure(const std::string& what, int code) {
    throw std::runtime_error("bzip2 " + what + " failed with code " + std::to_string(code));
}

// Ties the library's stream to a scope, so its memory is released on return and when a read, write
// or callback throws. If set-up fails, the constructor throws and the destructor does not run.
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
    // Zeroed fields matter: null allocator pointers select the library's own allocator, and
    // avail_in of 0 makes the first loop turn read input.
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

}  // namespace

InputFile::InputFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path_(path) {
    if (fd_ < 0) systemFailure("cannot read " + path);
}

// A failed open throws from the constructor, so the descriptor here is a valid one.
InputFile::~InputFile() { ::close(fd_); }

size_t InputFile::read(char* into, size_t size) {
    while (true) {
        ssize_t n = ::read(fd_, into, size);
        if (n >= 0) return static_cast<size_t>(n);
        // A read interrupted by a signal is tried again. Other errors throw, and 0 means the end
        // of the file.
        if (errno != EINTR) systemFailure("cannot read " + path_);
    }
}

size_t InputFile::readFully(char* into, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t n = read(into + done, size - done);
        // A single read may return less than asked, so the loop goes on until the buffer is full
        // or the file ends. A result below size therefore means the end was reached.
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Takes over the descriptor, which the destructor closes unless close was called first.
OutputFile::OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    if (fd_ < 0) systemFailure("cannot create " + path_);
}

OutputFile::OutputFile(const std::string& path)
    : OutputFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), path) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) systemFailure("cannot write " + path_);
        // The system may accept only part of the bytes, so the rest is offered again. If 1000 are
        // given and 600 taken, the next turn writes the last 400.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void OutputFile::sync() {
    if (::fsync(fd_) != 0) systemFailure("cannot flush " + path_);
}

void OutputFile::close() {
    // The member becomes -1 before the result is known, so the destructor does not close the same
    // number again, even when this throws.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) systemFailure("cannot close " + path_);
}

void compressStream(InputFile& input, OutputFile& output, const std::function<void()>& beforeWrite) {
    Compressor compressor;
    bz_stream& s = compressor.stream();
    std::string in(kInputPiece, '\0'), out(kOutputPiece, '\0');
    bool inputEnded = false;
    s.next_out = out.data();
    s.avail_out = static_cast<unsigned>(out.size());
    while (true) {
        // Input is refilled only once the library has used all of it, because next_in points into
        // the buffer. After the end of the file nothing more is read.
        if (s.avail_in == 0 && !inputEnded) {
            size_t got = input.read(in.data(), in.size());
            inputEnded = got == 0;
            s.next_in = in.data();
            s.avail_in = static_cast<unsigned>(got);
        }
        // BZ_FINISH is repeated until BZ_STREAM_END, since the remaining output may need several
        // buffers. An empty input goes straight to this stage and still yields a complete stream.
        int rc = BZ2_bzCompress(&s, inputEnded ? BZ_FINISH : BZ_RUN);
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) bzipFailure("compression", rc);
        bool ended = rc == BZ_STREAM_END;
        // Output is written when the buffer is full, or at the end if it holds anything. With
        // 65436 of 65536 bytes still free at the end, the last write is 100 bytes.
        if (s.avail_out == 0 || (ended && s.avail_out < out.size())) {
            // Runs before each write, and an exception from it leaves before that piece is
            // written.
            beforeWrite();
            output.write(std::string_view(out.data(), out.size() - s.avail_out));
            s.next_out = out.data();
            s.avail_out = static_cast<unsigned>(out.size());
        }
        if (ended) return;
    }
}

DecompressOutcome decompressStream(InputFile& archive, const std::function<bool(std::string_view)>& sink,
                                   const std::function<void()>& beforeRead) {
    Decompressor decompressor;
    bz_stream& s = decompressor.stream();
    std::string in(kOutputPiece, '\0'), out(kInputPiece, '\0');
    while (true) {
        if (s.avail_in == 0) {
            beforeRead();
            size_t got = archive.read(in.data(), in.size());
            if (got == 0) return DecompressOutcome::Damaged;  // the stream ends early
            s.next_in = in.data();
            s.avail_in = static_cast<unsigned>(got);
        }
        // The whole output buffer is offered again each turn, as the sink has already been given
        // the previous piece.
        s.next_out = out.data();
        s.avail_out = static_cast<unsigned>(out.size());
        int rc = BZ2_bzDecompress(&s);
        if (rc != BZ_OK && rc != BZ_STREAM_END) return DecompressOutcome::Damaged;
        // Pieces reach the sink before the end of the stream has been checked, so Damaged can
        // still follow pieces it accepted. It may also be given an empty piece.
        if (!sink(std::string_view(out.data(), out.size() - s.avail_out))) return DecompressOutcome::Refused;
        if (rc == BZ_STREAM_END) {
            char extra;
            // Bytes left in the buffer, or one more byte in the file, make the archive Damaged. A
            // second bzip2 stream appended to the first counts as such.
            bool nothingAfter = s.avail_in == 0 && archive.read(&extra, 1) == 0;
            return nothingAfter ? DecompressOutcome::Complete : DecompressOutcome::Damaged;
        }
    }
}

}  // namespace brimvane
