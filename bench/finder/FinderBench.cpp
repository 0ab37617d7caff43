// One scan of the agent's finder over a folder, as a pick of that folder runs it: prints the
// images listed, the studies, the files left out, and the scan's wall-clock and processor seconds.
// Usage: finder_bench FOLDER
#include "app/CFinderDlg.h"
#include "model/DcmtkLogRoute.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace {

double ProcessorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& value) { return value.tv_sec + value.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: finder_bench FOLDER\n");
        return 2;
    }
    RouteDcmtkMessagesToLog(); // as the agent does: the toolkit's messages go to the log
    CFinderDlg dialog;
    if (!dialog.Create()) {
        std::fprintf(stderr, "finder_bench: the dialog could not be made\n");
        return 1;
    }
    const double processorBefore = ProcessorSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (!dialog.StartScan(argv[1])) {
        std::fprintf(stderr, "finder_bench: the scan did not start\n");
        return 1;
    }
    dialog.WaitForScan();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const double processor = ProcessorSeconds() - processorBefore;
    std::printf("images %d studies %zu left-out %zu wall %.3f cpu %.3f\n", dialog.ImageCount,
                dialog.Database.Entries.size(), dialog.LeftOut.Count(), wall.count(), processor);
    dialog.DestroyWindow();
    return 0;
}
