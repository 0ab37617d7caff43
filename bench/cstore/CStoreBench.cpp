// Sends every file of a folder to one peer with CStoreJob and prints the elapsed milliseconds.
// As in the agent, the job reports to a status window owned by another thread (the dialog's),
// which takes each message synchronously; the count of messages it received is printed too.
// Usage: cstore_bench HOST PORT CALLED_AE FOLDER [durable|staged]
// With a fifth argument the files travel as a PACS download takes them: packed into blocks of 100
// (made before the clock starts), each block unpacked by the download parser into a staging folder
// and stored over one association, its stored files deleted, the staging folder removed at the end.
// "durable" syncs each staged file before it takes its name (as every output once did), "staged"
// writes them as a PACS output needs (no sync).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "output/CStoreJob.h"
#include "platform/core/ScratchFolder.h"
#include "platform/win/Window.h"
#include "transfer/blocks/DownloadParser.h"
#include "transfer/blocks/FileMD5.h"

#include <fstream>
#include <sstream>

namespace {

constexpr uint32_t kQuit = platform::WM_USER + 1;

// A window on a thread of its own that counts what it is sent, until it is posted kQuit.
class DialogThread {
public:
    DialogThread() {
        std::promise<platform::HWND> made;
        auto window = made.get_future();
        m_thread = std::thread([this, &made] {
            made.set_value(platform::CreateWindow(
                [this](platform::HWND window, uint32_t message, platform::WPARAM, platform::LPARAM) {
                    if (message == kQuit) {
                        platform::DestroyWindow(window);
                        platform::PostQuitMessage(0);
                    } else {
                        ++m_received;
                    }
                    return platform::LRESULT{0};
                },
                "bench dialog"));
            platform::MSG msg;
            while (platform::GetMessage(msg))
                platform::DispatchMessage(msg);
        });
        m_window = window.get();
    }
    ~DialogThread() {
        platform::PostMessage(m_window, kQuit, 0, 0);
        m_thread.join();
    }
    platform::HWND Window() const { return m_window; }
    int Received() const { return m_received; }

private:
    std::thread m_thread;
    platform::HWND m_window = 0;
    std::atomic<int> m_received{0};
};

constexpr size_t kImagesPerBlock = 100;

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// The files as blocks of the standard layout (unnamed items), made in `folder`.
std::vector<std::string> MakeBlocks(const std::vector<std::string>& files, const std::string& folder) {
    std::vector<std::string> blocks;
    for (size_t first = 0; first < files.size(); first += kImagesPerBlock) {
        const std::string name = folder + "/block-" + std::to_string(blocks.size());
        std::ofstream out(name, std::ios::binary);
        for (size_t i = first; i < std::min(files.size(), first + kImagesPerBlock); ++i) {
            std::ifstream in(files[i], std::ios::binary);
            std::ostringstream data;
            data << in.rdbuf();
            const std::string bytes = data.str();
            char size[21];
            std::snprintf(size, sizeof size, "%016zu", bytes.size());
            out << size << ComputeBufferMD5(bytes.data(), bytes.size()) << '\0' << bytes;
        }
        out << std::string(16, '0') << DownloadParser::kEndMarker;
        blocks.push_back(name);
    }
    return blocks;
}

struct Outcome {
    size_t files = 0;
    uint32_t stored = 0;
    uint32_t errors = 0;
    long long unpackMs = 0;
    long long storeMs = 0;
    long long removeMs = 0;
    bool failed = false;
};

void Configure(CStoreJob& job, char** argv, platform::HWND window) {
    job.SetPeerHost(argv[1]);
    job.PeerPort = std::atoi(argv[2]);
    job.SetCalledAETitle(argv[3]);
    job.SetCallingAETitle("PELLUM");
    job.ActionType = kCStoreActionStore;
    job.StatusWindow = window;
}

// Unpacks each block into the staging folder, stores what it unpacked and removes the staging folder.
Outcome StoreStaged(char** argv, platform::Durability durability, platform::HWND window,
                    const std::vector<std::string>& blocks, const std::string& staging) {
    Outcome outcome;
    for (size_t index = 0; index < blocks.size() && !outcome.failed; ++index) {
        auto start = std::chrono::steady_clock::now();
        DownloadParser parser({.Verbose = false, .OutputDurability = durability});
        if (!parser.Parse(blocks[index], staging + "/ID" + std::to_string(index))) {
            std::fprintf(stderr, "block %zu: %s\n", index, parser.GetParseError().c_str());
            outcome.failed = true;
            break;
        }
        outcome.unpackMs += MillisecondsSince(start);
        start = std::chrono::steady_clock::now();
        CStoreJob job;
        Configure(job, argv, window);
        job.SetFiles(parser.GetOutputFiles());
        job.Execute();
        outcome.storeMs += MillisecondsSince(start);
        outcome.files += parser.GetOutputFiles().size();
        outcome.stored += job.CompletedCount;
        outcome.errors += job.ErrorCount;
        outcome.failed = !job.GetErrorMessage().empty();
    }
    const auto start = std::chrono::steady_clock::now();
    platform::RemoveFolderTree(staging);
    outcome.removeMs = MillisecondsSince(start);
    return outcome;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 6 ? argv[5] : "";
    if ((argc != 5 && argc != 6) || (argc == 6 && mode != "durable" && mode != "staged")) {
        std::fprintf(stderr, "usage: %s HOST PORT CALLED_AE FOLDER [durable|staged]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[4]))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    DialogThread dialog;
    if (!mode.empty()) {
        const std::string folder = std::string(argv[4]) + "-" + mode;
        std::filesystem::create_directories(folder + "/blocks");
        const std::vector<std::string> blocks = MakeBlocks(files, folder + "/blocks");
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = StoreStaged(
            argv, mode == "durable" ? platform::Durability::Durable : platform::Durability::NotNeeded,
            dialog.Window(), blocks, folder + "/staging");
        const long long elapsed = MillisecondsSince(start);
        std::filesystem::remove_all(folder);
        std::printf("files %zu stored %u errors %u ms %lld (unpack %lld, store %lld, remove %lld)\n",
                    outcome.files, outcome.stored, outcome.errors, elapsed, outcome.unpackMs, outcome.storeMs,
                    outcome.removeMs);
        return outcome.failed ? 1 : 0;
    }
    CStoreJob job;
    Configure(job, argv, dialog.Window());
    job.SetFiles(files);
    const auto start = std::chrono::steady_clock::now();
    job.Execute();
    const long long elapsed = MillisecondsSince(start);
    std::printf("files %zu stored %u errors %u ms %lld messages %d\n", files.size(), job.CompletedCount,
                job.ErrorCount, elapsed, dialog.Received());
    return job.GetErrorMessage().empty() ? 0 : 1;
}
