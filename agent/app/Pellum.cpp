// The transfer agent program: one task per run, chosen by the command line.
#include "app/CFinderDlg.h"
#include "app/CHalvynWin32ClientApp.h"
#include "platform/process/Process.h"
#include "platform/ui/DialogFrontEnd.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    // Everything the agent writes holds study data, a secret or a log: files and folders made by
    // the libraries it drives (DCMTK's DICOMDIR and converted images among them) are its user's
    // alone as well.
    ::umask(077);
    platform::SetDialogFrontEnd(platform::MakeStandardErrorFrontEnd());
    CFinderDlg::SetGuided(true); // no pointer here: the finder asks its questions on the terminal
    int exitCode = 0;
    try {
        CHalvynWin32ClientApp app;
        app.InitInstance(platform::JoinArguments(argc, argv));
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
