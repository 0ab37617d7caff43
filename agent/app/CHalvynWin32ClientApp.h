// The agent's application object: process-wide set-up and clean-up, and the run of one task
// chosen by the command line.
#pragma once

#include "app/CommandLineOptions.h"
#include "app/RunOutcome.h"
#include "app/TransferIdentity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLog;
class CFileProcessor;
class SystemTrayDlg;
class TransferLock;

class CHalvynWin32ClientApp {
public:
    CHalvynWin32ClientApp();
    virtual ~CHalvynWin32ClientApp();
    CHalvynWin32ClientApp(const CHalvynWin32ClientApp&) = delete;
    CHalvynWin32ClientApp& operator=(const CHalvynWin32ClientApp&) = delete;

    // The whole run for the command text (the arguments after the program name). True only
    // for "/RegServer". Exceptions are logged by type and passed on.
    bool InitInstance(const std::string& commandLine);
    // The arguments the program was given, each whole: an upload's options and its tracking file's
    // path are read from them, not from the joined command line.
    void SetArguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }

    CLog* GetLogger();
    // The exit status of the run (AgentExitStatus): 0 only when the task succeeded.
    int GetExitStatus() const { return m_exitStatus; }
    // " - Recovery manager is in play"; 0.
    uint32_t ApplicationRecoveryCallback(void* parameter);

    // What the finder gets before it runs, and what it gives back.
    struct FinderValues {
        std::string sendTo;
        std::string userName;
        int32_t processId = 0;
        std::string server;
        int32_t port = 0;
        // The upload the transfer file names, when it names one: its tracking file notes it.
        std::optional<TransferIdentity> transfer;
    };
    struct FinderResult {
        int result = 0; // the dialog's result (1: Send Now)
        std::string transferFile;
        int stopSignal = 0; // the stop signal that ended the finder (0: none)
    };

    // The test values of "-debugTransfer".
    static FinderValues DebugTransferValues();
    // The agent's own executable.
    static std::string GetModuleFileName();
    // Compares the first `count` characters of `text` with `option`; `exact` keeps case.
    static bool StartsWith(const std::string& text, const char* option, size_t count, bool exact = false);
    // True when the text asks for the usage alone ("-h", "--help", "-help").
    static bool IsHelpRequest(const std::string& commandText);

protected:
    // The steps of a run; tests replace them to see the chain's decisions.
    virtual int32_t ProcessTransferFile(CFileProcessor& reader, const std::string& path);
    // Masks the transfer code of a "-download" line in every log line from here on.
    static void KeepDownloadCodeOutOfLogs(const std::vector<std::string>& arguments);
    virtual int ShowMessageBox(const std::string& text, const std::string& caption, uint32_t type);
    virtual FinderResult RunFinder(const FinderValues& values);
    // The download's arguments, each whole: HOST PORT CODE, the user name's words, then options.
    virtual void RunDownload(const std::vector<std::string>& arguments);
    virtual void RunUpload(const std::string& arguments, const std::string& transferCode);
    virtual void RunSettings();
    // "-upgrade" alone: the check for a newer agent.
    virtual void RunUpgradeCheck();
    // "-dicomdir FOLDER" with a folder that exists (it is checked before).
    virtual void RunDicomDir(const std::string& directory);
    virtual void ShowOneTimeCode();

    // One progress dialog run: modal loop, wait for its threads, timing line; the exit status
    // becomes the dialog's outcome.
    void RunProgressDialog(SystemTrayDlg& dialog, const std::string& timerLabel, const std::string& item);
    void SetExitStatus(AgentExitStatus status) { m_exitStatus = static_cast<int>(status); }
    // Takes the transfer for this process until it ends (nothing to do when it holds it already).
    // False, with the user told and the exit status set, when another agent runs it now.
    bool TakeTransfer(const TransferIdentity& transfer);

    // The upload that follows is of the tracking file the finder just wrote.
    bool m_uploadsFinderFile = false;
    std::vector<std::string> m_arguments;
    // The upload's arguments, each whole, when known (the program's own, or the finder's tracking
    // file); otherwise the upload reads the command line.
    std::optional<std::vector<std::string>> m_uploadArguments;
    // The same for a download (the program's own, or the transfer file's fields).
    std::optional<std::vector<std::string>> m_downloadArguments;

private:
    // The option chain: each step reads the line's one reading, and some replace it.
    bool RunChain(const std::string& commandText);
    // How the line starts the run: from a transfer file, from the control's page, or a command.
    static AgentStart StartOf(const CommandLineOptions::Reading& line);
    // "-finder", "-findersend" or "-debugTransfer", in any case.
    static bool IsFinderOption(const std::string& option);
    // "-file": the transfer file's task replaces the line. False when the run ends here.
    bool FollowTransferFile(CFileProcessor& reader, CommandLineOptions::Reading& line);
    // The task of the transfer file `reader` accepted, with the line's upgrade option.
    static CommandLineOptions::Reading TransferFileReading(const CFileProcessor& reader,
                                                           const std::string& upgradeOption);
    // "-finder", "-findersend", "-debugTransfer": the finder runs; a sending one's upload becomes
    // the line. False when the run ends here (its "normal exit" line written, unless the transfer
    // file's values were refused).
    bool FollowFinder(CFileProcessor& reader, CommandLineOptions::Reading& line);
    bool FinderValuesOfTransferFile(CFileProcessor& reader, FinderValues& values);
    // The task the text names, or the report that it names none.
    void RunTask(const CommandLineOptions::Reading& line, CFileProcessor& reader);
    // "-h", "--help" or "-help", in any case.
    static bool IsHelpOption(const std::string& word);
    // Why "-dicomdir" cannot work on `folder` (none given, missing, not a folder); empty when it can.
    static std::string DicomDirFolderFault(const std::string& folder);
    // True for a folder "-dicomdir" may work on; otherwise the fault and the usage on standard error
    // and status 2.
    bool AcceptDicomDirFolder(const std::string& folder);
    // A line that names no task: the usage (standard output and status 0 for "-h"/"--help", standard
    // error and status 2 otherwise, the option named as typed); "--version" writes the version;
    // "-test" ends quietly with status 0.
    void ReportNoTask(const CommandLineOptions::Reading& line);
    // "-onetime" found no code in the program file at `path`: the box names the file and `fault`;
    // status 2.
    void ReportNoOneTimeCode(const std::string& path, const std::string& fault);
    // A "-download" line whose fields are all there and whose server address may be used; otherwise
    // the box that says why and status 2, before anything is asked (no upgrade check either).
    bool AcceptDownloadRequest(const std::vector<std::string>& arguments);
    // A server address the agent may connect to (port 443, or another with AllowNonHTTPS);
    // otherwise the box naming host and port, and status 2.
    bool AcceptServerAddress(const std::string& host, int32_t port);
    // A line the options refuse (`fault` says why): the fault and the usage on standard error;
    // status 2.
    void ReportCommandLineFault(const std::string& commandText, const std::string& fault);
    std::unique_ptr<CLog> m_logger;
    int m_exitStatus = 0;
    AgentStart m_start = AgentStart::CommandLine;
    // The lock of the transfer this process runs; held until the process ends.
    std::unique_ptr<TransferLock> m_transferLock;
};

// The message a stop signal posts to the running dialog; the dialog cancels as its Cancel
// button would, without asking.
inline constexpr uint32_t kMsgSignalCancel = 0x8000 + 0x51;
