/*
 * Pushes a source file through one zlib stream into a destination file, one bounded buffer at a
 * time. Compress and Decompress both go through Run, which resets the stream fields, opens the
 * files, alternates FillInputBuffer, one zlib call and WriteOutputBuffer until the input runs out,
 * then asks zlib to finish. LastResult carries the verdict between these steps: the two buffer
 * methods overwrite it with Z_ERRNO on a file error, so it has to be tested after the write, not
 * before.
 */
#include "transfer/blocks/ZlibEngine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/FileDescriptor.h"
#include "platform/win/Window.h"

namespace {

// Gives 0 for a pipe, a device or a failed fstat; GetPercent answers 100 for that length instead
// of dividing by it.
uint64_t FileLength(std::FILE* file) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

// Removes what a failed run wrote; only ever a regular file (never a device such as /dev/null).
void RemoveFailedOutput(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        std::remove(path.c_str());
    }
}

} // namespace

ZlibEngine::ZlibEngine() {
    // zlib uses its own allocator when these are null.
    z_stream& stream = *this;
    // Clears the z_stream base alone: a memset over the whole object would also wipe the vtable
    // pointer and the vectors.
    std::memset(&stream, 0, sizeof(z_stream));
    zalloc = Z_NULL;
    zfree = Z_NULL;
    opaque = Z_NULL;
}

ZlibEngine::~ZlibEngine() {
    CloseFiles();
}

void ZlibEngine::OnProgress(int) {}

void ZlibEngine::OnStatus(const std::string&) {}

std::string ZlibEngine::DescribeDamagedBlock(int result) {
    if (result == 0 || result == kAborted || result == Z_ERRNO)
        return std::string();
    return "the compressed block does not inflate (zlib <" + std::to_string(result) + ">)";
}

int ZlibEngine::Compress(const std::string& source, const std::string& destination) {
    return Run(Direction::Deflate, source, destination);
}

int ZlibEngine::Decompress(const std::string& source, const std::string& destination) {
    return Run(Direction::Inflate, source, destination);
}

int ZlibEngine::Run(Direction direction, const std::string& source, const std::string& destination) {
    const bool deflating = direction == Direction::Deflate;
    const size_t stepSize = deflating ? kStepSize : kInflateStepSize;
    InputBuffer.resize(stepSize);
    OutputBuffer.resize(stepSize);
    LastResult = Z_OK;
    ReadFailed = false;
    // With nothing waiting, the first FillInputBuffer reads the file; inflateInit also needs the
    // input fields set before it runs.
    avail_in = 0;
    next_in = InputBuffer.data();
    next_out = OutputBuffer.data();
    avail_out = static_cast<uInt>(OutputBuffer.size());
    AbortFlag = 0;
    InputLength = 0;

    CloseFiles();
    InputFile = std::fopen(source.c_str(), "rbe"); // close-on-exec
    if (InputFile == nullptr) {
        // The destination is not open yet, so this removes an older file of that name, which could
        // pass for this run's result.
        RemoveFailedOutput(destination);
        OnStatus("Zlib Error");
        return Z_ERRNO;
    }
    // The output holds study data: its owner's alone, never written through a link.
    const int output = platform::OpenPrivateFile(destination, O_TRUNC);
    OutputFile = output >= 0 ? ::fdopen(output, "wb") : nullptr;
    if (OutputFile == nullptr) {
        // Without a FILE the descriptor still belongs to this method; after a successful fdopen,
        // fclose closes it.
        if (output >= 0)
            ::close(output);
        CloseFiles();
        OnStatus("Zlib Error");
        return Z_ERRNO;
    }
    InputLength = FileLength(InputFile);

    LastResult = deflating ? deflateInit(this, kCompressionLevel) : inflateInit(this);
    if (LastResult != Z_OK) {
        CloseFiles();
        RemoveFailedOutput(destination);
        OnStatus("Zlib Error");
        return LastResult;
    }
    auto step = [&](int flush) { return deflating ? deflate(this, flush) : inflate(this, flush); };

    bool ended = false; // the compressed stream is complete
    // When inflate fills the output before using up its input, FillInputBuffer reads nothing new
    // and returns the remainder, so the next pass goes on with it. An empty source skips the loop
    // and goes straight to the finish.
    while (AbortFlag == 0 && FillInputBuffer() != 0) {
        LastResult = step(Z_NO_FLUSH);
        WriteOutputBuffer();
        // Z_STREAM_END leaves here too, so bytes behind the end of an inflated stream are ignored.
        if (LastResult != Z_OK) {
            break;
        }
        OnProgress(GetPercent());
        if (AbortFlag != 0) {
            break;
        }
    }
    if (ReadFailed) {
        LastResult = Z_ERRNO;
    }
    if (LastResult == Z_STREAM_END) {
        ended = true;
    }
    if (AbortFlag == 0 && (LastResult == Z_OK || LastResult == Z_STREAM_END)) {
        for (;;) {
            LastResult = step(Z_FINISH);
            // Counted before WriteOutputBuffer resets avail_out. A full 1 MiB output gives 1048576
            // and the loop goes on; a truncated block ends up giving 0, and its Z_BUF_ERROR
            // stands.
            const uInt produced = static_cast<uInt>(OutputBuffer.size()) - avail_out;
            // inflate answers Z_BUF_ERROR to a finish that could not complete in the space it had;
            // that is only an error when it could not make any progress at all.
            if (!deflating && LastResult == Z_BUF_ERROR && produced != 0) {
                LastResult = Z_OK;
            }
            const int written = WriteOutputBuffer();
            // A short write has already replaced Z_STREAM_END with Z_ERRNO, so a stream whose tail
            // missed the file does not count as ended.
            if (LastResult == Z_STREAM_END) {
                ended = true;
            }
            if (LastResult != Z_OK || written == 0) {
                break;
            }
        }
    }
    if (LastResult == Z_OK && !ended) {
        // The loop stopped without the stream's end (a short write was already recorded): the
        // compressed input is incomplete.
        LastResult = Z_BUF_ERROR;
    }
    OnProgress(GetPercent());
    if (deflating) {
        deflateEnd(this);
    } else {
        inflateEnd(this);
    }

    bool failed = false;
    // Tested before LastResult, so a flag raised as late as the last OnProgress still turns a
    // finished stream into an abort.
    if (AbortFlag != 0) {
        OnStatus("User Abort");
        failed = true;
    } else if (LastResult != Z_OK && LastResult != Z_STREAM_END) {
        OnStatus("Zlib Error");
        failed = true;
    } else {
        LastResult = Z_OK;
    }
    if (OutputFile != nullptr) {
        const bool closeFailed = std::fflush(OutputFile) != 0 || std::fclose(OutputFile) != 0;
        OutputFile = nullptr;
        if (closeFailed && !failed) {
            LastResult = Z_ERRNO;
            OnStatus("Zlib Error");
            failed = true;
        } else if (!failed) {
            // Reported only after the flush and close, since fwrite may have left bytes in the
            // FILE's buffer.
            OnStatus("Success");
        }
    }
    CloseFiles();
    if (failed) {
        // Never leave a partial output that a later step could take for a finished one.
        RemoveFailedOutput(destination);
        return AbortFlag != 0 ? kAborted : LastResult;
    }
    return Z_OK;
}

int ZlibEngine::FillInputBuffer() {
    DispatchWaitingMessages();
    // Reading while input still waits would overwrite bytes zlib has not consumed.
    if (avail_in == 0 && !ReadFailed) {
        next_in = InputBuffer.data();
        const size_t got = std::fread(InputBuffer.data(), 1, InputBuffer.size(), InputFile);
        if (got == 0 && std::ferror(InputFile)) {
            ReadFailed = true;
            LastResult = Z_ERRNO;
        }
        avail_in = static_cast<uInt>(got);
    }
    return static_cast<int>(avail_in);
}

int ZlibEngine::WriteOutputBuffer() {
    DispatchWaitingMessages();
    // With a 4096-byte buffer and avail_out at 1000, 3096 bytes are written.
    const uInt count = static_cast<uInt>(OutputBuffer.size()) - avail_out;
    if (count == 0) {
        return 0;
    }
    if (std::fwrite(OutputBuffer.data(), 1, count, OutputFile) != count) {
        LastResult = Z_ERRNO;
        return 0;
    }
    next_out = OutputBuffer.data();
    avail_out = static_cast<uInt>(OutputBuffer.size());
    return static_cast<int>(count);
}

int ZlibEngine::GetPercent() const {
    if (InputLength == 0) {
        return 100;
    }
    const uint64_t consumed = total_in;
    // Up to this length 3000 of 4000 bytes gives 300000 / 4000 = 75; above it the length is
    // divided first, so 5000000 of 25000000 gives 5000000 / 250000 = 20.
    if (InputLength <= 10000000) {
        return static_cast<int>(consumed * 100 / InputLength);
    }
    return static_cast<int>(consumed / (InputLength / 100));
}

// Nulling the pointers lets Run and the destructor call this repeatedly. The fclose results are
// dropped, so Run closes a finished output itself.
void ZlibEngine::CloseFiles() {
    if (InputFile != nullptr) {
        std::fclose(InputFile);
        InputFile = nullptr;
    }
    if (OutputFile != nullptr) {
        std::fclose(OutputFile);
        OutputFile = nullptr;
    }
}

// Handlers run on this thread in the middle of a run; one that sets AbortFlag is noticed at Run's
// next test of it.
void ZlibEngine::DispatchWaitingMessages() {
    platform::MSG message{};
    while (platform::PeekMessage(message, true)) {
        platform::DispatchMessage(message);
    }
}
