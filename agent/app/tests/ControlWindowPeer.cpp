// Stands in for the browser control in tests: owns one published window, prints its handle, then
// writes one line "<wParam> <lParam>" for every MSG_PELLUM_EXCH it receives. WM_USER+3 ends it.
// With "--silent" it never answers: after the line of the first message its window's thread stops
// until the process is killed, as a hung control's would.
#include "platform/win/Window.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace platform;

int main(int argc, char** argv) {
    const bool silent = argc > 1 && std::strcmp(argv[1], "--silent") == 0;
    const HWND window = CreateWindow(
        [silent](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message == 1090) {
                std::printf("%lu %ld\n", static_cast<unsigned long>(wParam), static_cast<long>(lParam));
                std::fflush(stdout);
                while (silent)
                    ::pause();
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
