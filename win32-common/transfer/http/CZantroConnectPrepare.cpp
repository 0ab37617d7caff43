// Upload file preparation: open the block file (waiting while it is locked), take its length and
// MD5, and compress it with bzip2 or zlib into a scratch file unless a quick sample shows that the
// data hardly compresses.
#include "transfer/http/CZantroConnect.h"

#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/Win32Error.h"
#include "transfer/blocks/Bzip2Compressor.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/blocks/ZlibBlockCodec.h"
#include "transfer/blocks/ZlibEngine.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr int kOpenAttempts = 10;
constexpr int kOpenRetryMs = 5000;
// Files of up to 1,000,000 bytes are compressed without sampling. The bound also keeps the last
// sample offset, size - 16384, well above zero.
constexpr int64_t kWeakTestThreshold = 1000000;
constexpr int kSampleSize = 4096;
// Larger than the sample, because incompressible data grows a little when packed. A sample that
// does not fit even here counts as 100 percent.
constexpr int kSampleBufferSize = 5096;
// A percentage of the original size, so higher is worse. A 4096-byte sample packed to 3892 bytes
// gives 95.02 and lies above the limit, while 3891 bytes gives 94.995 and does not.
constexpr double kWeakAverage = 95.0;
constexpr size_t kBzip2Piece = 65536;
// The weak-data samples are compressed at the largest block size, as the blocks are by default.
constexpr int kSampleBlockSize = 9;

// Reads up to `count` bytes at the handle's position; the bytes read, -1 on error.
int64_t ReadSome(FileHandle::Handle handle, void* buffer, size_t count) {
    uint32_t got = 0;
    // A successful read of nothing gives 0, which callers must tell apart from the -1 of a failed
    // read. Both sample tests and the bzip2 loop treat either as no data.
    if (!FileHandle::ReadFile(handle, buffer, static_cast<uint32_t>(count), &got))
        return -1;
    return got;
}

FileHandle::Handle OpenForReading(CLog* logger, const std::string& path, const std::string& where) {
    return FileHandle::CreateFile(logger, false, path, FileHandle::kGenericRead, FileHandle::kShareRead,
                                  nullptr, FileHandle::kOpenExisting, FileHandle::kAttributeNormal,
                                  FileHandle::kInvalidHandle, where);
}

// The weak-data test: three samples compressed in memory; true when their average stays above 95 %.
bool IsWeak(CZantroConnect& c, FileHandle::Handle handle, int64_t size, bool zlib) {
    // Start, middle and near the end, so that a compressible header alone does not decide. For
    // 2,000,000 bytes the samples begin at 0, 1,000,000 and 1,983,616.
    const int64_t offsets[] = {0, static_cast<int64_t>(static_cast<double>(size) * 0.5), size - 16384};
    float total = 0.0f;
    for (int64_t offset : offsets) {
        ::lseek(handle, offset < 0 ? 0 : offset, SEEK_SET);
        // The test methods read at the current file position, so the seek must come before each of
        // them. They leave the position moved, and a caller that goes on reading through this
        // handle has to rewind it.
        total += zlib ? c.TestCompressionZLIB(handle) : c.TestCompressionBZIP2(handle);
    }
    // The divisor is the number of offsets above and must change with it. Samples of 98, 97 and 93
    // average 96 and mean weak data; 100, 100 and 80 average 93.3, and the file is compressed.
    c.AverageCompression = total / 3.0f;
    if (zlib)
        LogTo(c.Logger, kLogInfo,
              StringFormat("%s - Average Compression: %0.0f", "CZantroConnect::CompressFileZLIB",
                           c.AverageCompression));
    else
        LogTo(c.Logger, kLogInfo, StringFormat("Average Compression: %0.0f", c.AverageCompression));
    return c.AverageCompression > kWeakAverage;
}

} // namespace

// Prepares a file ahead of its transfer and leaves the handle in PrepareResult, where TransferFile
// picks it up instead of preparing again. True says that no exception was thrown, not that a file
// is open: PrepareResult can still be kInvalidHandle, in which case the passes of the transfer
// prepare the file again.
bool CZantroConnect::CompressFile(const std::string& source) {
    const char* where = "CZantroConnect::CompressFile";
    try {
        LogTo(Logger, kLogInfo, StringFormat("%s - CompressFile file <%s>", where, source.c_str()));
        RemainingErrorCount = ErrorLimit;
        // A handle from an earlier preparation that no transfer took over is closed here, or its
        // descriptor would leak. Negative values stand for no open file.
        if (PrepareResult >= 0)
            FileHandle::CloseHandle(PrepareResult, Logger, where, false, source);
        PrepareResult = PrepareSourceFile(source);
        MD5ExceptionCount = 0;
        RetryCount = 0;
        return true;
    } catch (const std::exception& e) {
        LogTo(Logger, kLogInfo, StringFormat("%s - exception <%s>", where, e.what()));
    } catch (...) {
        LogTo(Logger, kLogInfo, StringFormat("%s - ERROR: Transfer ended with an unknown exception", where));
    }
    return false;
}

// Returns an open handle on whatever is to be sent, the scratch copy or the source itself, and the
// caller must close it. On the way it fills the lengths, checksums and CompressionResult from
// which AddCommonHeadersToHeaderMap describes the block, so these fields and the handle belong
// together.
FileHandle::Handle CZantroConnect::PrepareSourceFile(const std::string& source) {
    const std::string where = "CZantroConnect::PrepareSourceFile";
    CheckForCancelEvent();
    if (!IsRunning)
        return FileHandle::kInvalidHandle;

    FileHandle::Handle handle = FileHandle::kInvalidHandle;
    // The wait follows the last failed attempt too, so a file that stays locked holds the caller
    // for about 50 seconds (10 times 5) unless a cancel cuts it short.
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        handle = OpenForReading(Logger, source, where);
        if (handle != FileHandle::kInvalidHandle)
            break;
        LogTo(Logger, kLogWarn,
              StringFormat(
                  "%s - ERROR: Failed to read input file <%s> - waiting and trying again in 5 seconds...",
                  where.c_str(), source.c_str()));
        bool cancelled = platform::GetClock().SleepUnless(std::chrono::milliseconds(kOpenRetryMs),
                                                          [this] { return CheckForCancelEvent(); });
        if (cancelled || attempt == kOpenAttempts)
            return FileHandle::kInvalidHandle;
    }

    // Both lengths start out equal. ContentLength changes further down only if the compressed copy
    // is chosen, so a source sent as it is needs no correction.
    OriginalLength = ContentLength = FileHandle::GetFileSize64(handle);
    LogTo(Logger, kLogInfo,
          StringFormat("%s - Input file <%s><%lld> bytes is ready", where.c_str(), source.c_str(),
                       static_cast<long long>(OriginalLength)));
    // The two windows use opposite values: StatusWindow gets 1 at the start and 0 at the end,
    // StatusWindow2 gets 0 and then 1.
    LoggedSendMessage(Logger, where, StatusWindow, MSG_TRANSFER_PREP, static_cast<WPARAM>(JobIndex), 1);
    LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_PREP, static_cast<WPARAM>(JobIndex), 0);

    StopWatch md5Watch;
    md5Watch.Start();
    // A checksum already taken while the file was written saves a full read. If neither way yields
    // one the field stays empty, and SendPass refuses to send a block whose MD5 is not 32
    // characters long.
    OriginalMD5 = TakeWrittenMD5();
    if (OriginalMD5.empty())
        OriginalMD5 = ComputeFileMD5(source).value_or("");
    LogTo(Logger, kLogInfo,
          StringFormat("%s - %s => File MD5: %s - took <%lld> ms", where.c_str(), source.c_str(),
                       OriginalMD5.c_str(), static_cast<long long>(md5Watch.GetElapsedMilliseconds())));

    // The results of the previous file must go before this one is judged. Without compression
    // CompressionResult stays 0, which together with flag 0 is announced as NONE.
    ScratchFile.clear();
    CompressionMD5.clear();
    CompressionResult = 0;
    if (CompressionFlag != 0) {
        LogTo(Logger, kLogDebug,
              StringFormat("%s - Compressing data...(Mode: <%d>)...", where.c_str(), CompressionFlag));
        StopWatch watch;
        watch.Start();
        // The tick count makes the name unique; a clash with an existing file moves it on.
        int64_t tick = platform::GetClock().MonotonicMs();
        do {
            ScratchFile = StringFormat("%s/%s-%u-%d-%lld.cmp", ScratchDir.c_str(), TrackingId.c_str(),
                                       ThreadId, JobIndex, static_cast<long long>(tick++));
        } while (::access(ScratchFile.c_str(), F_OK) == 0);

        // The numbers match the Compression-State header: 1 is announced as BZ2 and 2 as ZLIB when
        // the result is 0.
        if (CompressionFlag == 1) {
            CompressionResult = CompressFileBZIP2(handle, source, ScratchFile);
        } else if (CompressionFlag == 2) {
            CompressionResult = CompressFileZLIB(handle, source, ScratchFile);
        } else {
            // No compressor has this number: the preparation fails so that the upload ends.
            LogTo(Logger, kLogError,
                  StringFormat("%s - ERROR: Unknown compression mode <%d>", where.c_str(), CompressionFlag));
            // No compressor has run in this branch, so the source handle is still open and has to
            // be closed here.
            FileHandle::CloseHandle(handle, Logger, where, false, source);
            ScratchFile.clear();
            CompressionResult = 3;
            // SendPass throws LastError when it is given no handle, so this code becomes the
            // reported cause.
            LastError = platform::kErrorInvalidParameter;
            return FileHandle::kInvalidHandle;
        }
        handle = FileHandle::kInvalidHandle; // the compressors close the source

        // A cancel is kept apart from a failure: a failure falls back to the plain source, while a
        // cancel must leave nothing to send.
        if (CompressionResult == kCompressionCancelled) {
            ::unlink(ScratchFile.c_str());
            ScratchFile.clear();
            return FileHandle::kInvalidHandle;
        }
        if (CompressionResult == 1) {
            LogTo(Logger, kLogInfo, StringFormat("%s - Weak compression, skipping", where.c_str()));
            ::unlink(ScratchFile.c_str());
            // The compressor has closed the source, so it is opened afresh, which also puts the
            // position at the start. ContentLength still equals OriginalLength, as the plain file
            // needs.
            handle = OpenForReading(Logger, source, where);
        } else if (CompressionResult != 0) {
            LogTo(Logger, kLogWarn,
                  StringFormat("%s - ERROR: Other error during compression => Result: <%d>", where.c_str(),
                               CompressionResult));
            ::unlink(ScratchFile.c_str());
            // A failed compression does not stop the upload. The source goes out uncompressed, and
            // the headers report the result, for example OTH3 for result 3.
            handle = OpenForReading(Logger, source, where);
        } else {
            StopWatch compressedWatch;
            compressedWatch.Start();
            // Taken from the finished scratch file, after the compressor has closed it, and sent
            // as Compression-MD5 beside the MD5 of the original.
            CompressionMD5 = ComputeFileMD5(ScratchFile).value_or("");
            LogTo(Logger, kLogDebug,
                  StringFormat("%s - Compressed MD5: <%s> - took <%lld> ms", where.c_str(),
                               CompressionMD5.c_str(),
                               static_cast<long long>(compressedWatch.GetElapsedMilliseconds())));
            handle = OpenForReading(Logger, ScratchFile, where);
            if (handle == FileHandle::kInvalidHandle) {
                LogTo(Logger, kLogWarn,
                      StringFormat("%s - ERROR: Failed to read compressed file <%s>", where.c_str(),
                                   ScratchFile.c_str()));
                // This value, unlike kInvalidHandle, makes TransferFile run the whole preparation
                // again when it finds it in PrepareResult.
                return kPreparedNone;
            }
            // From here on ContentLength is the size of the scratch file, which the send loop
            // counts down, while OriginalLength keeps the source size for headers and progress.
            ContentLength = FileHandle::GetFileSize64(handle);
            // An empty source counts as 100 percent, which avoids a division by zero. From
            // 4,000,000 to 1,000,000 bytes gives 25.
            double percent = OriginalLength > 0 ? static_cast<double>(ContentLength) /
                                                      static_cast<double>(OriginalLength) * 100.0
                                                : 100.0;
            LogTo(Logger, kLogInfo,
                  StringFormat(
                      "%s - Compression Time: <%lld> -- Compressed File from <%lld> bytes to <%lld> bytes "
                      "(%0.0f percent original size)",
                      where.c_str(), static_cast<long long>(watch.GetElapsedMilliseconds()),
                      static_cast<long long>(OriginalLength), static_cast<long long>(ContentLength),
                      percent));
        }
    }
    LoggedSendMessage(Logger, where, StatusWindow, MSG_TRANSFER_PREP, static_cast<WPARAM>(JobIndex), 0);
    LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_PREP, static_cast<WPARAM>(JobIndex), 1);
    return handle;
}

// Hands out the checksum at most once and empties the member. An empty string means there was none
// to take, and PrepareSourceFile then computes it from the file.
std::string CZantroConnect::TakeWrittenMD5() {
    // Calling get() on a future without shared state is undefined, so validity is tested first.
    if (!WrittenMD5.valid())
        return std::string();
    // A later preparation (after the server reported a mismatch) reads the file itself.
    const std::shared_future<std::string> md5 = std::move(WrittenMD5);
    WrittenMD5 = {};
    // Blocks until the checksum is ready, and rethrows an exception that was stored in place of a
    // value.
    return md5.get();
}

// Gives the packed size of one sample as a percentage of its raw size. A read or compression
// failure yields 100, which pushes the average towards sending the file uncompressed.
float CZantroConnect::TestCompressionZLIB(FileHandle::Handle handle) {
    std::vector<unsigned char> sample(kSampleSize);
    int64_t got = ReadSome(handle, sample.data(), sample.size());
    if (got <= 0)
        return 100.0f;
    std::vector<unsigned char> packed(kSampleBufferSize);
    // In and out value: zlib reads the buffer's capacity from it and stores the packed length in
    // it.
    uLongf packedSize = static_cast<uLongf>(packed.size());
    if (compress(packed.data(), &packedSize, sample.data(), static_cast<uLong>(got)) != Z_OK)
        return 100.0f;
    // Divides by the bytes actually read, not by the sample size, so a short read is rated
    // correctly. 1024 bytes from 4096 give 25, and data that grows gives more than 100.
    return static_cast<float>(static_cast<double>(packedSize) / static_cast<double>(got) * 100.0);
}

float CZantroConnect::TestCompressionBZIP2(FileHandle::Handle handle) {
    std::vector<char> sample(kSampleSize);
    int64_t got = ReadSome(handle, sample.data(), sample.size());
    if (got <= 0)
        return 100.0f;
    // Only the compressed length counts; a sample that grows beyond the buffer the length was once
    // taken in counts as not compressing at all.
    size_t packedSize = 0;
    // The packed bytes are counted and dropped. Returning false once the total passes 5096 stops
    // the compressor, and the sample is then rated 100.
    Bzip2Compressor compressor(kSampleBlockSize, 0, [&packedSize](const char*, size_t size) {
        packedSize += size;
        return packedSize <= static_cast<size_t>(kSampleBufferSize);
    });
    // Finish is essential to the count: a 4096-byte sample is far smaller than a bzip2 block, so
    // its data comes out when the stream is ended.
    if (compressor.Write(sample.data(), static_cast<size_t>(got)) != BZ_OK || compressor.Finish() != BZ_OK)
        return 100.0f;
    return static_cast<float>(static_cast<double>(packedSize) / static_cast<double>(got) * 100.0);
}

// Takes over the handle and closes it on both paths. Returns 0 for success, 1 for weak data, 3 for
// an error, or kCompressionCancelled.
int CZantroConnect::CompressFileZLIB(FileHandle::Handle handle, const std::string& source,
                                     const std::string& destination) {
    StopWatch watch;
    watch.Start();
    int64_t size = FileHandle::GetFileSize64(handle);
    // The size is tested first, so small files cost no sampling. CompressWithoutPreCheck has no
    // effect here; the bzip2 path is the one that honours it.
    if (size > kWeakTestThreshold && IsWeak(*this, handle, size, true)) {
        FileHandle::CloseHandle(handle, Logger, "CZantroConnect::CompressFileZLIB:skip", false, source);
        return 1;
    }
    // The handle served for the size and the samples. The codec is given the path instead, so the
    // sampling position does not matter to it.
    FileHandle::CloseHandle(handle, Logger, "CZantroConnect::CompressFileZLIB:testDone", false, source);
    // The block is compressed whole; a cancel stops it between the reading, the compression and the
    // writing (or between the steps of a block too large to be held whole).
    ZlibBlockCodec codec([this] { return CheckForCancelEvent(); });
    const int result = codec.Compress(source, destination);
    if (result == ZlibEngine::kAborted) {
        LogTo(Logger, kLogInfo,
              StringFormat("%s - cancelled while compressing <%s>", "CZantroConnect::CompressFileZLIB",
                           source.c_str()));
        return kCompressionCancelled;
    }
    return result != 0 ? 3 : 0;
}

// Uses the same result codes as the zlib path, but reads through the handle it was given, piece by
// piece, and removes its partial output on failure or cancel.
int CZantroConnect::CompressFileBZIP2(FileHandle::Handle handle, const std::string& source,
                                      const std::string& destination) {
    const char* where = "CZantroConnect::CompressFileBZIP2";
    StopWatch watch;
    watch.Start();
    // The source handle is closed on every way out.
    struct SourceCloser {
        FileHandle::Handle handle;
        CLog* logger;
        // A reference, so the string must outlive the closer. It refers to the caller's source
        // argument, which does.
        const std::string& name;
        ~SourceCloser() {
            FileHandle::CloseHandle(handle, logger, "CZantroConnect::CompressFileBZIP2", false, name);
        }
    } closeSource{handle, Logger, source};

    int64_t size = FileHandle::GetFileSize64(handle);
    if (size < 0)
        return 3;
    if (size > kWeakTestThreshold && !CompressWithoutPreCheck && IsWeak(*this, handle, size, false))
        return 1;
    ::lseek(handle, 0, SEEK_SET);

    // The compressed copy holds study data: its owner's alone, never written through a link.
    platform::FileDescriptor out(platform::OpenPrivateFile(destination, O_TRUNC));
    if (!out.Valid()) {
        LogTo(Logger, kLogWarn,
              StringFormat("%s - ERROR: cannot create <%s>: %s", where, destination.c_str(),
                           std::strerror(errno)));
        return 3;
    }
    // Common exit for failures once the output exists: it logs, closes, removes the partial copy
    // and gives 3. The cause is built before the call, so closing and unlinking cannot change the
    // errno text in it.
    auto fail = [&](const std::string& cause) {
        LogTo(Logger, kLogWarn,
              StringFormat("%s - ERROR: compressing <%s> failed: %s", where, source.c_str(), cause.c_str()));
        out.Close();
        ::unlink(destination.c_str());
        return 3;
    };
    // Keeps errno from the moment of the failed write, since later calls may overwrite it before
    // the message is built.
    int writeError = 0;
    Bzip2Compressor compressor(CompVar_Blocks, CompVar_WorkFactor, [&](const char* data, size_t length) {
        if (platform::WriteAll(out.Get(), data, length))
            return true;
        writeError = errno;
        return false;
    });
    auto bzip2Failure = [&](int error) {
        // An I/O error with a saved errno came from the write callback, so the message names the
        // output file and the system's reason instead of a bare bzip2 number.
        if (error == BZ_IO_ERROR && writeError != 0)
            return StringFormat("writing <%s>: %s", destination.c_str(), std::strerror(writeError));
        return StringFormat("bzip2 error <%d>%s", error, error == BZ_MEM_ERROR ? " (out of memory)" : "");
    };
    // A constructor returns no value, so a failed set-up shows in the status and is caught before
    // any data is read.
    if (compressor.Status() != BZ_OK)
        return fail(bzip2Failure(compressor.Status()));

    std::vector<char> buffer(kBzip2Piece);
    int64_t done = 0;
    // The size measured at the start is the limit, so bytes appended later are left out. For an
    // empty file the loop is skipped, and Finish still ends the stream.
    while (done < size) {
        // A cancel ends the compression between pieces, its output removed.
        if (CheckForCancelEvent()) {
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - cancelled after <%lld> of <%lld> bytes of <%s>", where,
                               static_cast<long long>(done), static_cast<long long>(size), source.c_str()));
            out.Close();
            ::unlink(destination.c_str());
            return kCompressionCancelled;
        }
        // The last piece is cut to what is left: 150,000 bytes are read as 65,536, 65,536 and
        // 18,928.
        size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBzip2Piece), size - done));
        int64_t got = ReadSome(handle, buffer.data(), piece);
        // Zero bytes before the measured size means that the file has shrunk. That counts as a
        // failure, because the copy would not match the length already recorded.
        if (got <= 0)
            return fail(StringFormat("reading ended after <%lld> of <%lld> bytes",
                                     static_cast<long long>(done), static_cast<long long>(size)));
        if (compressor.Write(buffer.data(), static_cast<size_t>(got)) != BZ_OK)
            return fail(bzip2Failure(compressor.Status()));
        // Advances by what was read, so a short read just leads to another round.
        done += got;
    }
    // Writes out the data still held and the end of the stream; without it the copy could not be
    // unpacked. It has to come before the output is closed.
    if (compressor.Finish() != BZ_OK)
        return fail(bzip2Failure(compressor.Status()));
    // Closing can still report a write error, so success is not returned until it has worked.
    if (!out.Close())
        return fail(StringFormat("writing <%s>: %s", destination.c_str(), std::strerror(errno)));
    return 0;
}

// Variant for callers that have just a path. It tries the open once, without the waiting of
// PrepareSourceFile, and the other overload then owns and closes the handle.
int CZantroConnect::CompressFileBZIP2(const std::string& source, const std::string& destination) {
    FileHandle::Handle handle = OpenForReading(Logger, source, "CZantroConnect::CompressFileBZIP2");
    if (handle == FileHandle::kInvalidHandle)
        return 3;
    return CompressFileBZIP2(handle, source, destination);
}
