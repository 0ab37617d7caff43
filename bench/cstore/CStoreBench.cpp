// Sends every file of a folder to one peer with CStoreJob and prints the elapsed milliseconds.
// As in the agent, the job reports to a status window owned by another thread (the dialog's),
// which takes each message synchronously; the count of messages it received is printed too.
// Usage: cstore_bench HOST PORT CALLED_AE FOLDER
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
#include "platform/win/Window.h"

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT CALLED_AE FOLDER\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[4]))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    DialogThread dialog;
    CStoreJob job;
    job.SetPeerHost(argv[1]);
    job.PeerPort = std::atoi(argv[2]);
    job.SetCalledAETitle(argv[3]);
    job.SetCallingAETitle("PELLUM");
    job.ActionType = kCStoreActionStore;
    job.StatusWindow = dialog.Window();
    job.SetFiles(files);
    const auto start = std::chrono::steady_clock::now();
    job.Execute();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::printf("files %zu stored %u errors %u ms %lld messages %d\n", files.size(), job.CompletedCount,
                job.ErrorCount, static_cast<long long>(elapsed), dialog.Received());
    return job.GetErrorMessage().empty() ? 0 : 1;
}
