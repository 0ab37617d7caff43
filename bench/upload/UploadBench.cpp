// Upload throughput and memory against the reference server, side by side with curl:
//   bench_upload STATE WORKDIR SIZE_MB [rss]
// Generates SIZE_MB of incompressible input files, uploads them with the transfer manager (timing
// the run from packing to completion), then packs the same files into block files and sends each
// with `curl -T` to the same server, and prints both rates. With "rss" only the upload runs and
// the peak resident memory of the process is printed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "DovrelBase/cpp/FileHandle.h"
#include "platform/process/Process.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/UploadRun.h"
#include "transfer/manager/UploadScratchNames.h"
#include "transfer/manager/tests/UploadTestSupport.h"
#include "transfer/policy/XferParameters.h"

namespace fs = std::filesystem;

namespace {

// Reads the steady clock, which never steps back, so a system time change during a run cannot
// distort a rate.
double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// On Linux `ru_maxrss` is in kilobytes and is the high-water mark of the whole process so far: it
// never falls, so where it is read decides which phases it covers.
long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Cuts the total into files of 9,000,000 bytes, the last one taking what remains: 20 MB gives
// files of 9, 9 and 2 MB. The fixed seed makes the same bytes on each run, so runs can be
// compared.
std::vector<UploadFileItem> MakeInputs(const std::string& folder, int64_t totalBytes) {
    fs::create_directories(folder);
    std::vector<UploadFileItem> items;
    std::mt19937_64 generator(7);
    std::vector<uint64_t> chunk(1 << 17);
    const int64_t fileSize = 9 * 1000 * 1000;
    for (int64_t made = 0, n = 0; made < totalBytes; ++n) {
        const std::string path = folder + "/in-" + std::to_string(n) + ".dcm";
        std::ofstream out(path, std::ios::binary);
        int64_t left = std::min(fileSize, totalBytes - made);
        made += left;
        while (left > 0) {
            // The whole 1 MiB buffer is refilled for each piece, so no block of data repeats for a
            // compressor to find. A 9 MB file takes eight full pieces and one of 611,392 bytes.
            for (auto& word : chunk)
                word = generator();
            const int64_t piece = std::min<int64_t>(left, static_cast<int64_t>(chunk.size() * 8));
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(piece));
            left -= piece;
        }
        items.emplace_back(path, "", false);
    }
    return items;
}

// The caller owns the manager. Each phase makes its own with a separate scratch folder, so block
// files of the timed upload never mix with those packed for curl.
std::unique_ptr<CZantroConnectMgr> MakeManager(const uploadtest::RefServer& server,
                                               const std::string& scratch) {
    auto manager = std::make_unique<CZantroConnectMgr>("INFO");
    manager->SetUserName("bench");
    manager->SetApiKey("bench-code");
    manager->SetScratchDir(scratch);
    manager->JobIndex = 0;
    manager->SetPrepXML("<prep><study ImageCount=\"1\"></study></prep>");
    manager->SetApiUrl(server.url());
    return manager;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_upload STATE WORKDIR SIZE_MB [rss]\n");
        return 2;
    }
    uploadtest::RefServer server(argv[1]);
    // Leaves before WORKDIR is touched.
    if (!server.ok())
        return 3;
    const std::string work = argv[2];
    const int64_t total = std::stoll(argv[3]) * 1000 * 1000;
    const bool rssOnly = argc > 4 && std::string(argv[4]) == "rss";
    // Deletes everything already in WORKDIR, as the end of the run does again, so it must be a
    // folder of the bench's own.
    fs::remove_all(work);
    const std::vector<UploadFileItem> items = MakeInputs(work + "/in", total);

    // The upload, as the upload thread runs it.
    fs::create_directories(work + "/scratch");
    double uploadSeconds = 0;
    {
        auto manager = MakeManager(server, work + "/scratch");
        XferParameters* parameters = manager->SetupTransfer("UploadThread");
        manager->CompressionCMThreadedJobQ->SetMaxNoOfExecuter(2, "bench");
        // At most one transfer executor, in line with the curl loop, which sends one block at a
        // time.
        manager->TransferCMThreadedJobQ->SetMaxNoOfExecuter(1, "bench");
        // The clock starts after the setup, so it covers `TransferFiles` alone.
        const auto start = std::chrono::steady_clock::now();
        const int result = manager->TransferFiles(manager->CZantroTransferPolicy, "UploadThread", items);
        uploadSeconds = Seconds(start);
        XferParameters::Delete(parameters);
        std::printf("upload: result %d, %.1f MB in %.2f s = %.1f MB/s\n", result, total / 1e6, uploadSeconds,
                    total / 1e6 / uploadSeconds);
    }
    // Read before the packing for curl, which would otherwise count towards the peak. Making the
    // inputs does count, but it holds only one 1 MiB buffer of data.
    std::printf("upload: peak resident memory %.1f MB\n", PeakRssKb() / 1024.0);
    if (rssOnly) {
        fs::remove_all(work);
        return 0;
    }

    // The same files packed into block files (nothing sent), then each block sent by curl.
    fs::create_directories(work + "/blocks");
    std::vector<std::pair<std::string, int>> blocks;
    std::string code;
    {
        auto manager = MakeManager(server, work + "/blocks");
        XferParameters* parameters = manager->SetupTransfer("UploadThread");
        // Copied out because the manager is gone when curl runs, and both the block file names and
        // the upload URLs need it.
        code = manager->TrackingId;
        manager->CompressionCMThreadedJobQ->DispatchPaused = 1;
        manager->CurrentUploadRun().BreakTracker = manager->BlockSize;
        for (size_t i = 0; i < items.size(); ++i)
            manager->AddToBlockFile(items[i].FilePath, static_cast<int64_t>(fs::file_size(items[i].FilePath)),
                                    "", static_cast<int>(i), static_cast<int>(items.size()));
        // One more item, charged as a whole block, closes the last real block.
        manager->AddToBlockFile(items[0].FilePath, manager->BlockSize + 1, "", 0, 1);
        // Blocks 0 to `last` - 1 are taken; with an index of 3 curl sends 0, 1 and 2, and the
        // extra item's own block is left out.
        const int last = manager->CurrentUploadRun().BlockIdx;
        for (int n = 0; n < last; ++n)
            blocks.emplace_back(UploadScratchNames::BlockFile(work + "/blocks", code, std::to_string(n)), n);
        XferParameters::Delete(parameters);
    }
    const char* ca = std::getenv("SSL_CERT_FILE");
    // Includes starting a curl process, with its own connection, for each block.
    const auto start = std::chrono::steady_clock::now();
    int failures = 0;
    for (const auto& [path, number] : blocks) {
        platform::ProcessOptions curl;
        curl.arguments = {
            "curl",      "-sS",      "-o",
            "/dev/null", "--cacert", ca ? ca : "",
            "-T",        path,       server.url() + "/upl/" + code + "/" + std::to_string(number) + "/0-0"};
        // A failed block is counted and the loop goes on, so its time stays in the total.
        if (platform::RunProcess(curl) != 0)
            ++failures;
    }
    const double curlSeconds = Seconds(start);
    std::printf("curl -T: %zu blocks (%d failed), %.1f MB in %.2f s = %.1f MB/s\n", blocks.size(), failures,
                total / 1e6, curlSeconds, total / 1e6 / curlSeconds);
    // Both rates divide the same input size, so the ratio reduces to the times: 10 s for curl
    // against 8 s for the upload gives 1.25, and above 1 the upload is faster.
    std::printf("ratio upload/curl throughput: %.2f\n", curlSeconds / uploadSeconds);
    fs::remove_all(work);
    return 0;
}
