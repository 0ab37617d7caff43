// Blocks in the zlib format (header, deflate data, Adler-32), each made or read whole in one call:
// a block file is read into memory, compressed into one zlib stream and written out, and a
// compressed block is inflated the same way. The streams are those zlib's inflate reads; the
// whole-buffer compressor makes them several times faster than zlib's deflate at a like size.
//
// What does not fit the bound on a block held whole, and every stream the whole-block inflater
// refuses, is left to ZlibEngine's steps: so memory stays bounded, and a damaged block gets zlib's
// verdict in zlib's words as before.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class ZlibBlockCodec {
public:
    // The fastest level whose compressed CT blocks stay within 2 % of the size zlib's level 6 makes
    // of them (bench/blocks: `blocks_bench levels` on the link benchmark's CT images).
    static constexpr int kCompressionLevel = 1;
    // The most a block may hold, compressed or inflated, to be handled whole: what the DICOM guard
    // lets a deflated data set inflate to without question. Compressing this much takes a fraction
    // of a second, so a cancel asked before and after is still answered within it.
    static constexpr uint64_t kWholeLimit = uint64_t{64} << 20;

    // Asked before and after each stage of a run (and between the engine's steps); a yes ends the
    // run with ZlibEngine::kAborted, its output removed. None never cancels.
    using Cancelled = std::function<bool()>;

    explicit ZlibBlockCodec(Cancelled cancelled = {}, uint64_t wholeLimit = kWholeLimit);

    // The results are ZlibEngine's: 0 on success, ZlibEngine::kAborted when cancelled, otherwise the
    // zlib code that ended the run (Z_ERRNO when a file could not be opened, read or written). The
    // destination is made for its owner alone, never through a link, and a run that fails leaves
    // none behind.
    int Compress(const std::string& source, const std::string& destination);
    int Decompress(const std::string& source, const std::string& destination);

    // Whether the last run was made whole (false: by the engine's steps).
    bool LastRunWhole() const { return m_whole; }

private:
    enum class Direction { Deflate, Inflate };
    int Run(Direction direction, const std::string& source, const std::string& destination);
    int RunInSteps(Direction direction, const std::string& source, const std::string& destination);
    bool IsCancelled() const { return m_cancelled && m_cancelled(); }

    Cancelled m_cancelled;
    uint64_t m_wholeLimit;
    bool m_whole = false;
};
