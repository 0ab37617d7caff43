/*
 * Carries one download from the dialog's record to a result code and a closing message. Execute is
 * the outer shell that turns exceptions into a result, Run checks the server address and splits
 * the transfer code, and RunManager sets up the manager, chooses the transport and starts the
 * transfer. Early stops and failures are reported to the dialog by window message, and many also
 * record an exit status in the record's Outcome. The logger and the test hook are shared by the
 * whole process, and the hook is guarded by a mutex. The remaining functions are helpers for
 * addresses, ports, codes and list entries.
 */
#include "app/DownloadThread.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/ProcessWideLogger.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "app/AgentVersion.h"
#include "app/RunOutcome.h"
#include "app/SystemTrayDlg.h"
#include "app/TransferDlgSupport.h"
#include "app/TypeName.h"
#include "app/VrkDownloadStruct.h"
#include "platform/core/SystemPaths.h"
#include "platform/ui/MessageBox.h"
#include "ruft/RuftError.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/session/PersistentManager.h"
#include "ruft/session/PersistentTarvoConnection.h"

#include <sys/stat.h>

#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#ifdef PEROVEX_HAVE_DOWNLOAD_RUN
#include "output/StoreAndDiscOutputActions.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"
#endif

namespace {

constexpr const char* kWhere = "DownloadThread::Execute";

ProcessWideLogger g_logger("DownloadThread");

// Guards g_runForTests, which one thread may set while a download thread reads it.
std::mutex g_runMutex;
DownloadThread::DownloadRunForTests g_runForTests;

// Hands out a copy, so the lock is not held while the function runs and a later change does not
// disturb a run already started.
DownloadThread::DownloadRunForTests RunForTests() {
    std::lock_guard guard(g_runMutex);
    return g_runForTests;
}

LRESULT Send(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    return LoggedSendMessage(DownloadThread::GetLogger(), kWhere, window, message, wParam, lParam);
}

void Log(int level, const std::string& text) {
    LogTo(DownloadThread::GetLogger(), level, text);
}

// Tells the dialog's outcome how the run failed.
void Fail(const VrkDownloadStruct* download, AgentExitStatus status) {
    // Execute's handlers can arrive here with a null record, and a record may have no Outcome;
    // both are passed over.
    if (download && download->Outcome)
        download->Outcome->SetFailure(status);
}

bool IsPlainHostCharacter(char c) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// A host name, an IPv4 address or a bracketed IPv6 address; nothing that could change the
// meaning of the address it is put into.
bool IsUsableHost(const std::string& host) {
    if (host.empty() || host.front() == '-')
        return false;
    if (host.front() == '[') {
        // Three characters is the least that leaves something between the brackets, so "[]" is
        // refused.
        if (host.size() < 3 || host.back() != ']')
            return false;
        // Looks at the characters between the brackets only: "[::1]" passes, while
        // "[fe80::1%eth0]" fails at the '%'.
        for (size_t i = 1; i + 1 < host.size(); ++i)
            if (!std::isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.')
                return false;
        return true;
    }
    // A colon is not a plain host character, so "host:8080" and an IPv6 address without brackets
    // are refused here.
    for (char c : host)
        if (!IsPlainHostCharacter(c))
            return false;
    return true;
}

#ifdef PEROVEX_HAVE_DOWNLOAD_RUN
// Steps from the manager's creation to the end of its download run.
uint32_t RunManager(VrkDownloadStruct& download, BaseSettings& settings, const std::string& apiUrl,
                    std::string trackingId, const std::string& userName, StopWatch& watch) {
    const HWND window = download.StatusWindow;
    // Declared before the manager, which keeps a pointer to it: locals are destroyed in reverse
    // order, so this object outlives the manager.
    StoreAndDiscOutputActions outputActions;
    auto manager = std::make_unique<CZantroConnectMgr>(settings.GetLogLevel());
    manager->OutputActions = &outputActions;
    manager->ModerateLoggingEnabled = settings.IsModerateLoggingEnabled();
    manager->DetailedLoggingEnabled = settings.IsDetailedLoggingEnabled();
    manager->StatusWindow = window;
    manager->StatusWindow2 = window;
    // Both event blocks are only lent to the manager; the record keeps them and has to stay alive
    // until this function returns.
    manager->CancelEventManagementBlock = download.CancelEventManagementBlock.get();
    manager->PauseEventManagementBlock = download.PauseEventManagementBlock.get();
    manager->SetUserName(userName);
    manager->SetApiUrl(apiUrl);
    manager->SetApiKey(trackingId);
    const std::string scratch = DownloadThread::ScratchFolderOrReport(settings, "Download Failed To Start");
    if (scratch.empty()) {
        // A local cause before the transfer started (the box named the folder): the setting or
        // the environment to mend, as a bad argument is.
        Fail(&download, AgentExitStatus::BadArguments);
        Send(window, MSGB_TRANSFER_SETUP_ERROR, transfer_dlg::kSetupCauseShown, 0);
        return DownloadThread::kStoppedEarly;
    }
    manager->SetScratchDir(scratch);
    manager->SetProxyHost(settings.GetProxyServer(download.RemoteHost));
    // The same id has already served as the API key above; here it becomes the tracking id and the
    // first choice of download code, which may be replaced after the setup.
    manager->SetTrackingId(trackingId);
    manager->SetDownloadCode(trackingId);
    manager->JobIndex = 0;

    auto* postProcessing = new CMThreadedJobQ("PostProcessing");
    postProcessing->SetMaxNoOfExecuter(1, kWhere);
    manager->PostProcessingCMThreadedJobQ = postProcessing; // the manager owns it from here on

    Log(kLogInfo, StringFormat("%s - Setup Transfer", kWhere));
    // Released through XferParameters::Delete instead of plain delete. Being declared after the
    // manager, the parameters are released before it on every way out.
    std::unique_ptr<::XferParameters, void (*)(::XferParameters*)> parameters(
        manager->SetupTransfer("DownloadThread"), &::XferParameters::Delete);
    // A null result is the sign of a failed setup; the cause is then read from the manager's HTTP
    // result, last error and refusal text.
    if (!parameters) {
        Fail(&download, ExitStatusForServerFailure(manager->SetupHttpResult, manager->SetupLastError));
        Log(kLogInfo, StringFormat("%s - Unable to continue, XferParameters are NULL", kWhere));
        // The text pointer belongs to the manager. That holds because the send is synchronous: the
        // dialog has finished with the text before the manager is destroyed on return.
        Send(window, MSGB_TRANSFER_SETUP_ERROR, reinterpret_cast<WPARAM>(manager->SetupRefusalText.c_str()),
             static_cast<LPARAM>(manager->GetSetupError()));
        return DownloadThread::kStoppedEarly;
    }
    manager->ApplyLocalOverrides(DownloadThread::GetLogger(), kWhere);

    // The download code: a code kept in this transfer's in-progress entry, unless the command
    // line names one.
    if (download.InEXE >= 0) {
        // Only an entry with a second comma yields a code here; one as InExeEntry writes it has a
        // single comma and leaves the current code alone.
        const std::string kept = DownloadThread::DownloadCodeFromInExe(settings.GetInExe(download.InEXE));
        if (!kept.empty())
            manager->SetDownloadCode(kept);
    }
    // Runs after the kept code so that the command line wins. A kept code therefore stays in force
    // only when the tracking id is empty, as when the transfer code is empty or starts with a
    // blank.
    if (!trackingId.empty())
        manager->SetDownloadCode(trackingId);
    // Read back from the manager so that a new list entry carries the code really in force,
    // whichever source it came from.
    trackingId = manager->GetDownloadCode();
    // -1 asks for a new entry. Its index is stored in the record, because the removal at the end
    // of the run needs it; an index of 0 or more means the entry exists already and no second one
    // is added.
    if (download.InEXE == -1)
        download.InEXE = settings.AddInExe(
            DownloadThread::InExeEntry(download.RemoteHost, download.RemotePort, trackingId, userName));

    // RUFT when the policy asks for it and the server's UDP port answers; else streaming.
    const std::string tarvoAccessUrl = manager->SelectTarvoAccessUrl(DownloadThread::GetLogger());
    // Declared after the manager and the parameters, so it is destroyed before both.
    PersistentTarvoConnectionRelease ruft(kWhere, DownloadThread::GetLogger(),
                                          download.CancelEventManagementBlock.get());
    ruft.Session() = PersistentManager::InitializeTarvoIfAvailable(
        manager->CZantroTransferPolicy, window, DownloadThread::GetLogger(), tarvoAccessUrl, parameters.get(),
        TarvoJobType::Download, download.CancelEventManagementBlock.get());
    // WindowGone is a marker and not a session, so it is cleared before ruft is destroyed and its
    // clean-up never meets it. Returning here also skips the removal below, which leaves the
    // in-progress entry in the list.
    if (ruft.Session() == PersistentManager::WindowGone()) {
        ruft.Session() = nullptr;
        Log(kLogInfo, StringFormat("%s - the dialog has gone; the download stops", kWhere));
        return DownloadThread::kStoppedEarly;
    }

    // Must be set before the run starts, or a completion could pass unheard. The lambda holds its
    // own copy of Outcome and so does not reach back into the record.
    if (download.Outcome)
        manager->OnTransferCompleted = [outcome = download.Outcome] {
            outcome->SetDeliveredDespiteStop(DownloadThread::GetLogger(), kWhere, "download");
        };
    if (const DownloadThread::DownloadRunForTests run = RunForTests())
        run(*manager);
    else
        manager->StartDownload(manager->CZantroTransferPolicy, "DownloadThread");
    Log(kLogInfo, StringFormat("%s - StartDownload returned", kWhere));
    // Reached only when the run returns normally. An exception or an earlier return goes past it,
    // and the entry stays in the list.
    if (download.InEXE >= 0) {
        Log(kLogInfo, StringFormat("%s - Removing Download from inEXE List : <%d>", kWhere, download.InEXE));
        settings.DeleteInExe(download.InEXE);
    }
    LogTimer(watch, "DownloadThread::Total", "", 0);
    return DownloadThread::kFinished;
}
#endif

uint32_t Run(VrkDownloadStruct* download, StopWatch& watch) {
    // With no record there is no dialog to tell and nothing to fetch, so this counts as a normal
    // end.
    if (!download) {
        Log(kLogInfo, StringFormat("%s - Starting Application. Version <%s> with NULL VrkDownloadStruct",
                                   kWhere, kAgentVersion));
        return DownloadThread::kFinished;
    }
    watch.Start();
    Log(kLogInfo, StringFormat("%s - Starting Application. Version <%s> with\n%s", kWhere, kAgentVersion,
                               download->Dump("").c_str()));
    BaseSettings settings(DownloadThread::GetLogger());
    Log(kLogInfo, StringFormat("%s - Setting API URL...", kWhere));
    const HWND window = download->StatusWindow;
    // An empty address is the one sign of refusal; the reason is worked out again from host and
    // port for the box.
    const std::string apiUrl =
        DownloadThread::GetApiUrl(download->RemoteHost, download->RemotePort, settings.GetAllowNonHTTPS());
    if (apiUrl.empty()) {
        Fail(download, AgentExitStatus::BadArguments);
        Log(kLogError, StringFormat("%s - no usable server address for host <%s> port <%d>", kWhere,
                                    download->RemoteHost.c_str(), download->RemotePort));
        platform::MessageBox(0,
                             DownloadThread::RefusedAddressText(download->RemoteHost, download->RemotePort),
                             "Invalid Configuration", platform::MB_ICONERROR);
        // The dialog must not wait for a download that never starts.
        Send(window, MSGB_TRANSFER_SETUP_ERROR, transfer_dlg::kSetupCauseShown, 0);
        return DownloadThread::kStoppedEarly;
    }

    // The window is minimized only once the address is accepted, so a refusal leaves it as it was.
    // The SC_RESTORE below is the counterpart and is sent for finished and early-stopped runs
    // alike.
    Send(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    std::string trackingId;
    std::string userName;
    // A missing user name is only logged; the download goes on with an empty one.
    if (!DownloadThread::SplitTransferCode(download->TransferCode, trackingId, userName))
        Log(kLogInfo, StringFormat("%s - TransferCode missing username", kWhere));
    Log(kLogInfo, StringFormat("%s - Setup ZantroConnect Manager with apiUrl <%s> TrackingId <%s>", kWhere,
                               apiUrl.c_str(), trackingId.c_str()));
#ifdef PEROVEX_HAVE_DOWNLOAD_RUN
    const uint32_t result = RunManager(*download, settings, apiUrl, trackingId, userName, watch);
#else
    // In a build without the run, the dialog still gets a setup error, so it is not left waiting.
    Log(kLogError, StringFormat("%s - the download run is not part of this build", kWhere));
    Send(window, MSGB_TRANSFER_SETUP_ERROR, 0, 0);
    const uint32_t result = DownloadThread::kStoppedEarly;
#endif
    Send(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    return result;
}

} // namespace

std::string DownloadThread::ScratchFolderOrReport(BaseSettings& settings, const char* caption) {
    std::string folder = settings.GetScratchDir();
    // An empty folder is how GetScratchDir reports failure. The same empty string goes back to the
    // caller, which must stop without showing a box of its own.
    if (folder.empty()) {
        const std::string temp = settings.GetTempDir();
        const std::string wanted = platform::PrivateFolderIn(temp);
        // st_mode is read only after stat has succeeded, thanks to the order of the || test. A
        // plain file at that path is reported like a missing folder.
        struct stat info {};
        // A temporary folder that is not there is told as such: it is the setting (or TMPDIR) to
        // mend, not the private folder.
        const std::string text =
            ::stat(temp.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)
                ? StringFormat("The temporary folder %s does not exist (it comes from the TempDir setting, "
                               "else TMPDIR). Nothing was sent or fetched.\n\nWhat to do next: make "
                               "it, or choose another temporary folder, and start it again.",
                               temp.c_str())
                : StringFormat("The agent's private work folder %s cannot be made, or is a link or "
                               "another user's folder. Nothing was sent or fetched.\n\nWhat to do "
                               "next: remove it, or choose another temporary folder (TMPDIR), and start "
                               "it again.",
                               wanted.c_str());
        platform::MessageBox(0, text, caption, platform::MB_ICONERROR);
    }
    return folder;
}

CLog* DownloadThread::GetLogger() {
    return g_logger.Get();
}

void DownloadThread::DeleteLogger() {
    g_logger.Delete();
}

std::string DownloadThread::RefusedAddressText(const std::string& host, int32_t port) {
    // On port 443 the scheme cannot be the cause, so the text blames the host; for another port it
    // speaks of HTTPS.
    const std::string address =
        StringFormat("The server <%s> port <%d>", host.c_str(), static_cast<int>(port));
    // The address is the user's own to mend: the command line or the transfer file names it.
    const std::string reason = port == 443 ? " is not a server address that can be used (not a host name)"
                                           : " is not secured: the agent speaks HTTPS to port 443 only";
    const std::string step =
        port == 443 ? "give the server's host name as the server's web page shows it (Pellum -download HOST "
                      "443 CODE USER), or open a new transfer file from that page with Pellum -file"
                    : "give port 443, the server's HTTPS port (Pellum -download HOST 443 CODE USER), or "
                      "open a new transfer file from the server's web page with Pellum -file; a test "
                      "server without HTTPS is reached only with AllowNonHTTPS set in the user's settings";
    return address + reason + ". Nothing was asked or sent.\n\nWhat to do next: " + step + ".";
}

std::string DownloadThread::GetApiUrl(const std::string& host, int32_t port, bool allowNonHttps) {
    if (!IsUsableHost(host))
        return {};
    std::string url;
    if (port == 443)
        url = "https://" + host;
    else if (allowNonHttps)
        url = StringFormat("http://%s:%d", host.c_str(), port);
    if (url.size() > kMaxApiUrlLength)
        return {};
    return url;
}

bool DownloadThread::ParsePort(const std::string& text, int32_t& port) {
    // Five digits at most keep the sum below at 99999 or less, far from overflowing int32_t.
    // Leading zeros count as digits, so "00443" is read as 443 while "000443" is refused.
    if (text.empty() || text.size() > 5)
        return false;
    int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // For "443" the value goes 4, 44, 443.
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    // Written only on success, so the caller's port keeps its old value when the text is refused.
    port = value;
    return true;
}

void DownloadThread::SetDownloadRunForTests(DownloadRunForTests run) {
    std::lock_guard guard(g_runMutex);
    g_runForTests = std::move(run);
}

bool DownloadThread::SplitTransferCode(const std::string& text, std::string& trackingId,
                                       std::string& userName) {
    // Only the first blank cuts: "abc jane doe" gives "abc" and "jane doe". A second blank right
    // after it would stay at the front of the user name.
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) {
        trackingId = text;
        userName.clear();
        return false;
    }
    trackingId = text.substr(0, blank);
    userName = text.substr(blank + 1);
    return true;
}

std::string DownloadThread::InExeEntry(const std::string& host, int32_t port, const std::string& trackingId,
                                       const std::string& userName) {
    // The single comma is part of the format: DownloadCodeFromInExe looks for a second one, and
    // the text behind that is the code.
    return StringFormat("%s %d %s %s,Download", host.c_str(), port, trackingId.c_str(), userName.c_str());
}

std::string DownloadThread::DownloadCodeFromInExe(const std::string& entry) {
    const size_t first = entry.find(',');
    if (first == std::string::npos)
        return {};
    // "h 443 c jane,Download,x9" gives "x9"; "h 443 c jane,Download" stops here with an empty
    // result.
    const size_t second = entry.find(',', first + 1);
    if (second == std::string::npos)
        return {};
    return entry.substr(second + 1);
}

uint32_t DownloadThread::Execute(void* parameter) {
    StopWatch watch;
    HWException::InstallTranslator();
    GetLogger();
    auto* download = static_cast<VrkDownloadStruct*>(parameter);
    // Taken before the run, so the handlers and the final message have the window at hand even for
    // a null record, where it is 0.
    const HWND window = download ? download->StatusWindow : 0;
    // Starts as a failure: no handler sets it, so a run that throws returns kStoppedEarly.
    uint32_t result = kStoppedEarly;
    // Every failure ends this thread with a result and a notice to its dialog; nothing leaves it.
    try {
        result = Run(download, watch);
    } catch (const Tarvo::RuftManager::Exception& error) {
        Log(kLogInfo, StringFormat("%s - Exception thrown: %s", kWhere, error.GetMessage().c_str()));
        Send(window, MSGB_THREAD_FAILURE, 0, 0);
    } catch (const TarvoException& error) {
        Fail(download, AgentExitStatus::Failed);
        Log(kLogInfo, StringFormat("%s - TarvoException <%s>", kWhere, error.what()));
        Send(window, MSGB_THREAD_FAILURE, 0, 0);
    } catch (const ErrorCodeException& error) {
        Fail(download, AgentExitStatus::Failed);
        const uint32_t value = error.Code();
        Log(kLogInfo, StringFormat("%s - ended with dword exception <%d><0x%08x> w32 %s", kWhere, value,
                                   value, SysUtil::GetErrorText(value).c_str()));
        Send(window, MSGB_THREAD_FAILURE, 0, 0);
    } catch (const std::exception& error) {
        Fail(download, AgentExitStatus::Failed);
        Log(kLogInfo, StringFormat("%s - ended with std::exception& <%s>", kWhere, error.what()));
        Send(window, MSGB_THREAD_FAILURE, 0, 0);
    } catch (const HWException& error) {
        Fail(download, AgentExitStatus::Failed);
        // A fault the program found in itself: the download cannot go on, and its window says so.
        const std::string fault = HWException::GetText(error);
        Log(kLogInfo, StringFormat("%s - HWEXCEPTION class <%s>", kWhere, TypeName(typeid(error)).c_str()));
        LogCaughtHWException(kWhere, GetLogger(), error);
        // The text lives in this handler's local string, so the message has to be sent
        // synchronously; a posted one would arrive with a dangling pointer.
        Send(window, MSGB_THREAD_FAILURE, 0, reinterpret_cast<LPARAM>(fault.c_str()));
    } catch (...) {
        Fail(download, AgentExitStatus::Failed);
        Log(kLogInfo, StringFormat("%s - ended with unknown exception", kWhere));
        Send(window, MSGB_THREAD_FAILURE, 0, 0);
    }
    Log(kLogInfo, StringFormat("%s - Download Thread returning.", kWhere));
    // Comes after the last log line of this thread, since GetLogger makes the logger on first use.
    DeleteLogger();
    // Posted, not sent: the thread does not wait for the dialog to handle it. It comes last, after
    // the logger is gone, so little but the return remains when the dialog learns of the end.
    if (window)
        platform::PostMessage(window, kMsgWorkerEnded, 0, 0);
    return result;
}
