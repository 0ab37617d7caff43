// One timed run of a block format operation, for bench/blocks/run.sh to set beside its peer:
//   blocks_bench zlib <source> <destination>     ZlibEngine::Compress
//   blocks_bench md5 <file>                      ComputeFileMD5
//   blocks_bench parse <block> <output folder>   DownloadParser::Parse
//   blocks_bench fetched <block> <output folder> what the download job does with an arrived block:
//                                                the parse, whose verdict on each item's MD5 decides
//   blocks_bench unzlib <source> <destination>   ZlibEngine::Decompress
//   blocks_bench study <block> <output folder>   DownloadParser::ParseStudy
// Prints "<operation> <bytes> <seconds> <MB/s>".
#include "transfer/blocks/DownloadParser.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/blocks/ZlibEngine.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s zlib|unzlib|md5|parse|fetched|study <input> [output]\n", argv[0]);
        return 2;
    }
    const std::string operation = argv[1];
    const std::string input = argv[2];
    const std::string output = argc > 3 ? argv[3] : "";
    const auto bytes = std::filesystem::file_size(input);
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (operation == "zlib") {
        ZlibEngine engine;
        ok = engine.Compress(input, output) == 0;
    } else if (operation == "unzlib") {
        ZlibEngine engine;
        ok = engine.Decompress(input, output) == 0;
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
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", operation.c_str());
        return 1;
    }
    std::printf("%s %llu %.3f %.1f\n", operation.c_str(), static_cast<unsigned long long>(bytes), seconds,
                bytes / seconds / 1e6);
    return 0;
}
