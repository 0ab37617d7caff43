// One timed download's worth of block parses, for bench/download-names/run.sh to set beside the same
// at another size:
//   download_names_bench unnamed <items> <folder>   blocks of 100 unnamed items each, all into one
//                                                   folder (each block numbers its items from 0)
//   download_names_bench parts <parts> <folder>     one file in <parts> parts, 100 to a block; the
//                                                   even parts come first, so none join up until
//                                                   the odd ones arrive
// A fourth argument gives each item's size in bytes (default 16): with images of a real size
// (bench/download-names/run-sync.sh) the time shows what putting the files on the disk costs.
// The blocks are made before the clock starts; the parses and the placing of the split files are
// timed. Prints "<case> <count> <seconds>".
#include "transfer/blocks/DownloadParser.h"
#include "transfer/blocks/FileMD5.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kItemsPerBlock = 100;

std::string Item(const std::string& data, const std::string& metadata) {
    char size[21];
    std::snprintf(size, sizeof size, "%016zu", data.size());
    std::string item = std::string(size) + ComputeBufferMD5(data.data(), data.size());
    if (metadata.empty())
        return item + '\0' + data;
    char length[21];
    std::snprintf(length, sizeof length, "%04zu", metadata.size());
    return item + '\1' + length + metadata + data;
}

std::string End() {
    return std::string(16, '0') + DownloadParser::kEndMarker;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s unnamed|parts <count> <folder> [item size]\n", argv[0]);
        return 2;
    }
    const std::string operation = argv[1];
    const int count = std::atoi(argv[2]);
    const std::filesystem::path folder = argv[3];
    const std::filesystem::path output = folder / "out";
    std::filesystem::create_directories(output);

    // The order the items come in, and each one's metadata.
    std::vector<std::string> items;
    const std::string data(argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 16, 'd');
    if (operation == "unnamed") {
        for (int i = 0; i < count; ++i)
            items.push_back(Item(data, ""));
    } else if (operation == "parts") {
        for (int pass = 0; pass < 2; ++pass)
            for (int part = pass; part < count; part += 2)
                items.push_back(Item(data, "<meta><fileName>big.dcm</fileName><offset>" +
                                               std::to_string(part * int64_t(data.size())) +
                                               "</offset></meta>"));
    } else {
        std::fprintf(stderr, "unknown case %s\n", operation.c_str());
        return 2;
    }
    std::vector<std::string> blocks;
    for (size_t first = 0; first < items.size(); first += kItemsPerBlock) {
        const std::string name = (folder / ("block-" + std::to_string(blocks.size()))).string();
        std::ofstream out(name, std::ios::binary);
        for (size_t i = first; i < std::min(items.size(), first + kItemsPerBlock); ++i)
            out << items[i];
        out << End();
        blocks.push_back(name);
    }

    const auto start = std::chrono::steady_clock::now();
    auto split = std::make_shared<DownloadFileRegistry>();
    for (const std::string& block : blocks) {
        DownloadParser parser({.Verbose = false, .SplitFileParts = split});
        if (!parser.Parse(block, output.string())) {
            std::fprintf(stderr, "%s\n", parser.GetParseError().c_str());
            return 1;
        }
    }
    std::string failure;
    if (!split->PlaceAll(failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %d %.3f\n", operation.c_str(), count, seconds);
    return 0;
}
