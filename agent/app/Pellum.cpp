// The transfer agent program: one task per run, chosen by the command line.
#include "app/CFinderDlg.h"
#include "app/CHalvynWin32ClientApp.h"
#include "platform/process/Process.h"
#include "platform/ui/DialogFrontEnd.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    platform::SetDialogFrontEnd(platform::MakeStandardErrorFrontEnd());
    CFinderDlg::SetGuided(true); // no pointer here: the finder asks its questions on the terminal
    int exitCode = 0;
    try {
        CHalvynWin32ClientApp app;
        app.InitInstance(platform::JoinArguments(argc, argv));
        if (app.TaskFailed())
            exitCode = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Pellum: ended with an error: %s\n", error.what());
        exitCode = 1;
    } catch (...) {
        std::fprintf(stderr, "Pellum: ended with an error\n");
        exitCode = 1;
    }
    platform::SetDialogFrontEnd(nullptr);
    return exitCode;
}
