#include "app/CHalvynWin32ClientApp.h"

#include "DovrelBase/cpp/AgentExitAdvice.h"
#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "app/AgentVersion.h"
#include "app/CDownloadDlg.h"
#include "app/CFileProcessor.h"
#include "app/CFinderDlg.h"
#include "app/CSettingsDlg.h"
#include "app/CUpgradeCheckDlg.h"
#include "app/CUploadDlg.h"
#include "app/CommandLineOptions.h"
#include "app/DownloadThread.h"
#include "app/TransferLock.h"
#include "app/TypeName.h"
#include "output/CCDROMBurnAction.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Utf8Text.h"
#include "platform/net/TlsClientContexts.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"
#include "ruft/RuftError.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/session/PersistentTarvoConnection.h"
#include "ruft/session/RuftInterface.h"
#include "transfer/http/InetManager.h"
#include "transfer/jobs/CJob.h"
#include "transfer/jobs/CJobExecuter.h"
#include "transfer/jobs/CMThreadedJobQ.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

constexpr const char* kWhere = "CHalvynWin32ClientApp::InitInstance";

constexpr const char* kUsage =
    "Usage: Pellum -file TRANSFER-FILE\n"
    "       Pellum -download HOST PORT CODE USER\n"
    "       Pellum -transfer TRACKING-FILE [-xhwnd WINDOW] [-filestatus]\n"
    "       Pellum -finder | -findersend | -debugTransfer\n"
    "       Pellum -settings | -upgrade | -onetime | -dicomdir FOLDER\n"
    "       Pellum -h | --help | --version\n"
    "\n"
    "  -file TRANSFER-FILE    run the task of a transfer file: a download, the\n"
    "                         finder, an upload\n"
    "  -download HOST PORT CODE USER\n"
    "                         download a transfer into its folder, PACS or disc\n"
    "  -transfer TRACKING-FILE\n"
    "                         upload the studies of a tracking file; -xhwnd WINDOW\n"
    "                         reports to the control's window, -filestatus writes\n"
    "                         TRACKING-FILE.status\n"
    "  -finder                find studies in folders and write their tracking file\n"
    "  -findersend            the finder, then the upload of the studies it found\n"
    "  -debugTransfer         the finder with test values, then the upload\n"
    "  -settings              the start options, the log bundle to support, the\n"
    "                         update check\n"
    "  -upgrade               alone: check for a newer agent; before another option:\n"
    "                         check during its transfer whether or not a check is\n"
    "                         due\n"
    "  -noupgrade             before another option: no check for a newer agent\n"
    "  -onetime               show the code stored at the end of the program\n"
    "  -dicomdir FOLDER       write the DICOMDIR files of a folder (the disc-output\n"
    "                         test)\n"
    "  -test                  the control's self-test: ends at once, status 0\n"
    "  /RegServer             registration: nothing to do here\n"
    "  -h, --help             this text\n"
    "  --version              the agent's version\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments or file, or a transfer another\n"
    "agent runs, 3 server unreachable, 4 secure connection failed, 5 server refused,\n"
    "6 transfer failed, 7 cancelled, 128+N stopped by signal N (130 for Ctrl-C).\n";

// The registered "REFRESH LIST" message; nothing in the agent reads it.
uint32_t g_refreshListMessage = platform::RegisterWindowMessage(kRefreshListMessageName);

// Lets a stop signal cancel the dialog that runs, for the time of its modal loop.
class SignalCancelScope {
public:
    // `outcome`, when given, is decided at once: what the task reports after the signal (a failure
    // of work that the stop cut short) does not change how the run ended. For the run's last task
    // (`lastTask`), a signal that finds its outcome decided leaves that status for the exit, also
    // when a second signal ends the process.
    explicit SignalCancelScope(platform::Dialog& dialog, RunOutcome* outcome = nullptr,
                               bool lastTask = false) {
        platform::Dialog* target = &dialog;
        SetSignalCancelHandler([target, outcome, lastTask](int signalNumber) {
            const bool ended = outcome && outcome->IsDecided();
            if (outcome)
                outcome->SetInterrupted(signalNumber);
            if (ended && lastTask)
                SetTaskExitStatus(outcome->ExitStatus());
            // Neither a box open on the terminal nor a report to a window of another process
            // that does not answer may hold the cancel.
            platform::InterruptPrompts();
            platform::CancelRemoteSends();
            if (const platform::HWND window = target->GetSafeHwnd())
                platform::PostMessage(window, kMsgSignalCancel, static_cast<platform::WPARAM>(signalNumber),
                                      0);
        });
    }
    ~SignalCancelScope() {
        SetSignalCancelHandler(std::move(m_next));
        platform::ResumePrompts();
        platform::ResumeRemoteSends();
    }
    SignalCancelScope(const SignalCancelScope&) = delete;
    SignalCancelScope& operator=(const SignalCancelScope&) = delete;

    // The cancel path from the end of the scope on, set in one step with the scope's removal: a
    // signal on its way then meets the one or the other, never none.
    void HandOverTo(SignalCancelHandler next) { m_next = std::move(next); }

private:
    SignalCancelHandler m_next;
};

} // namespace

CHalvynWin32ClientApp::CHalvynWin32ClientApp() {
    (void)g_refreshListMessage;
    {
        std::unique_ptr<CLog> sysUtil(SysUtil::GetSysUtilLogger());
        InetManager::Initialize(sysUtil.get(), "InetManager::StaticInitialize");
    }
    CJob::GetLogger();
    CMThreadedJobQ::GetLogger();
    CJobExecuter::GetLogger();
    RuftError::InitializeErrorTable();
}

CHalvynWin32ClientApp::~CHalvynWin32ClientApp() {
    {
        std::unique_ptr<CLog> sysUtil(SysUtil::GetSysUtilLogger());
        InetManager::Uninitialize(sysUtil.get(), "InetManager::StaticFinalize");
    }
    CJob::DeleteLogger();
    CMThreadedJobQ::DeleteLogger();
    CJobExecuter::DeleteLogger();
    // A RUFT session left behind ends with its jobs, then the manager access with its thread.
    PersistentTarvoConnection::DeleteLeftoverSession(GetLogger());
    CFileProcessor::DeleteLogger();
    RuftInterface::StaticFinalize(GetLogger());
    RuftError::DeleteErrorTable();
    ReleaseSendMessageTraceSwitches();
}

CLog* CHalvynWin32ClientApp::GetLogger() {
    if (!m_logger)
        m_logger.reset(::GetLogger("vrk"));
    return m_logger.get();
}

uint32_t CHalvynWin32ClientApp::ApplicationRecoveryCallback(void* /*parameter*/) {
    LogTo(GetLogger(), kLogInfo, StringFormat("%s - Recovery manager is in play", ""));
    return 0;
}

bool CHalvynWin32ClientApp::StartsWith(const std::string& text, const char* option, size_t count,
                                       bool exact) {
    if (text.size() < count)
        return false;
    return exact ? text.compare(0, count, option, count) == 0
                 : ::strncasecmp(text.c_str(), option, count) == 0;
}

std::string CHalvynWin32ClientApp::GetModuleFileName() {
    std::vector<char> buffer(PATH_MAX + 1, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
}

CHalvynWin32ClientApp::FinderValues CHalvynWin32ClientApp::DebugTransferValues() {
    FinderValues values;
    values.sendTo = "debug.transfer@perovex.test";
    values.userName = "debug.transfer@perovex.test";
    values.processId = 28603;
    values.server = "localhost";
    values.port = 443;
    return values;
}

bool CHalvynWin32ClientApp::InitInstance(const std::string& commandLine) {
    HWException::InstallTranslator();
    InstallSignalHandlers();
    try {
        {
            BaseSettings settings;
            settings.SetRunEntry("PerovexTransfer", GetModuleFileName());
            // The private work files (scratch folders, the ledger of temporaries) go where the
            // TempDir setting says.
            platform::UseTempFolderForPrivateFiles(settings.GetTempDir());
        }
        KeepDownloadCodeOutOfLogs(m_arguments.empty() ? CommandLineOptions::Words(commandLine) : m_arguments);
        LogTo(GetLogger(), kLogInfo, StringFormat("%s - Command line = <%s>", kWhere, commandLine.c_str()));
        return RunChain(commandLine);
    } catch (const Tarvo::RuftManager::Exception& error) {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - Exception thrown: %s", kWhere, error.GetMessage().c_str()));
        throw;
    } catch (const ErrorCodeException& error) {
        const uint32_t value = error.Code();
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - dword exception <%d><0x%08x> class <%s>", kWhere, value, value,
                           TypeName(typeid(error)).c_str()));
        throw;
    } catch (const std::exception& error) {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - & exception <%s> class <%s>", kWhere, error.what(),
                           TypeName(typeid(error)).c_str()));
        throw;
    } catch (const HWException& error) {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - HWEXCEPTION class <%s>", kWhere, TypeName(typeid(error)).c_str()));
        LogCaughtHWException(kWhere, GetLogger(), error);
        throw std::runtime_error("hardware fault"); // logged here: the callers see a plain failure
    } catch (...) {
        LogTo(GetLogger(), kLogInfo, StringFormat("%s - exception <...>", kWhere));
        throw;
    }
}

void CHalvynWin32ClientApp::KeepDownloadCodeOutOfLogs(const std::vector<std::string>& arguments) {
    // "-download HOST PORT CODE USER", wherever the option stands (a "-noupgrade" may come first):
    // the code, whole as given, is the download's key and is masked in every log line from here on.
    const auto option = std::find_if(arguments.begin(), arguments.end(), [](const std::string& word) {
        return CommandLineOptions::IsOption(word, "-download");
    });
    if (option == arguments.end())
        return;
    const std::vector<std::string> fields =
        CommandLineOptions::SplitDownloadArguments(std::vector<std::string>(option + 1, arguments.end()))
            .fields;
    if (fields.size() > 2)
        AddLogSecret(fields[2]);
}

bool CHalvynWin32ClientApp::RunChain(const std::string& commandText) {
    if (StartsWith(commandText, "/RegServer", 10)) {
        LogTo(GetLogger(), kLogInfo, "Processing /RegServer command by returning TRUE");
        return true; // registration needs nothing here
    }
    // The program's own arguments, each whole; a line given as one text is cut at its blanks.
    const std::vector<std::string> programArguments =
        m_arguments.empty() ? CommandLineOptions::Words(commandText) : m_arguments;
    if (const std::string fault = CommandLineOptions::Fault(programArguments); !fault.empty()) {
        ReportCommandLineFault(commandText, fault);
        return false;
    }
    // Every step below goes by this one reading of the line: an option in any case, each
    // argument whole, the upgrade option wherever the user put it.
    CommandLineOptions::Reading line = CommandLineOptions::Read(programArguments);
    m_start = StartOf(line);
    CFileProcessor reader;
    if (CommandLineOptions::IsOption(line.option, "-file") && !FollowTransferFile(reader, line))
        return false;
    if (CommandLineOptions::IsOption(line.option, "-onetime")) {
        ShowOneTimeCode();
        LogTo(GetLogger(), kLogInfo, StringFormat("%s - normal exit", kWhere));
        return false;
    }
    if (IsFinderOption(line.option) && !FollowFinder(reader, line))
        return false;
    RunTask(line, reader);
    LogTo(GetLogger(), kLogInfo, StringFormat("%s - normal exit", kWhere));
    return false;
}

AgentStart CHalvynWin32ClientApp::StartOf(const CommandLineOptions::Reading& line) {
    if (CommandLineOptions::IsOption(line.option, "-file"))
        return AgentStart::TransferFile;
    // The control's page starts the upload of its tracking file and names its window.
    const bool control =
        std::any_of(line.arguments.begin(), line.arguments.end(),
                    [](const std::string& word) { return CommandLineOptions::IsOption(word, "-xhwnd"); });
    return CommandLineOptions::IsOption(line.option, "-transfer") && control ? AgentStart::WebPage
                                                                             : AgentStart::CommandLine;
}

bool CHalvynWin32ClientApp::IsFinderOption(const std::string& option) {
    return CommandLineOptions::IsOption(option, "-finder") ||
           CommandLineOptions::IsOption(option, "-findersend") ||
           CommandLineOptions::IsOption(option, "-debugTransfer");
}

bool CHalvynWin32ClientApp::FollowTransferFile(CFileProcessor& reader, CommandLineOptions::Reading& line) {
    const std::string path = CommandLineOptions::Joined(line.arguments);
    switch (ProcessTransferFile(reader, path)) {
    case CFileProcessor::kAccepted:
        line = TransferFileReading(reader, line.upgradeOption);
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - transfer file gives command line <%s>", kWhere,
                           reader.GetCommandLine().c_str()));
        return true;
    case CFileProcessor::kError:
        SetExitStatus(AgentExitStatus::BadArguments);
        ShowMessageBox(StringFormat("The transfer file <%s> cannot be used: %s. Nothing was sent or "
                                    "fetched.\n\nWhat to do next: download a new transfer file from the "
                                    "server's web page and open it; contact the site's support if this "
                                    "happens again.",
                                    path.c_str(), reader.GetFailure().c_str()),
                       "Error", platform::MB_ICONERROR);
        return false;
    case CFileProcessor::kExpired:
        SetExitStatus(AgentExitStatus::BadArguments);
        ShowMessageBox(
            StringFormat("The transfer file <%s> has expired: the server's web page gives a transfer "
                         "file for a limited time only. Nothing was sent or fetched.\n\nWhat to do "
                         "next: download a new transfer file from the server's web page and open it "
                         "at once.",
                         path.c_str()),
            "Expired!", platform::MB_ICONEXCLAMATION);
        return false;
    case CFileProcessor::kNeedsPerson:
        SetExitStatus(AgentExitStatus::BadArguments);
        ShowMessageBox(
            StringFormat("The transfer file <%s> starts the finder, which asks on a terminal for the "
                         "folders to send, and this run has no terminal. The file is kept.\n\nWhat "
                         "to do next: run Pellum -file with it on a terminal.",
                         path.c_str()),
            "Error", platform::MB_ICONERROR);
        return false;
    case CFileProcessor::kNotSupported:
        SetExitStatus(AgentExitStatus::BadArguments);
        ShowMessageBox("Sorry, at this time we cannot fulfill you request.\n\nPlease get the latest version. "
                       "Thank you!",
                       "Sorry!", platform::MB_OK);
        return false;
    default:
        // The upgrade page was opened instead: the file's task is not done, and nothing further
        // matches the line.
        SetExitStatus(AgentExitStatus::BadArguments);
        line = {};
        return true;
    }
}

CommandLineOptions::Reading CHalvynWin32ClientApp::TransferFileReading(const CFileProcessor& reader,
                                                                       const std::string& upgradeOption) {
    // The file's task with its fields, each whole as the file holds it (a user name or a tracking
    // file's path with blanks stays one).
    CommandLineOptions::Reading line;
    line.upgradeOption = upgradeOption;
    const std::string& text = reader.GetCommandLine();
    const size_t blank = text.find(' ');
    line.option = text.substr(0, blank);
    if (CommandLineOptions::IsOption(line.option, "-download"))
        line.arguments = reader.GetDownloadArguments();
    else if (blank != std::string::npos)
        line.arguments = {text.substr(blank + 1)};
    // The upload and the download read their upgrade option among their arguments.
    if (!upgradeOption.empty() && !line.arguments.empty())
        line.arguments.push_back(upgradeOption);
    return line;
}

bool CHalvynWin32ClientApp::FollowFinder(CFileProcessor& reader, CommandLineOptions::Reading& line) {
    const bool finder = !CommandLineOptions::IsOption(line.option, "-debugTransfer");
    FinderValues values = DebugTransferValues();
    if (finder && !FinderValuesOfTransferFile(reader, values))
        return false;
    // The upload of a transfer file is this agent's before the user picks anything to send.
    if (values.transfer && !TakeTransfer(*values.transfer))
        return false;
    const FinderResult found = RunFinder(values);
    const bool sends = !CommandLineOptions::IsOption(line.option, "-finder");
    // A tracking file the finder could not write sends nothing (the finder told the user).
    if (found.result == platform::kIdOk && sends && !found.transferFile.empty()) {
        line.option = "-transfer";
        line.arguments = {found.transferFile};
        if (!line.upgradeOption.empty())
            line.arguments.push_back(line.upgradeOption);
        m_uploadsFinderFile = true;
        return true;
    }
    if (found.stopSignal != 0) {
        m_exitStatus = InterruptedExitStatus(found.stopSignal);
        platform::WriteToTerminal(StoppedQuestionLine(found.stopSignal, "The finder", "nothing was sent") +
                                  " What to do next: " + AgentRunAgainStep(m_start) +
                                  " to choose the folders.\n");
    } else if (found.result != platform::kIdOk) {
        SetExitStatus(AgentExitStatus::Cancelled);
        platform::WriteToTerminal("The finder was cancelled: nothing was sent. What to do next: " +
                                  AgentExitAdvice(static_cast<int>(AgentExitStatus::Cancelled), m_start) +
                                  ".\n");
    } else if (sends)
        SetExitStatus(AgentExitStatus::TransferFailed);
    LogTo(GetLogger(), kLogInfo, StringFormat("%s - normal exit", kWhere));
    return false;
}

bool CHalvynWin32ClientApp::FinderValuesOfTransferFile(CFileProcessor& reader, FinderValues& values) {
    values = FinderValues();
    values.sendTo = reader.GetValue("sendTo");
    values.userName = reader.GetValue("userName");
    values.processId = static_cast<int32_t>(std::atol(reader.GetValue("processId").c_str()));
    values.server = reader.GetValue("server");
    if (const std::string code = reader.GetValue("transferCode"); !code.empty())
        values.transfer = TransferIdentity::OfCode(code, "upload", values.server);
    // A port is read one way everywhere; one that is not a port ends the run before the user picks
    // anything to send.
    const std::string port = reader.GetValue("port");
    // The server the upload would go to is refused before the user picks anything to send.
    if (port.empty() || DownloadThread::ParsePort(port, values.port))
        return (values.server.empty() && port.empty()) || AcceptServerAddress(values.server, values.port);
    LogTo(
        GetLogger(), kLogError,
        StringFormat("%s - the transfer file's server port <%s> is not a port number", kWhere, port.c_str()));
    ShowMessageBox(
        StringFormat("The transfer file names the server port <%s>, which is not a port number.\n\n"
                     "Nothing was sent - please contact support.",
                     port.c_str()),
        "Error", platform::MB_ICONERROR);
    SetExitStatus(AgentExitStatus::BadArguments);
    return false;
}

void CHalvynWin32ClientApp::RunTask(const CommandLineOptions::Reading& line, CFileProcessor& reader) {
    using CommandLineOptions::IsOption;
    const bool download = IsOption(line.option, "-download");
    const bool upload = IsOption(line.option, "-transfer");
    const bool upgradeCheck = IsOption(line.option, "-upgrade") && line.arguments.empty();
    // A task that talks to the server has the trust store loaded while its window and settings
    // are set up, not before its first request.
    std::jthread trustStore;
    if (download || upload || upgradeCheck)
        trustStore = platform::TlsClientContexts::PrepareInBackground();
    if (download) {
        if (AcceptDownloadRequest(line.arguments))
            RunDownload(line.arguments);
    } else if (upload) {
        m_uploadArguments = line.arguments;
        RunUpload(CommandLineOptions::Joined(line.arguments), reader.GetValue("transferCode"));
    } else if (IsOption(line.option, "-settings")) {
        RunSettings();
    } else if (IsOption(line.option, "-dicomdir")) {
        const std::string folder = CommandLineOptions::Joined(line.arguments);
        if (AcceptDicomDirFolder(folder))
            RunDicomDir(folder);
    } else if (upgradeCheck) {
        RunUpgradeCheck();
    } else if (m_exitStatus == 0) {
        ReportNoTask(line);
    }
}

int32_t CHalvynWin32ClientApp::ProcessTransferFile(CFileProcessor& reader, const std::string& path) {
    return reader.Process(path);
}

int CHalvynWin32ClientApp::ShowMessageBox(const std::string& text, const std::string& caption,
                                          uint32_t type) {
    return platform::MessageBox(0, text, caption, type);
}

CHalvynWin32ClientApp::FinderResult CHalvynWin32ClientApp::RunFinder(const FinderValues& values) {
    CFinderDlg dialog;
    dialog.SetSendTo(values.sendTo);
    dialog.SetUserName(values.userName);
    dialog.ProcessId = values.processId;
    dialog.SetServer(values.server);
    dialog.Port = values.port;
    dialog.Transfer = values.transfer;
    // A stop signal ends a question waiting on the terminal and cancels the finder; the run then
    // ends with the signal's status and a line of its own. (A second one ends the process as the
    // signal would.)
    FinderResult result;
    RunOutcome outcome;
    {
        SignalCancelScope signals(dialog, &outcome);
        result.result = dialog.DoModal();
    }
    if (outcome.IsDecided()) {
        result.result = platform::kIdCancel;
        result.stopSignal = outcome.ExitStatus() - static_cast<int>(AgentExitStatus::Interrupted);
        return result;
    }
    if (result.result == platform::kIdOk)
        result.transferFile = dialog.GetTransferFile();
    return result;
}

bool CHalvynWin32ClientApp::IsHelpRequest(const std::string& commandText) {
    const std::vector<std::string> words = CommandLineOptions::Words(commandText);
    return words.size() == 1 && IsHelpOption(words[0]);
}

bool CHalvynWin32ClientApp::IsHelpOption(const std::string& word) {
    return CommandLineOptions::IsOption(word, "-h") || CommandLineOptions::IsOption(word, "--help") ||
           CommandLineOptions::IsOption(word, "-help");
}

void CHalvynWin32ClientApp::ReportNoTask(const CommandLineOptions::Reading& line) {
    using CommandLineOptions::IsOption;
    if (IsHelpOption(line.option)) {
        // On a terminal the usage is broken to its width, in its encoding; a pipe or a file gets it
        // as it stands.
        std::fputs(
            ::isatty(STDOUT_FILENO)
                ? platform::TerminalBytes(STDOUT_FILENO, platform::OwnTerminalEncoding(), kUsage).c_str()
                : kUsage,
            stdout);
        std::fflush(stdout);
        return;
    }
    if (IsOption(line.option, "--version")) {
        std::printf("Pellum %s\n", kAgentVersion);
        std::fflush(stdout);
        return;
    }
    if (IsOption(line.option, "-test")) {
        // The control's self-test starts the agent so: it is there and it runs; nothing more to do.
        LogTo(GetLogger(), kLogInfo, StringFormat("%s - started by the self-test: nothing to do", kWhere));
        return;
    }
    SetExitStatus(AgentExitStatus::BadArguments);
    LogTo(GetLogger(), kLogWarn,
          StringFormat("%s - the option <%s> names no task", kWhere, line.option.c_str()));
    // An option of the agent that names no task on its own ("-noupgrade" goes before another), or a
    // word that is none, named as the user typed it, on its line.
    const std::string option = platform::VisibleLine(line.option);
    if (line.option.empty())
        platform::WriteToTerminal(std::string("Pellum: no task given.\n") + kUsage);
    else if (CommandLineOptions::IsUpgradeOption(line.option))
        platform::WriteToTerminal("Pellum: <" + option + "> names no task on its own; nothing was done.\n" +
                                  kUsage);
    else
        platform::WriteToTerminal("Pellum: unknown option <" + option + ">; nothing was done.\n" + kUsage);
}

void CHalvynWin32ClientApp::ReportCommandLineFault(const std::string& commandText, const std::string& fault) {
    SetExitStatus(AgentExitStatus::BadArguments);
    LogTo(GetLogger(), kLogWarn,
          StringFormat("%s - the command line <%s> is refused: %s", kWhere, commandText.c_str(),
                       fault.c_str()));
    // One line, whatever the word it names holds.
    platform::WriteToTerminal("Pellum: " + platform::VisibleLine(fault) + "; nothing was done.\n" + kUsage);
}

void CHalvynWin32ClientApp::RunUpgradeCheck() {
    CUpgradeCheckDlg dialog;
    {
        SignalCancelScope signals(dialog);
        dialog.DoModal();
        // Inside the scope: a stop signal also ends the boxes of an answer still on its way.
        dialog.WaitForThreadCompletion(0);
    }
    m_exitStatus = dialog.ExitStatus();
    LogTo(GetLogger(), kLogInfo,
          StringFormat("%s - the upgrade check ends with exit status <%d>", kWhere, m_exitStatus));
}

void CHalvynWin32ClientApp::RunProgressDialog(SystemTrayDlg& dialog, const std::string& timerLabel,
                                              const std::string& item) {
    StopWatch watch;
    watch.Start();
    {
        SignalCancelScope signals(dialog, &dialog.GetOutcome(), true);
        dialog.DoModal();
        // The task has told how it ended: a stop signal from here to the exit changes nothing (the
        // run closes by itself, with the task's own status); a second one ends the process at once,
        // with that status too.
        if (dialog.GetOutcome().IsDecided()) {
            SetTaskExitStatus(dialog.GetOutcome().ExitStatus());
            signals.HandOverTo([](int) {});
        }
    }
    dialog.WaitForThreadCompletion(SystemTrayDlg::kDefaultThreadWaitTimeout);
    dialog.DestroyWindow();
    LogTimer(watch, timerLabel, item, 0);
    m_exitStatus = dialog.GetOutcome().ExitStatus();
    // A completion the server took while the thread closed may have turned a stop into a success.
    if (dialog.GetOutcome().IsDecided())
        SetTaskExitStatus(m_exitStatus);
    LogTo(GetLogger(), kLogInfo,
          StringFormat("%s - the task ends with exit status <%d>", kWhere, m_exitStatus));
    // A stopped transfer's screen ends on what ended, not on "Stopping...".
    if (const std::string line = StoppedTransferLine(m_exitStatus, item == "-transfer", m_start);
        !line.empty())
        platform::WriteToTerminal(line + "\n");
}

bool CHalvynWin32ClientApp::TakeTransfer(const TransferIdentity& transfer) {
    if (m_transferLock && m_transferLock->Key() == transfer.Key())
        return true;
    auto lock = std::make_unique<TransferLock>(transfer.Key());
    switch (lock->GetState()) {
    case TransferLock::State::Taken:
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - %s is run by this agent alone", kWhere, transfer.Description().c_str()));
        m_transferLock = std::move(lock);
        return true;
    case TransferLock::State::Unavailable:
        // Nobody is known to run it: the transfer goes on as it would without the lock.
        LogTo(GetLogger(), kLogWarn,
              StringFormat("%s - %s cannot be locked (%s); it runs without the lock", kWhere,
                           transfer.Description().c_str(), std::strerror(lock->Error())));
        return true;
    case TransferLock::State::HeldElsewhere:
        break;
    }
    const std::string agent = lock->HolderPid() > 0 ? StringFormat("another agent (process %d)",
                                                                   static_cast<int>(lock->HolderPid()))
                                                    : std::string("another agent");
    LogTo(GetLogger(), kLogError,
          StringFormat("%s - %s is run by %s: this agent ends", kWhere, transfer.Description().c_str(),
                       agent.c_str()));
    SetExitStatus(AgentExitStatus::BadArguments);
    std::string text =
        transfer.Description() + " is already run by " + agent +
        ".\n\nThis agent ends and leaves the transfer to it; start the transfer again once that "
        "agent has ended if it did not complete.";
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    ShowMessageBox(text, "Transfer Already Running", platform::MB_ICONEXCLAMATION);
    return false;
}

void CHalvynWin32ClientApp::RunUpload(const std::string& arguments, const std::string& transferCode) {
    // A transfer file's upload is its code; one set up afresh is its tracking file.
    const std::optional<TransferIdentity> transfer =
        transferCode.empty()
            ? TransferIdentity::OfTrackingFile(
                  m_uploadArguments ? CUploadDlg::ParseApiArguments(*m_uploadArguments).trackingFile
                                    : CUploadDlg::ParseApiInfo(arguments).trackingFile)
            : TransferIdentity::OfCode(transferCode, "upload", std::string());
    if (transfer && !TakeTransfer(*transfer))
        return;
    CUploadDlg dialog;
    if (m_uploadArguments)
        dialog.SetApiArguments(*m_uploadArguments);
    else
        dialog.SetApiInfo(arguments);
    if (!transferCode.empty())
        dialog.SetTransferCode(transferCode);
    dialog.SetDeleteTrackingFileWhenSent(m_uploadsFinderFile);
    RunProgressDialog(dialog, "HalvynClient::Transfer", "-transfer");
}

void CHalvynWin32ClientApp::RunDownload(const std::vector<std::string>& arguments) {
    // A line that names no download is refused by the dialog, with the reason.
    const CDownloadDlg::ApiInfo info = CDownloadDlg::ParseApiArguments(arguments);
    std::string code;
    std::string user;
    DownloadThread::SplitTransferCode(info.transferCode, code, user);
    if (info.problem.empty() && !code.empty() &&
        !TakeTransfer(TransferIdentity::OfCode(code, "download", info.remoteHost)))
        return;
    CDownloadDlg dialog;
    dialog.SetApiArguments(arguments);
    RunProgressDialog(dialog, "HalvynClient::Download", "-download");
}

bool CHalvynWin32ClientApp::AcceptDownloadRequest(const std::vector<std::string>& arguments) {
    const CDownloadDlg::ApiInfo info = CDownloadDlg::ParseApiArguments(arguments);
    if (!info.problem.empty()) {
        SetExitStatus(AgentExitStatus::BadArguments);
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - the download request is not usable: %s", kWhere, info.problem.c_str()));
        ShowMessageBox(CDownloadDlg::RequestProblemText(info.problem), "Download Failed To Start",
                       platform::MB_OK | platform::MB_ICONERROR);
        return false;
    }
    int32_t port = 0;
    DownloadThread::ParsePort(info.remotePort, port);
    return AcceptServerAddress(info.remoteHost, port);
}

bool CHalvynWin32ClientApp::AcceptServerAddress(const std::string& host, int32_t port) {
    BaseSettings settings(GetLogger());
    if (!DownloadThread::GetApiUrl(host, port, settings.GetAllowNonHTTPS()).empty())
        return true;
    SetExitStatus(AgentExitStatus::BadArguments);
    LogTo(GetLogger(), kLogError,
          StringFormat("%s - the server <%s> port <%d> is refused before anything is asked or sent", kWhere,
                       host.c_str(), static_cast<int>(port)));
    ShowMessageBox(DownloadThread::RefusedAddressText(host, port), "Invalid Configuration",
                   platform::MB_ICONERROR);
    return false;
}

void CHalvynWin32ClientApp::RunSettings() {
    CSettingsDlg dialog;
    {
        SignalCancelScope signals(dialog);
        dialog.DoModal();
    }
    // A log transfer or upgrade check still under way is cancelled; its thread ends before the
    // dialog goes.
    dialog.WaitForThreadCompletion(0);
    if (const int signalNumber = dialog.GetStopSignal(); signalNumber != 0) {
        m_exitStatus = InterruptedExitStatus(signalNumber);
        platform::WriteToTerminal(
            StoppedQuestionLine(signalNumber, "The settings dialog", "nothing was stored") + "\n");
    }
}

std::string CHalvynWin32ClientApp::DicomDirFolderFault(const std::string& folder) {
    if (folder.find_first_not_of(' ') == std::string::npos)
        return "no folder given";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR
                   ? StringFormat("the folder <%s> does not exist", folder.c_str())
                   : StringFormat("the folder <%s> cannot be reached (%s)", folder.c_str(),
                                  std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return StringFormat("<%s> is not a folder", folder.c_str());
    return {};
}

bool CHalvynWin32ClientApp::AcceptDicomDirFolder(const std::string& folder) {
    // Only a folder that is there is read and written: an empty one would have meant the whole
    // file system, with the DICOMDIR files written at its root.
    const std::string fault = DicomDirFolderFault(folder);
    if (fault.empty())
        return true;
    SetExitStatus(AgentExitStatus::BadArguments);
    LogTo(GetLogger(), kLogWarn, StringFormat("%s - -dicomdir refused: %s", kWhere, fault.c_str()));
    platform::WriteToTerminal("Pellum: -dicomdir FOLDER: " + platform::VisibleLine(fault) +
                              "; nothing was written.\n" + kUsage);
    return false;
}

void CHalvynWin32ClientApp::RunDicomDir(const std::string& directory) {
    // The disc-output test: both DICOMDIR variants of the folder, no dialog.
    std::vector<std::string> summaries;
    const Outcome written = CCDROMBurnAction::TestDicomDirInterface(directory, &summaries);
    for (const std::string& summary : summaries)
        platform::WriteToTerminal(summary + "\n");
    if (!written) {
        SetExitStatus(AgentExitStatus::TransferFailed);
        const std::string& why = written.Words();
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - writing the DICOMDIR files for <%s> failed: %s", kWhere, directory.c_str(),
                           why.c_str()));
        platform::WriteToTerminal(StringFormat("Pellum: -dicomdir %s: no DICOMDIR was written: %s.\n",
                                               directory.c_str(), why.c_str()));
    }
}

void CHalvynWin32ClientApp::ShowOneTimeCode() {
    const std::string path = GetModuleFileName();
    FileHandle::Handle file = FileHandle::CreateFile(
        GetLogger(), false, path, FileHandle::kGenericRead, FileHandle::kShareRead | FileHandle::kShareWrite,
        nullptr, FileHandle::kOpenExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, kWhere);
    if (file == FileHandle::kInvalidHandle) {
        ReportNoOneTimeCode(path, StringFormat("it cannot be read (%s)", std::strerror(errno)));
        return;
    }
    const int64_t size = FileHandle::GetFileSize64(file);
    char code[37] = {};
    uint32_t got = 0;
    const bool read = size >= 36 && ::lseek(file, static_cast<off_t>(size - 36), SEEK_SET) >= 0 &&
                      FileHandle::ReadFile(file, code, 36, &got) && got == 36;
    FileHandle::CloseHandle(file, GetLogger(), kWhere, false, path);
    // The code is stored as the file's last 36 characters, all of them visible.
    const bool isCode = read && std::all_of(code, code + 36, [](char c) { return c > ' ' && c < 0x7f; });
    if (isCode)
        ShowMessageBox(StringFormat("Code: %s", code), "ONE MORE TIME!", platform::MB_OK);
    else
        ReportNoOneTimeCode(path, "no code is stored at its end (its last 36 bytes are no code)");
}

void CHalvynWin32ClientApp::ReportNoOneTimeCode(const std::string& path, const std::string& fault) {
    SetExitStatus(AgentExitStatus::BadArguments);
    LogTo(GetLogger(), kLogError,
          StringFormat("%s - -onetime: the program file <%s>: %s", kWhere, path.c_str(), fault.c_str()));
    ShowMessageBox(
        StringFormat("The program file <%s> holds no one-time code: %s.", path.c_str(), fault.c_str()),
        "ONE MORE TIME!", platform::MB_OK | platform::MB_ICONERROR);
}
