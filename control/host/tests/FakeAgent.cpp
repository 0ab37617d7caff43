// A stand-in for the transfer agent in the host's tests: it writes the arguments it was started
// with to $FAKE_AGENT_ARGS (one per line) and, when started with "-xhwnd WINDOW" and
// $FAKE_AGENT_REPORT is not "0", reports an upload's preparation to that window from this other
// process: (1, 2), (1, 37), (2, 0) of MSG_PELLUM_EXCH. With $FAKE_AGENT_EXIT it reports nothing
// and ends at once with that exit status, as an agent that fails at its start. With
// $FAKE_AGENT_HOLD it reports nothing and runs until the thread that started it ends (SIGTERM),
// as a download that takes long; a guard of five minutes ends it at the latest. With
// $FAKE_AGENT_PROGRESS it redraws that text as an open progress line on standard error ("\r",
// the text and its report's numbers, no line feed) before each report, as the agent does on a
// terminal.
#include "platform/win/Window.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const char* path = std::getenv("FAKE_AGENT_ARGS")) {
        const std::string partial = std::string(path) + ".partial";
        {
            std::ofstream file(partial);
            for (const std::string& argument : arguments)
                file << argument << "\n";
        }
        std::rename(partial.c_str(), path);
    }
    if (const char* status = std::getenv("FAKE_AGENT_EXIT"))
        return std::atoi(status);
    if (std::getenv("FAKE_AGENT_HOLD")) {
        sigset_t end;
        sigemptyset(&end);
        sigaddset(&end, SIGTERM);
        sigprocmask(SIG_BLOCK, &end, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1)
            return 0; // the starter ended before it could be watched
        const timespec guard{300, 0};
        sigtimedwait(&end, nullptr, &guard);
        return 0;
    }
    const char* report = std::getenv("FAKE_AGENT_REPORT");
    if (report && std::string(report) == "0")
        return 0;
    for (size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] != "-xhwnd")
            continue;
        const auto window =
            static_cast<platform::HWND>(std::strtoul(arguments[index + 1].c_str(), nullptr, 10));
        constexpr uint32_t kPellumExch = 1090;
        const char* progress = std::getenv("FAKE_AGENT_PROGRESS");
        for (const auto& [w, l] : {std::pair<uint32_t, long>{1, 2}, {1, 37}, {2, 0}}) {
            if (progress) {
                std::fprintf(stderr, "\r%s [%u %ld]", progress, w, l);
                std::fflush(stderr);
            }
            platform::SendMessage(window, kPellumExch, w, l);
        }
        return platform::IsWindow(window) ? 0 : 1;
    }
    return 0;
}
