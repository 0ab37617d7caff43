// libFuzzer target for the download block parser: every input is one block file. The first byte
// chooses the layout, the naming switch, whether the parser shares the download's record of split
// files, as every real download's parsers do (its parts then wait in temporary files until the
// download places them), and whether the block is then fetched again when the download finds split
// files damaged, as it fetches their blocks again (the same bytes, no damage on the way): those
// files are rebuilt from the second fetch alone. The rest is the block. Whatever the block
// says, the parse must end without a crash, nothing may appear outside the output folder, and once
// the download places its files (or gives up) no temporary file stays behind: none that the ledger
// of temporaries records under the name it has (a file the server names as a temporary would be
// named is no temporary).
#include "FuzzFolder.h"
#include "platform/core/TemporaryOutputFile.h"
#include "transfer/blocks/DownloadParser.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path& Sandbox() {
    static const fs::path sandbox = fuzzsupport::NewFolder("parser-fuzz");
    return sandbox;
}

// A path as the ledger of temporaries writes it: backslashes and line ends escaped.
std::string AsRecorded(const std::string& path) {
    std::string text;
    for (const char c : path)
        text += c == '\\' ? std::string("\\\\") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return text;
}

// Whether the ledger of temporaries records the file under this name (its device and inode, and a
// path of this name: the folder may be spelt otherwise), as the clean-up finds what a run left: the
// file is a temporary, not an output.
bool IsRecordedTemporary(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0)
        return false;
    const std::string identity = std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " ";
    const std::string name = "/" + AsRecorded(file.filename().string());
    std::ifstream ledger(platform::TemporaryOutputFile::LedgerPath());
    for (std::string line; std::getline(ledger, line);) {
        // "<owner> <device> <inode> <path>", or without the owner.
        const bool recorded = line.rfind(identity, 0) == 0 || line.find(" " + identity) != std::string::npos;
        if (recorded && line.ends_with(name))
            return true;
    }
    return false;
}

// One fetch of the block: a parser of its own, sharing the download's record of split files.
struct Fetch {
    DownloadParser parser;

    Fetch(const uint8_t layout, const std::shared_ptr<DownloadFileRegistry>& record, const fs::path& input,
          const fs::path& output)
        : parser({.AltOutput = (layout & 2) != 0 ? 1 : 0, .SplitFileParts = record}) {
        const bool ok = (layout & 1) != 0 ? parser.ParseStudy(input.string(), output.string())
                                          : parser.Parse(input.string(), output.string());
        if (!ok && parser.GetParseError().empty()) {
            std::fprintf(stderr, "parse failed without an error text\n");
            std::abort();
        }
    }
};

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

    const std::shared_ptr<DownloadFileRegistry> record =
        (data[0] & 4) != 0 ? std::make_shared<DownloadFileRegistry>() : nullptr;
    std::vector<std::unique_ptr<Fetch>> fetches;
    fetches.push_back(std::make_unique<Fetch>(data[0], record, input, output));
    if (record != nullptr && (data[0] & 8) != 0) {
        std::vector<std::string> damaged;
        for (const auto& file : record->FindDamaged())
            damaged.push_back(file.path);
        if (!damaged.empty()) {
            record->StartRebuild(damaged);
            fetches.push_back(std::make_unique<Fetch>(data[0], record, input, output));
            record->EndRebuild();
        }
    }
    // The files the parsers wrote and placed.
    std::set<fs::path> named;
    for (const auto& fetch : fetches)
        named.insert(fetch->parser.GetOutputFiles().begin(), fetch->parser.GetOutputFiles().end());
    if (record != nullptr) {
        std::string failure;
        if (!record->PlaceAll(failure)) {
            if (failure.empty()) {
                std::fprintf(stderr, "placing the split files failed without an error text\n");
                std::abort();
            }
            record->RemoveAll();
        }
        for (const std::string& file : record->PlacedFiles()) {
            if (file.rfind(output.string() + "/", 0) != 0) {
                std::fprintf(stderr, "split file placed outside the folder: %s\n", file.c_str());
                std::abort();
            }
            named.insert(file);
        }
        for (const auto& entry : fs::recursive_directory_iterator(output)) {
            if (entry.path().filename().string().rfind(".pvx-", 0) == 0 &&
                IsRecordedTemporary(entry.path())) {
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
    for (const fs::path& file : named) {
        if (file.string().rfind(output.string() + "/", 0) != 0) {
            std::fprintf(stderr, "output file outside the folder: %s\n", file.c_str());
            std::abort();
        }
    }
    fs::remove_all(run, ignored);
    return 0;
}
