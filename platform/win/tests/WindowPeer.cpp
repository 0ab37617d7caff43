// A program that owns one published window, for the tests of windows in another process.
// Prints "<window handle> <number of the message 'REFRESH LIST'>" and serves its window until told
// to quit. Its handler:
//   WM_USER+1 (a, b)        -> 2*a + b
//   WM_COPYDATA             -> FNV-1a hash of the bytes, xor dwData
//   WM_USER+2 (window, v)   -> 1 + the answer of `window` to WM_USER+10 (v, 0)
//   WM_USER+3               -> quits the message loop; answers 1
//   WM_USER+4 (posted)      -> counted
//   WM_USER+5               -> dispatches what was posted so far, then answers the count
//   WM_USER+6               -> never answers: its thread stops until the process is killed
#include "platform/win/Window.h"

#include <unistd.h>

#include <cstdio>

using namespace platform;

namespace {
int g_posted = 0;
bool g_keepWindow = false;

LRESULT Handle(HWND, uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_USER + 1:
        return static_cast<LRESULT>(2 * wParam) + lParam;
    case WM_COPYDATA: {
        const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        uint32_t hash = 2166136261u;
        const auto* bytes = static_cast<const unsigned char*>(record->lpData);
        for (uint32_t i = 0; i < record->cbData; ++i) {
            hash ^= bytes[i];
            hash *= 16777619u;
        }
        return static_cast<LRESULT>(hash ^ static_cast<uint32_t>(record->dwData));
    }
    case WM_USER + 2:
        return 1 + SendMessage(static_cast<HWND>(wParam), WM_USER + 10, static_cast<WPARAM>(lParam), 0);
    case WM_USER + 3:
        // wParam 1: the process ends with its window still there.
        g_keepWindow = wParam == 1;
        PostQuitMessage(0);
        return 1;
    case WM_USER + 4:
        ++g_posted;
        return 0;
    case WM_USER + 5: {
        MSG msg;
        while (PeekMessage(msg))
            DispatchMessage(msg);
        return g_posted;
    }
    case WM_USER + 6:
        for (;;)
            ::pause();
    default:
        return 0;
    }
}
} // namespace

int main() {
    const HWND window = CreateWindow(Handle, "peer");
    if (!PublishWindow(window))
        return 2;
    std::printf("%u %u\n", window, RegisterWindowMessage("REFRESH LIST"));
    std::fflush(stdout);
    MSG msg;
    while (GetMessage(msg))
        DispatchMessage(msg);
    if (!g_keepWindow)
        DestroyWindow(window);
    return 0;
}
