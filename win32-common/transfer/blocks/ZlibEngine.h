// Compresses one file into another with deflate in fixed 4096-byte steps, or restores it with inflate
// in 1 MiB steps, keeping the calling thread's window messages flowing between steps. The size of a
// step changes no output byte; inflate takes large steps because a downloaded block is restored while
// the download waits for it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The engine is itself the zlib stream that is handed to zlib.
class ZlibEngine : public z_stream {
public:
    // Result of a run that was stopped through AbortFlag.
    static constexpr int kAborted = -7;
    static constexpr int kStepSize = 4096;
    static constexpr int kInflateStepSize = 1 << 20;
    static constexpr int kCompressionLevel = 6;

    ZlibEngine();
    virtual ~ZlibEngine();
    ZlibEngine(const ZlibEngine&) = delete;
    ZlibEngine& operator=(const ZlibEngine&) = delete;

    // Hooks for a derived engine: percent done after every step, and the final status text
    // ("Success", "User Abort", "Zlib Error"). A derived engine may set AbortFlag from OnProgress.
    virtual void OnProgress(int percent);
    virtual void OnStatus(const std::string& status);

    // 0 on success, kAborted when aborted, otherwise the zlib error code that ended the run
    // (Z_ERRNO, -1, when a file could not be opened, read or written). A run that fails never
    // leaves its destination behind.
    int Compress(const std::string& source, const std::string& destination);
    int Decompress(const std::string& source, const std::string& destination);
    // What a failed inflating of a download block says of the block when its data were damaged
    // ("the compressed block does not inflate (zlib <-3>)"; DamagedBlockFiles names its files); empty for a
    // success, a cancel or a file that could not be opened, read or written.
    static std::string DescribeDamagedBlock(int result);

    // Percent of the source consumed so far in the current run.
    int GetPercent() const;

    // Cleared at the start of each run; a run stops at its next check once it is non-zero.
    int AbortFlag = 0;

protected:
    // Refills the input when zlib has consumed it; returns the bytes waiting (0 = source exhausted
    // or unreadable; a read error also sets LastResult).
    int FillInputBuffer();
    // Writes what zlib produced; returns the bytes written (0 = nothing to write or a short write,
    // which sets LastResult to -1).
    int WriteOutputBuffer();

    std::FILE* InputFile = nullptr;
    std::FILE* OutputFile = nullptr;
    uint64_t InputLength = 0;
    int LastResult = 0;
    // Both hold one step of the current run (kStepSize, or kInflateStepSize when inflating).
    std::vector<unsigned char> InputBuffer;
    std::vector<unsigned char> OutputBuffer;

private:
    enum class Direction { Deflate, Inflate };
    int Run(Direction direction, const std::string& source, const std::string& destination);
    void CloseFiles();
    void DispatchWaitingMessages();
    bool ReadFailed = false;
};
