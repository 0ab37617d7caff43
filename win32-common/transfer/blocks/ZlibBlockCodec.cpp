#include "transfer/blocks/ZlibBlockCodec.h"

#include "platform/core/FileDescriptor.h"
#include "transfer/blocks/CancellableZlibEngine.h"
#include "transfer/blocks/ZlibEngine.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

namespace {

struct CompressorRelease {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
struct DecompressorRelease {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};

// A block's bytes in memory, mapped for the run alone and given back when it ends. The pages are
// asked for large: a block's memory then comes in a few faults instead of thousands, each of which
// costs more than inflating its page. Not cleared beforehand: every byte used is written first.
class Bytes {
public:
    // False when the memory cannot be had.
    bool Allocate(size_t capacity) {
        const size_t length = capacity == 0 ? 1 : capacity;
        void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return false;
        ::madvise(mapped, length, MADV_HUGEPAGE);
        m_data = std::unique_ptr<unsigned char, Unmap>(static_cast<unsigned char*>(mapped), Unmap{length});
        return true;
    }
    unsigned char* Data() const { return m_data.get(); }

    size_t size = 0;

private:
    struct Unmap {
        size_t length;
        void operator()(unsigned char* data) const { ::munmap(data, length); }
    };
    std::unique_ptr<unsigned char, Unmap> m_data;
};

enum class Read { Whole, InSteps, Failed };

// Reads the whole file when it is a regular file of no more than `limit` bytes; a larger file, one
// that grows while it is read, or one whose bytes do not fit in memory is for the engine's steps.
Read ReadWhole(int fd, uint64_t limit, Bytes& bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return Read::Failed;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || size > limit)
        return Read::InSteps;
    // One byte more than the file holds shows a file that grew.
    if (!bytes.Allocate(size + 1))
        return Read::InSteps;
    const int64_t got = platform::ReadUpTo(fd, bytes.Data(), size + 1);
    if (got < 0)
        return Read::Failed;
    if (static_cast<uint64_t>(got) > size)
        return Read::InSteps;
    bytes.size = static_cast<size_t>(got);
    return Read::Whole;
}

// One zlib stream of the input; false when the compressor or its output cannot be had.
bool DeflateWhole(const Bytes& input, Bytes& output) {
    const std::unique_ptr<libdeflate_compressor, CompressorRelease> compressor(
        libdeflate_alloc_compressor(ZlibBlockCodec::kCompressionLevel));
    if (!compressor)
        return false;
    // The bound holds the stream of any input, so the compression cannot run out of room.
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), input.size);
    if (!output.Allocate(bound))
        return false;
    output.size = libdeflate_zlib_compress(compressor.get(), input.Data(), input.size, output.Data(), bound);
    return output.size != 0;
}

// The input inflated; false when it does not inflate whole within `limit` bytes (or the memory
// cannot be had), for the engine to read in steps and judge.
bool InflateWhole(const Bytes& input, uint64_t limit, Bytes& output) {
    const std::unique_ptr<libdeflate_decompressor, DecompressorRelease> decompressor(
        libdeflate_alloc_decompressor());
    // Only the pages the inflated bytes reach are ever touched.
    if (!decompressor || !output.Allocate(static_cast<size_t>(limit)))
        return false;
    size_t consumed = 0;
    size_t produced = 0;
    // Bytes after the stream's end are left unread, as zlib's inflate leaves them.
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(decompressor.get(), input.Data(), input.size, output.Data(),
                                      static_cast<size_t>(limit), &consumed, &produced);
    if (result != LIBDEFLATE_SUCCESS)
        return false;
    output.size = produced;
    return true;
}

// Writes the bytes into `path`, made for its owner alone and never through a link; false when
// they did not all reach it.
bool WriteWhole(const std::string& path, const Bytes& bytes) {
    platform::FileDescriptor out(platform::OpenPrivateFile(path, O_TRUNC));
    if (!out.Valid())
        return false;
    if (!platform::WriteAll(out.Get(), bytes.Data(), bytes.size))
        return false;
    return out.Close();
}

// Removes what a failed run wrote; only ever a regular file (never a device such as /dev/null).
void RemoveOutput(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        std::remove(path.c_str());
}

} // namespace

ZlibBlockCodec::ZlibBlockCodec(Cancelled cancelled, uint64_t wholeLimit)
    : m_cancelled(std::move(cancelled)), m_wholeLimit(wholeLimit) {}

int ZlibBlockCodec::Compress(const std::string& source, const std::string& destination) {
    return Run(Direction::Deflate, source, destination);
}

int ZlibBlockCodec::Decompress(const std::string& source, const std::string& destination) {
    return Run(Direction::Inflate, source, destination);
}

int ZlibBlockCodec::Run(Direction direction, const std::string& source, const std::string& destination) {
    m_whole = false;
    auto aborted = [&] {
        RemoveOutput(destination);
        return ZlibEngine::kAborted;
    };
    auto failed = [&] {
        RemoveOutput(destination);
        return Z_ERRNO;
    };
    if (IsCancelled())
        return aborted();

    Bytes input;
    {
        platform::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.Valid())
            return failed();
        switch (ReadWhole(in.Get(), m_wholeLimit, input)) {
        case Read::Failed:
            return failed();
        case Read::InSteps:
            in.Close();
            return RunInSteps(direction, source, destination);
        case Read::Whole:
            break;
        }
    }
    if (IsCancelled())
        return aborted();

    Bytes output;
    const bool made = direction == Direction::Deflate ? DeflateWhole(input, output)
                                                      : InflateWhole(input, m_wholeLimit, output);
    input = Bytes();
    if (!made)
        return RunInSteps(direction, source, destination);
    if (IsCancelled())
        return aborted();
    if (!WriteWhole(destination, output))
        return failed();
    m_whole = true;
    return Z_OK;
}

int ZlibBlockCodec::RunInSteps(Direction direction, const std::string& source,
                               const std::string& destination) {
    CancellableZlibEngine engine(m_cancelled);
    return direction == Direction::Deflate ? engine.Compress(source, destination)
                                           : engine.Decompress(source, destination);
}
