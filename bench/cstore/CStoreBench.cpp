// Sends every file of a folder to one peer with CStoreJob and prints the elapsed milliseconds.
// Usage: cstore_bench HOST PORT CALLED_AE FOLDER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "output/CStoreJob.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT CALLED_AE FOLDER\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[4]))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    CStoreJob job;
    job.SetPeerHost(argv[1]);
    job.PeerPort = std::atoi(argv[2]);
    job.SetCalledAETitle(argv[3]);
    job.SetCallingAETitle("PELLUM");
    job.ActionType = kCStoreActionStore;
    job.SetFiles(files);
    const auto start = std::chrono::steady_clock::now();
    job.Execute();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::printf("files %zu stored %u errors %u ms %lld\n", files.size(), job.CompletedCount, job.ErrorCount,
                static_cast<long long>(elapsed));
    return job.GetErrorMessage().empty() ? 0 : 1;
}
