// bzip2 streams over files, piece by piece: compressing one file into
// another and decompressing a file into a sink, so that memory stays the same
// whatever the file's size. Owned handles (files, bzip2 streams) are released
// on every road. Used by one thread at a time. File failures are
// std::system_error; a failure of the bzip2 library is std::runtime_error.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brimvane {

// A file opened for reading, read in pieces.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // Reads up to `size` bytes; 0 only at the end of the file.
    size_t read(char* into, size_t size);
    // Reads exactly `size` bytes unless the file ends first; gives the count.
    size_t readFully(char* into, size_t size);

private:
    int fd_;
    std::string path_;
};

// A file opened for writing (an existing descriptor is adopted and closed).
class OutputFile {
public:
    OutputFile(int fd, std::string path);
    // Creates or truncates the file.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void write(std::string_view bytes);
    void sync();
    void close();

private:
    int fd_;
    std::string path_;
};

// Compresses the whole of `input` into `output` with the library's default
// block size and work factor. `beforeWrite` runs before each piece of
// compressed output is written.
void compressStream(InputFile& input, OutputFile& output, const std::function<void()>& beforeWrite);

enum class DecompressOutcome { Complete, Refused, Damaged };

// Decompresses the one bzip2 stream of `archive`, handing each decompressed
// piece to `sink`, which may refuse it (false) to stop. `beforeRead` runs
// before each piece of the archive is read. Damaged: not bzip2, corrupt,
// ended early, or followed by further bytes.
DecompressOutcome decompressStream(InputFile& archive, const std::function<bool(std::string_view)>& sink,
                                   const std::function<void()>& beforeRead);

}  // namespace brimvane
