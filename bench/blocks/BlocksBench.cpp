// One timed run of a block format operation, for bench/blocks/run.sh to set beside its peer:
//   blocks_bench zlib <source> <destination>     ZlibEngine::Compress
//   blocks_bench md5 <file>                      ComputeFileMD5
//   blocks_bench parse <block> <output folder>   DownloadParser::Parse
//   blocks_bench fetched <block> <output folder> what the download job does with an arrived block:
//                                                the parse, whose verdict on each item's MD5 decides
//   blocks_bench unzlib <source> <destination>   ZlibEngine::Decompress
//   blocks_bench study <block> <output folder>   DownloadParser::ParseStudy
//   blocks_bench deflate <source> <destination>  ZlibBlockCodec::Compress (the upload's zlib blocks)
//   blocks_bench inflate <source> <destination>  ZlibBlockCodec::Decompress (the download's)
// Prints "<operation> <bytes> <seconds> <MB/s>".
//   blocks_bench levels <file or folder>...
//       The files cut into blocks of 10,000,000 bytes as an upload packs them, each compressed by
//       zlib at level 6 and by the whole-block compressor at each of its levels, one core each:
//       the total size against zlib's and the rate; then the zlib streams inflated by zlib and by
//       the whole-block inflater. The codec's level is the fastest within 2 % of zlib's size.
#include "transfer/blocks/DownloadParser.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/blocks/ZlibBlockCodec.h"
#include "transfer/blocks/ZlibEngine.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The files named (a folder's regular files in name order) cut into blocks of `blockSize`.
std::vector<std::string> Blocks(int count, char** names, size_t blockSize) {
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < count; ++i) {
        if (std::filesystem::is_directory(names[i])) {
            std::vector<std::filesystem::path> inside;
            for (const auto& entry : std::filesystem::directory_iterator(names[i]))
                if (entry.is_regular_file())
                    inside.push_back(entry.path());
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else {
            files.emplace_back(names[i]);
        }
    }
    std::vector<std::string> blocks(1);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!blocks.back().empty() && blocks.back().size() + bytes.size() > blockSize)
            blocks.emplace_back();
        blocks.back() += bytes;
    }
    return blocks;
}

struct Pass {
    size_t bytes = 0;
    double seconds = 0;
};

int Levels(int count, char** names) {
    const std::vector<std::string> blocks = Blocks(count, names, 10000000);
    size_t total = 0;
    for (const auto& block : blocks)
        total += block.size();
    std::printf("%zu blocks, %zu bytes\n", blocks.size(), total);
    std::vector<std::string> zlibStreams;
    Pass zlib6;
    for (const auto& block : blocks) {
        uLongf size = compressBound(static_cast<uLong>(block.size()));
        std::string out(size, '\0');
        const auto start = Clock::now();
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(block.data()), static_cast<uLong>(block.size()),
                      6) != Z_OK)
            return 1;
        zlib6.seconds += SecondsSince(start);
        out.resize(size);
        zlib6.bytes += size;
        zlibStreams.push_back(std::move(out));
    }
    std::printf("%-22s %12zu bytes  %6.2f %%  %7.1f MB/s\n", "zlib level 6", zlib6.bytes, 0.0,
                total / zlib6.seconds / 1e6);
    for (int level = 1; level <= 12; ++level) {
        const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
            libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
        Pass pass;
        for (const auto& block : blocks) {
            std::string out(libdeflate_zlib_compress_bound(compressor.get(), block.size()), '\0');
            const auto start = Clock::now();
            pass.bytes += libdeflate_zlib_compress(compressor.get(), block.data(), block.size(), out.data(),
                                                   out.size());
            pass.seconds += SecondsSince(start);
        }
        const double larger = (static_cast<double>(pass.bytes) / zlib6.bytes - 1.0) * 100.0;
        std::printf("%-20s%2d %12zu bytes  %+6.2f %%  %7.1f MB/s%s\n", "whole-block level", level, pass.bytes,
                    larger, total / pass.seconds / 1e6,
                    level == ZlibBlockCodec::kCompressionLevel ? "  (used)" : "");
    }
    Pass zlibInflate;
    Pass wholeInflate;
    const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::string out(blocks[i].size(), '\0');
        uLongf size = static_cast<uLongf>(out.size());
        auto start = Clock::now();
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(zlibStreams[i].data()),
                       static_cast<uLong>(zlibStreams[i].size())) != Z_OK)
            return 1;
        zlibInflate.seconds += SecondsSince(start);
        size_t produced = 0;
        start = Clock::now();
        if (libdeflate_zlib_decompress(decompressor.get(), zlibStreams[i].data(), zlibStreams[i].size(),
                                       out.data(), out.size(), &produced) != LIBDEFLATE_SUCCESS)
            return 1;
        wholeInflate.seconds += SecondsSince(start);
    }
    std::printf("inflate of the level-6 streams: zlib %.1f MB/s, whole-block %.1f MB/s\n",
                total / zlibInflate.seconds / 1e6, total / wholeInflate.seconds / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "levels") == 0)
        return Levels(argc - 2, argv + 2);
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s zlib|unzlib|deflate|inflate|md5|parse|fetched|study <input> [output]\n",
                     argv[0]);
        return 2;
    }
    const std::string operation = argv[1];
    const std::string input = argv[2];
    const std::string output = argc > 3 ? argv[3] : "";
    const auto bytes = std::filesystem::file_size(input);
    const auto start = Clock::now();
    bool ok = false;
    if (operation == "zlib") {
        ZlibEngine engine;
        ok = engine.Compress(input, output) == 0;
    } else if (operation == "unzlib") {
        ZlibEngine engine;
        ok = engine.Decompress(input, output) == 0;
    } else if (operation == "deflate") {
        ok = ZlibBlockCodec().Compress(input, output) == 0;
    } else if (operation == "inflate") {
        ok = ZlibBlockCodec().Decompress(input, output) == 0;
    } else if (operation == "study") {
        DownloadParser parser;
        ok = parser.ParseStudy(input, output);
        if (!ok) {
            std::fprintf(stderr, "%s\n", parser.GetParseError().c_str());
        }
    } else if (operation == "md5") {
        const auto digest = ComputeFileMD5(input);
        ok = digest.has_value();
        if (ok) {
            std::fprintf(stderr, "%s\n", digest->c_str());
        }
    } else if (operation == "fetched" || operation == "parse") {
        DownloadParser parser;
        ok = parser.Parse(input, output);
        if (!ok) {
            std::fprintf(stderr, "%s\n", parser.GetParseError().c_str());
        }
    }
    const double seconds = SecondsSince(start);
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", operation.c_str());
        return 1;
    }
    std::printf("%s %llu %.3f %.1f\n", operation.c_str(), static_cast<unsigned long long>(bytes), seconds,
                bytes / seconds / 1e6);
    return 0;
}
