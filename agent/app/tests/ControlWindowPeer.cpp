// Stands in for the browser control in tests: owns one published window, prints its handle, then
// writes one line "<wParam> <lParam>" for every MSG_PELLUM_EXCH it receives. WM_USER+3 ends it.
#include "platform/win/Window.h"

#include <cstdio>

using namespace platform;

int main() {
    const HWND window = CreateWindow(
        [](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message == 1090) {
                std::printf("%lu %ld\n", static_cast<unsigned long>(wParam), static_cast<long>(lParam));
                std::fflush(stdout);
                return 0;
            }
            if (message == WM_USER + 3)
                PostQuitMessage(0);
            return 0;
        },
        "control");
    if (!PublishWindow(window))
        return 2;
    std::printf("%u\n", window);
    std::fflush(stdout);
    MSG msg;
    while (GetMessage(msg))
        DispatchMessage(msg);
    DestroyWindow(window);
    return 0;
}
