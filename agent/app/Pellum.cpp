// The transfer agent program: one task per run, chosen by the command line.
#include "DovrelBase/cpp/ConsoleWriter.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "app/AgentVersion.h"
#include "app/CFinderDlg.h"
#include "app/CHalvynWin32ClientApp.h"
#include "app/CSettingsDlg.h"
#include "app/CUpgradeInfo.h"
#include "model/DcmtkLogRoute.h"
#include "model/DicomLib.h"
#include "platform/process/Process.h"
#include "platform/ui/DialogFrontEnd.h"

#include <malloc.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

void RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    // The version alone, as a script reads it: no settings, no log, no console log line. An option
    // is read in any case, this one too.
    if (argc == 2 && ::strcasecmp(argv[1], "--version") == 0) {
        std::printf("Pellum %s\n", kAgentVersion);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Everything the agent writes holds study data, a secret or a log: files and folders made by
    // the libraries it drives (DCMTK's DICOMDIR and converted images among them) are its user's
    // alone as well.
    ::umask(077);
    // Each thread that allocates would get a heap of its own, up to eight per core, and each keeps
    // the memory it freed: the packing and transfer threads of a large upload would hold tens of
    // megabytes that way. Two heaps serve the threads without noticeable waiting.
    ::mallopt(M_ARENA_MAX, 2);
    // A download keeps each file that travels in parts open in its temporary until the download
    // has every part of it, and a study may hold thousands of them: the agent may keep as many
    // files open as the system lets it.
    RaiseOpenFileLimit();
    const std::string commandLine = platform::JoinArguments(argc, argv);
    // The usage is all that standard output carries then (the log files keep the run's lines).
    if (CHalvynWin32ClientApp::IsHelpRequest(commandLine))
        ConsoleWriter::Get().Silence();
    platform::SetDialogFrontEnd(platform::MakeStandardErrorFrontEnd());
    RouteDcmtkMessagesToLog(); // never onto the terminal's dialogs and prompts
    // Ready by the time the first study is read, while the settings and logs are being set up.
    const std::jthread dictionary = DicomLib::LoadDictionaryInBackground();
    // No pointer here: the dialogs that wait for a person ask their questions on the terminal.
    CFinderDlg::SetGuided(true);
    CSettingsDlg::SetGuided(true);
    CUpgradeInfo::SetGuided(true);
    int exitCode = static_cast<int>(AgentExitStatus::Failed);
    try {
        CHalvynWin32ClientApp app;
        app.SetArguments(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
        app.InitInstance(commandLine);
        exitCode = app.GetExitStatus();
    } catch (const std::exception& error) {
        platform::WriteToTerminal(std::string("Pellum: ended with an error: ") + error.what() + "\n");
        exitCode = 1;
    } catch (...) {
        platform::WriteToTerminal("Pellum: ended with an error\n");
        exitCode = 1;
    }
    // The task has ended: a stop signal from here on changes neither the status nor the exit.
    EndSignalHandling();
    platform::SetDialogFrontEnd(nullptr);
    return exitCode;
}
