// The transfer agent program: one task per run, chosen by the command line.
#include "app/CFinderDlg.h"
#include "app/CHalvynWin32ClientApp.h"
#include "model/DcmtkLogRoute.h"
#include "platform/process/Process.h"
#include "platform/ui/DialogFrontEnd.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    platform::SetDialogFrontEnd(platform::MakeStandardErrorFrontEnd());
    RouteDcmtkMessagesToLog();   // never onto the terminal's dialogs and prompts
    CFinderDlg::SetGuided(true); // no pointer here: the finder asks its questions on the terminal
    int exitCode = static_cast<int>(AgentExitStatus::Failed);
    try {
        CHalvynWin32ClientApp app;
        app.InitInstance(platform::JoinArguments(argc, argv));
        exitCode = app.GetExitStatus();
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
