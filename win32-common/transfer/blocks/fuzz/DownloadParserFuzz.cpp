// libFuzzer target for the download block parser: every input is one block file. The first byte
// chooses the layout, the naming switch and whether the parser shares the download's record of
// split files, as every real download's parsers do (its parts then wait in temporary files until
// the download places them); the rest is the block. Whatever the block says, the parse must end
// without a crash, nothing may appear outside the output folder, and once the download places its
// files (or gives up) no temporary file stays behind.
#include "FuzzFolder.h"
#include "transfer/blocks/DownloadParser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path& Sandbox() {
    static const fs::path sandbox = fuzzsupport::NewFolder("parser-fuzz");
    return sandbox;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Each run gets its own sub-folder, so a name that climbs one level out of "out" still lands
    // inside the run folder, where the check below sees it.
    const fs::path run = Sandbox() / "run";
    const fs::path input = run / "block.dat";
    const fs::path output = run / "out";
    std::error_code ignored;
    fs::remove_all(run, ignored);
    fs::create_directories(output);
    {
        std::ofstream file(input, std::ios::binary);
        file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }

    DownloadParser parser;
    parser.AltOutput = (data[0] & 2) != 0 ? 1 : 0;
    if ((data[0] & 4) != 0)
        parser.SplitFileParts = std::make_shared<DownloadFileRegistry>();
    const bool ok = (data[0] & 1) != 0 ? parser.ParseStudy(input.string(), output.string())
                                       : parser.Parse(input.string(), output.string());
    if (!ok && parser.GetParseError().empty()) {
        std::fprintf(stderr, "parse failed without an error text\n");
        std::abort();
    }
    if (parser.SplitFileParts != nullptr) {
        std::string failure;
        if (!parser.SplitFileParts->PlaceAll(failure)) {
            if (failure.empty()) {
                std::fprintf(stderr, "placing the split files failed without an error text\n");
                std::abort();
            }
            parser.SplitFileParts->RemoveAll();
        }
        for (const std::string& file : parser.SplitFileParts->PlacedFiles()) {
            if (file.rfind(output.string() + "/", 0) != 0) {
                std::fprintf(stderr, "split file placed outside the folder: %s\n", file.c_str());
                std::abort();
            }
        }
        for (const auto& entry : fs::recursive_directory_iterator(output)) {
            if (entry.path().filename().string().rfind(".pvx-", 0) == 0) {
                std::fprintf(stderr, "temporary file left behind: %s\n", entry.path().c_str());
                std::abort();
            }
        }
    }
    for (const auto& entry : fs::directory_iterator(run)) {
        const std::string name = entry.path().filename().string();
        if (name != "block.dat" && name != "out") {
            std::fprintf(stderr, "written outside the output folder: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    for (const auto& entry : fs::directory_iterator(Sandbox())) {
        if (entry.path().filename() != "run") {
            std::fprintf(stderr, "written outside the run folder: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    for (const std::string& file : parser.OutputFiles) {
        if (file.rfind(output.string() + "/", 0) != 0) {
            std::fprintf(stderr, "output file outside the folder: %s\n", file.c_str());
            std::abort();
        }
    }
    fs::remove_all(run, ignored);
    return 0;
}
