/*
 * Runs the window of one upload: it takes the arguments apart, fills the record that the upload
 * thread works from, starts that thread and is then driven by window messages. WindowProc offers a
 * message first to the shared transfer tracking, which updates m_tracker, and handles what is left
 * itself; UpdateProgress and SetStatusText bring the result to the screen. The result of the
 * upload goes into m_outcome, while m_active and the tracker's SpeedLocked mark that it is over.
 * The arguments must be set before OnInitDialog, which reads them once.
 */
#include "app/CUploadDlg.h"

#include "DovrelBase/cpp/AgentExitAdvice.h"
#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "app/AgentVersion.h"
#include "app/CHalvynWin32ClientApp.h"
#include "app/CommandLineOptions.h"
#include "app/TickCount.h"
#include "app/TransferDlgSupport.h"
#include "app/TransferIdentity.h"
#include "app/UpgradeThreadParameters.h"
#include "app/UploadThread.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Utf8Text.h"
#include "platform/core/Win32Error.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"
#include "ruft/RuftError.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {
constexpr uintptr_t kEndTimer = 1;
constexpr const char* kTitle = "Halvyn - Uploader";
constexpr const char* kUploadError = "Upload encountered an Error";
constexpr const char* kFailedToFinish = "Upload Failed To Finish";
// The shared helpers write kUploadError from this table, and this class compares m_statusText with
// the same constant to see whether the end was already shown, so both must use one text.
const transfer_dlg::DialogTexts kTexts{
    "CUploadDlg", "UploadThread",  "Preparing for transfer...",      "Uploading",
    kUploadError, kFailedToFinish, "Upload Encountered An Exception"};
} // namespace

// The upload record exists from construction on, because SetDeleteTrackingFileWhenSent writes to
// it before the dialog is initialised.
CUploadDlg::CUploadDlg()
    : SystemTrayDlg(9, kTitle, 319, 90), m_upload(std::make_unique<VrkUploadStruct>()),
      m_tracker(std::make_unique<VrkTransferTracker>()) {
    using platform::ControlKind;
    AddControl(kCancelButton, ControlKind::Button, "Cancel");
    AddControl(kStateIcon, ControlKind::Icon);
    AddControl(kNetworkErrorIcon, ControlKind::Icon, "", false);
    AddControl(kProgress, ControlKind::ProgressBar);
    // The texts in capitals are placeholders; OnInitDialog replaces or clears them.
    AddControl(kStatusLine, ControlKind::Static, "STATUS LINE");
    AddControl(kPatientName, ControlKind::Static, "PATIENT NAME");
    AddControl(kDescription, ControlKind::Static, "DESCRIPTION");
    AddControl(kDetailLine, ControlKind::Static, "EXTRA STATUS LINE");
    AddControl(kVersion, ControlKind::Static, "VERSION");
    AddControl(kBandwidthLink, ControlKind::Static,
               "Bandwidth Optimization Available - Click Here to learn how to enable");
    SetStatusLineControls({kStatusLine, kPatientName, kDetailLine}, kProgress);
}

// The upload thread holds a bare pointer to m_upload. This body runs before the members are
// destroyed, so the threads are dealt with while their records still exist.
CUploadDlg::~CUploadDlg() {
    CloseAndDeleteStatusFile();
    transfer_dlg::StopUpgradeCheck(*this, "CUploadDlg::~CUploadDlg", m_upgradeRequest, m_upgradeThread);
    transfer_dlg::CloseWorkerThread(*this, m_uploadThread);
}

void CUploadDlg::SetApiInfo(std::string text) {
    LogTo(GetLogger(), kLogInfo,
          StringFormat("%s - ApiInfo set to <%s>", "CUploadDlg::SetApiInfo", text.c_str()));
    m_apiInfo = std::move(text);
}

// The text is state as well as display: OnPrepareUpdate and the pipeline cancel case test
// m_statusText for kUploadError. Setting the control directly would leave that state behind.
void CUploadDlg::SetStatusText(const std::string& text) {
    m_statusText = text;
    SetDlgItemText(kStatusLine, text);
}

// Does nothing while m_controlWindow is 0. The pairs sent are 1 with 2 at start-up, 1 with a
// percentage while preparing, and 2 with 0 when preparation is finished.
void CUploadDlg::SendToControl(WPARAM wParam, LPARAM lParam, const char* where) {
    if (m_controlWindow)
        LoggedSendMessage(GetLogger(), where, m_controlWindow, MSG_PELLUM_EXCH, wParam, lParam);
}

// Compares normalised paths as text, without looking at the disk: for the folder "/tmp" or
// "/tmp/", both "/tmp/7.dat" and "/tmp/a/../7.dat" lie directly in it, while "/tmp/a/7.dat" does
// not. The file name must then pass the tracking name test too.
bool CUploadDlg::IsControlTrackingFile(const std::string& path, const std::string& tempFolder) {
    namespace fs = std::filesystem;
    // Without this check an empty folder would equal the empty parent of a bare file name such as
    // "7.dat".
    if (tempFolder.empty())
        return false;
    const fs::path file = fs::path(path).lexically_normal();
    const fs::path folder = (fs::path(tempFolder) / "").lexically_normal();
    if ((file.parent_path() / "") != folder)
        return false;
    return TransferIdentity::IsTrackingFileName(file.filename().string());
}

// Cuts the options out of the text one after the other; what is left is the tracking file.
// "/t/7.dat -xhwnd 42 -upgrade" first loses " -upgrade", then everything from the blank before
// "-xhwnd", which leaves "/t/7.dat" and window 42. The upgrade option has to go first, because it
// is cut out of the middle while the later cuts drop the whole tail.
CUploadDlg::ApiInfo CUploadDlg::ParseApiInfo(std::string text) {
    ApiInfo info;
    // The options, each cut out where it stands with the blank before it. An option is a whole
    // argument: the same letters inside the tracking file's path (a folder "site-upgrade") are
    // part of the path.
    size_t position = transfer_dlg::FindOption(text, "-upgrade");
    std::string option = "-upgrade";
    // "-noupgrade" is looked for only when "-upgrade" is absent, so "-upgrade" wins if both are
    // given.
    if (position == std::string::npos) {
        position = transfer_dlg::FindOption(text, "-noupgrade");
        option = "-noupgrade";
    }
    if (position != std::string::npos) {
        info.upgradeOption = option;
        // The blank before it, or after it at the start.
        const size_t end = position + option.size();
        // At the start, "-upgrade /t/7.dat" has end 8 and continues at 9. When the option is the
        // whole text, 9 would lie beyond its size and substr would throw, hence the min.
        text = position > 0 ? text.substr(0, position - 1) + text.substr(end)
                            : text.substr(std::min(end + 1, text.size()));
    }
    position = transfer_dlg::FindOption(text, "-xhwnd");
    if (position != std::string::npos) {
        info.hasWindow = true;
        const std::string rest = text.substr(position);
        text = text.substr(0, position > 0 ? position - 1 : 0);
        // "-xhwnd" and its blank take 7 characters, so the number starts at offset 7 and needs a
        // size of at least 8. Text that is no number gives 0.
        if (rest.size() >= 8)
            info.window = std::atol(rest.c_str() + 7);
    }
    position = transfer_dlg::FindOption(text, "-filestatus");
    if (position != std::string::npos) {
        info.fileStatus = true;
        text = text.substr(0, position > 0 ? position - 1 : 0);
    }
    info.trackingFile = text;
    return info;
}

// Unlike the text form, the last upgrade option given wins here. Words that are no option are
// joined in order, so "/t/my" and "file.dat" become "/t/my file.dat".
CUploadDlg::ApiInfo CUploadDlg::ParseApiArguments(const std::vector<std::string>& arguments) {
    ApiInfo info;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (CommandLineOptions::IsUpgradeOption(argument)) {
            info.upgradeOption =
                CommandLineOptions::IsOption(argument, "-upgrade") ? "-upgrade" : "-noupgrade";
        } else if (CommandLineOptions::IsOption(argument, "-xhwnd")) {
            info.hasWindow = true;
            // The increment consumes the number, which would otherwise be added to the path. A
            // trailing "-xhwnd" without a number still sets hasWindow and leaves the window at 0.
            if (i + 1 < arguments.size())
                info.window = std::atol(arguments[++i].c_str());
        } else if (CommandLineOptions::IsOption(argument, "-filestatus")) {
            info.fileStatus = true;
        } else {
            info.trackingFile += (info.trackingFile.empty() ? "" : " ") + argument;
        }
    }
    return info;
}

// Keeps the arguments in both forms: the joined text for the log and GetApiInfo, the list for
// parsing. Once the list is set, OnInitDialog uses it even if SetApiInfo is called later.
void CUploadDlg::SetApiArguments(std::vector<std::string> arguments) {
    std::string text;
    for (const std::string& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    SetApiInfo(std::move(text));
    m_apiArguments = std::move(arguments);
}

bool CUploadDlg::OnInitDialog() {
    BaseSettings settings(GetLogger());
    SystemTrayDlg::OnInitDialog();
    SetProgressRange(kProgress, 0, 100);
    SetProgressPos(kProgress, 0);
    SetDlgItemText(kVersion, kAgentVersion);
    SetStatusText("Preparing...");
    SetDlgItemText(kDetailLine, "");

    // The thread gets this window as the target of its reports, and a pointer to the dialog's own
    // m_outcome, so both sides work on one result.
    m_upload->StatusWindow = GetSafeHwnd();
    m_upload->Outcome = &m_outcome;
    transfer_dlg::CreateTransferEvents(GetLogger(), "CUploadDlg::OnInitDialog",
                                       m_upload->CancelEventManagementBlock,
                                       m_upload->PauseEventManagementBlock);

    *m_tracker = VrkTransferTracker();
    m_controlWindow = 0;
    SetDlgItemText(kPatientName, "");
    SetDlgItemText(kDescription, "");

    const ApiInfo info = m_apiArguments ? ParseApiArguments(*m_apiArguments) : ParseApiInfo(m_apiInfo);
    m_optionText = info.upgradeOption;
    // From here on m_apiInfo holds only the tracking file's path, no longer the whole argument
    // text. The status file name is built from it: "/t/7.dat" gives "/t/7.dat.status".
    m_apiInfo = info.trackingFile;
    const bool startedByControl = info.hasWindow;
    // A number that is 0, negative or not a living window leaves m_controlWindow at 0, which keeps
    // SendToControl silent. The upload itself goes on, and still counts as started by the control.
    if (info.window > 0 && platform::IsWindow(static_cast<HWND>(info.window))) {
        m_controlWindow = static_cast<HWND>(info.window);
        SendToControl(1, 2, "CUploadDlg::OnInitDialog");
    }
    if (info.fileStatus) {
        m_statusFilePath = StringFormat("%s.status", m_apiInfo.c_str());
        CreateStatusFile();
    }

    m_upload->InEXE = settings.FindInExePrefix(m_apiInfo);
    m_upload->APIFileLocation = m_apiInfo;
    // A tracking file the browser control wrote for this upload goes once the upload is complete,
    // as the finder's does.
    if (startedByControl && IsControlTrackingFile(m_apiInfo, settings.GetTempDir())) {
        // The flag is only ever raised here, so a true set earlier through
        // SetDeleteTrackingFileWhenSent is kept when this condition does not hold.
        m_upload->DeleteTrackingFileWhenSent = true;
        Log(kLogInfo, StringFormat("CUploadDlg::OnInitDialog - the control's tracking file <%s> goes once it "
                                   "is sent",
                                   m_apiInfo.c_str()));
    }
    m_upload->TransferCode = m_transferCode;

    m_statusText = "Preparing...";
    ShowWindow(platform::SW_HIDE);

    // "-noupgrade" is tested first and rules out the check even when one is due; "-upgrade" starts
    // it without asking whether it is due. "-upgrade" is not contained in "-noupgrade", so the two
    // searches cannot be confused.
    if (m_optionText.find("-noupgrade") != std::string::npos) {
        Log(kLogInfo, "CUploadDlg::OnInitDialog - upgrade check disabled from the command line");
    } else if (m_optionText.find("-upgrade") != std::string::npos || settings.IsUpgradeCheckDue()) {
        if (m_optionText.find("-upgrade") != std::string::npos)
            Log(kLogInfo, "CUploadDlg::OnInitDialog - upgrade check forced from the command line");
        transfer_dlg::StartUpgradeCheck(*this, settings, "CUploadDlg::OnInitDialog", m_upgradeRequest,
                                        m_upgradeThread);
    } else {
        Log(kLogInfo,
            "CUploadDlg::OnInitDialog - upgrade check skipped, not enough time has passed since last "
            "check");
    }

    // Must stay behind the steps that fill m_upload, since the thread works on that record from
    // the moment it is resumed.
    if (m_startUploadThread) {
        m_uploadThread = ThreadManagementBlock::Create(&UploadThread::Execute, "UploadThread", GetLogger(),
                                                       "CUploadDlg::OnInitDialog", m_upload.get());
        if (m_uploadThread)
            m_uploadThread->ResumeThread(GetLogger(), "CUploadDlg::OnInitDialog", true);
    }
    FlashWindow();
    return true;
}

// The sharing flags let another process read, write or delete the file while it is held open here.
// If it cannot be created, the user is told and the upload continues; the handle stays invalid,
// which turns off the writes in OnPrepareUpdate.
void CUploadDlg::CreateStatusFile() {
    m_statusFile =
        FileHandle::CreateFile(GetLogger(), true, m_statusFilePath, FileHandle::kGenericWrite,
                               FileHandle::kShareRead | FileHandle::kShareWrite | FileHandle::kShareDelete,
                               nullptr, FileHandle::kCreateAlways, FileHandle::kAttributeNormal,
                               FileHandle::kInvalidHandle, "CUploadDlg::CreateStatusFile");
    if (m_statusFile != FileHandle::kInvalidHandle)
        return;
    // The error text is taken before the box and the log call, either of which could change the
    // last error.
    const std::string text =
        StringFormat("Failed to create status file <%s>, error <%s>", m_statusFilePath.c_str(),
                     SysUtil::GetErrorText(platform::GetLastError()).c_str());
    platform::MessageBox(GetSafeHwnd(), text, "Error while creating status file", platform::MB_OK);
    Log(kLogInfo, StringFormat("%s - %s", "CUploadDlg::CreateStatusFile", text.c_str()));
}

// May be called repeatedly: the end of preparation and the destructor both do so, and the invalid
// handle makes later calls return at once. The file is closed before it is deleted.
void CUploadDlg::CloseAndDeleteStatusFile() {
    if (m_statusFile == FileHandle::kInvalidHandle)
        return;
    m_statusFile = FileHandle::CloseHandle(GetLogger(), "CloseAndDeleteStatusFile", false, m_statusFilePath,
                                           m_statusFile);
    SysUtil::DeleteFile(GetLogger(), "CloseAndDeleteStatusFile", "status file", m_statusFilePath, false);
    m_statusFile = FileHandle::kInvalidHandle;
}

// Raises the cancel event for the upload thread before the base class handles the cancel. Before
// OnInitDialog has created the events there is nothing to raise. Several failure cases in
// WindowProc end through here as well, not only the user's button.
void CUploadDlg::OnCancel() {
    if (m_upload->CancelEventManagementBlock)
        SysEvent::DeclareEvent(m_upload->CancelEventManagementBlock.get(), GetLogger(),
                               "CUploadDlg::OnCancel");
    SystemTrayDlg::OnCancel();
}

// Callers must record the failure in m_outcome first, because the advice in the box is chosen from
// its exit status. The cancel follows only once the box is answered. With `cancel` false the box
// just informs, and the upload's end is left to a later message.
void CUploadDlg::FailBox(const std::string& text, const std::string& caption, bool cancel,
                         uint32_t failureKind) {
    Log(kLogWarn, text);
    // A box that ends the upload has the end on the line before it: a redraw while it waits, or
    // once it is answered, shows the end, never the step the upload had reached.
    if (cancel)
        SetStatusText(kUploadError);
    platform::MessageBox(GetSafeHwnd(), WithTransferFailureAdvice(text, m_outcome.ExitStatus(), failureKind),
                         caption, platform::MB_OK);
    if (cancel)
        OnCancel();
}

LRESULT CUploadDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    // A message the tracking accepts never reaches the switch below. An empty state means it was
    // handled with no need to redraw the progress.
    if (std::string state; transfer_dlg::TrackTransferMessage(*this, *m_tracker, m_transferErrorCount, kTexts,
                                                              message, wParam, lParam, state)) {
        // Here wParam is the block's index and lParam its bytes sent. The study is updated before
        // UpdateProgress, which may put the patient's name into the title.
        if (message == MSGB_TRANSFER_UPDATE_FILESIZE)
            ShowStudyBeingSent(static_cast<int>(wParam), static_cast<int64_t>(lParam));
        if (!state.empty())
            UpdateProgress(state);
        return 0;
    }
    switch (message) {
    case WM_TIMER:
        // The timer is set to 60000 ms when the upload ends, so the fifth tick closes the window
        // after about five minutes.
        if (++m_timerTicks == 5)
            EndDialog(platform::kIdOk);
        return 0;
    // The title depends on whether the window is minimised, so it is worked out again on a size
    // change.
    case platform::WM_SIZE:
        ApplyTitleRule();
        return 0;
    case WM_COMMAND:
        if (transfer_dlg::HandleCommand(*this, wParam, kCancelButton, kBandwidthLink, m_active))
            return 0;
        return SystemTrayDlg::WindowProc(message, wParam, lParam);
    case kMsgWorkerEnded:
        CloseWhenUnattended();
        return 0;
    case kMsgSignalCancel:
        transfer_dlg::CancelOnSignal(*this, "CUploadDlg::WindowProc - stop signal: cancelling the upload",
                                     static_cast<int>(wParam), m_active);
        return 0;
    case MSGB_API_DATA_ERROR: {
        std::string text;
        // wParam decides how lParam is read: for 10 it is a pointer to text or 0, for 20 an
        // exception code. The text is copied at once into a string of its own.
        switch (wParam) {
        case 10: // lParam, when given: the tracking file and what is wrong with it
            text = lParam ? std::string(reinterpret_cast<const char*>(lParam))
                          : std::string("API Data Error - Invalid Database File");
            break;
        case 20:
            text = StringFormat("API Data Error - Exception <0x%08x> while processing database file",
                                static_cast<unsigned>(lParam));
            break;
        case 30:
            text = "API Data Error - No images found while processing database file";
            break;
        default:
            text = StringFormat("API Data Error - case <%d>", static_cast<int>(wParam));
            break;
        }
        m_outcome.SetFailure(AgentExitStatus::BadArguments);
        FailBox(text, "Upload Failed To Start", true);
        return 0;
    }
    // The user's answer is itself the result of this message.
    case MSGB_TARVO_SERVICE_ERROR:
        return transfer_dlg::AskToStreamWithoutTarvo(*this);
    case MSGB_DIRECTORY_CANCEL:
        m_outcome.SetCancelled();
        OnCancel();
        return 0;
    case MSGB_FILE_ERROR: {
        // A file of the upload cannot be read.
        m_outcome.SetFailure(AgentExitStatus::BadArguments);
        const std::string text = "Upload failed with a file error";
        Log(kLogWarn, StringFormat("%s - %s", "CUploadDlg::OnFileError", text.c_str()));
        SetStatusText(text);
        platform::MessageBox(GetSafeHwnd(), WithAgentExitAdvice(text, m_outcome.ExitStatus()),
                             kFailedToFinish, platform::MB_OK);
        OnCancel();
        return 0;
    }
    case MSGB_TRANSFER_CONFIRM:
        SetStatusText("Processing Data...");
        return 0;
    case MSGB_TRANSFER_PREP:
        OnPrepareUpdate(wParam, lParam);
        return 0;
    case MSGB_TRANSFER_SETUP_RETRY:
        transfer_dlg::ShowSetupRetry(*this, kTexts, m_setupRetryCount, wParam, lParam);
        return 0;
    case MSGB_TRANSFER_SETUP_ERROR:
        m_outcome.SetFailure(AgentExitStatus::ServerRefused); // the thread told the cause before
        // The cause was already on screen, so only the status line changes and no second box
        // appears.
        if (wParam == transfer_dlg::kSetupCauseShown) {
            SetStatusText(kUploadError);
            OnCancel();
            return 0;
        }
        FailBox(transfer_dlg::SetupErrorText("There was an Error setting up the Upload Transfer", lParam,
                                             m_upload->Server, transfer_dlg::SetupErrorWords(wParam)),
                kFailedToFinish, true);
        return 0;
    // The data behind lParam is valid only while this message is handled, so OnUploadDataRecv
    // copies it. The 1 tells the sender that it was processed.
    case WM_COPYDATA:
        OnUploadDataRecv(reinterpret_cast<const platform::COPYDATASTRUCT*>(lParam));
        return 1;
    case MSGB_TRANSFER_DONE:
        m_outcome.SetSucceeded();
        EndWith("SUCCESS!");
        return 0;
    case MSGB_TRANSFER_CANCEL:
        // Unless the user cancelled (decided before), the transfer stopped by itself.
        m_outcome.SetFailure(AgentExitStatus::TransferFailed);
        EndWith("CANCELLED!");
        OnCancel();
        return 0;
    case MSGB_THREAD_FAILURE:
        // A fault of the local disk ended the transfer; anything else is the agent's own failure.
        m_outcome.SetFailure(wParam == transfer_dlg::kThreadFailureLocalFault
                                 ? AgentExitStatus::TransferFailed
                                 : AgentExitStatus::Failed);
        transfer_dlg::ReportThreadFailure(*this, kTexts, wParam, lParam);
        m_active = false; // the thread has ended: closing needs no confirmation
        SetDlgItemText(kCancelButton, "Close");
        TellHowToClose();
        return 0;
    case MSGB_TRANSFER_FAILURE:
        m_outcome.SetFailure(AgentExitStatus::TransferFailed);
        // With a text in lParam and one of these wParam values, the dialog stays open and
        // MSGB_TRANSFER_PIPELINE_CANCEL later shows the stored cause. Otherwise the generic box
        // below ends the upload at once.
        if ((wParam == 0 || wParam == kTransferFailureCompletionUnknown ||
             wParam == kTransferFailureCompletionRefused) &&
            lParam != 0) {
            // The cause of a failure that the end report follows: told now, and kept on the
            // window's last line.
            m_hasFailure = true;
            // Secrets are masked before the text is stored, because it goes to the log, the box
            // and the window's last line.
            m_failureText = transfer_dlg::ScreenCause(MaskLogSecrets(reinterpret_cast<const char*>(lParam)));
            FailBox("Upload Encountered A Failure\n\n" + m_failureText, kFailedToFinish, false,
                    static_cast<uint32_t>(wParam));
            return 0;
        }
        FailBox("Upload failed with an error", kFailedToFinish, true);
        return 0;
    case MSGB_TARVO_FAILURE:
        OnTarvoFailure(lParam);
        return 0;
    case MSGB_TRANSFER_PIPELINE_CANCEL:
        m_outcome.SetFailure(AgentExitStatus::TransferFailed);
        if (m_statusText == kUploadError)
            return 0; // the end was reported already (by the transfer and again by its thread)
        m_tracker->SpeedLocked = 1;
        FlashWindow();
        SetTimer(kEndTimer, 60000);
        m_active = false;
        SetDlgItemText(kCancelButton, "Cancel");
        SetStatusText(kUploadError);
        SetDlgItemText(kPatientName, "");
        SetDlgItemText(kDescription, "");
        // "-NULL-" stands for a failure that came without a description; the line is empty when no
        // failure was recorded.
        SetDlgItemText(kDetailLine, m_hasFailure ? (m_failureText.empty() ? "-NULL-" : m_failureText) : "");
        ShowControl(kProgress, false); // a failed upload does not end on a whole bar
        TellHowToClose();
        return 0;
    default:
        return SystemTrayDlg::WindowProc(message, wParam, lParam);
    }
}

// lParam is a state or an amount: 0 means compressing, or finished when wParam is 9999; 1 means
// ready; another value is the part done, measured against TotalKB. With a total of 1000, lParam
// 250 gives 25, which goes to the control's window and the status file. Reaching the total ends
// the preparation and removes the file.
void CUploadDlg::OnPrepareUpdate(WPARAM wParam, LPARAM lParam) {
    // Updates that arrive after a failure must not overwrite the error on the status line.
    if (m_statusText == kUploadError)
        return;
    if (lParam == 0 && wParam == 9999) {
        SetStatusText("FINISHED Preparing!");
        CloseAndDeleteStatusFile();
        for (int i = 0; i < 3; ++i)
            SendToControl(2, 0, "CUploadDlg::OnPrepareUpdate");
        return;
    }
    if (lParam == 0) {
        SetStatusText("Compressing...");
        return;
    }
    if (lParam == 1) {
        SetStatusText("Ready for Transfer...");
        return;
    }
    if (m_tracker->TotalKB <= 0) {
        SetStatusText("Preparing..."); // no total yet: no percentage to tell
        return;
    }
    const float percentage = static_cast<float>(lParam) / static_cast<float>(m_tracker->TotalKB) * 100.0f;
    if (percentage < 100.0f) {
        SetStatusText("Preparing...");
        // The result lies between 0 and 99. A negative share becomes 0, since n also serves as the
        // file offset below.
        const int n = percentage < 0.0f ? 0 : static_cast<int>(percentage);
        SendToControl(1, n, "CUploadDlg::OnPrepareUpdate");
        if (m_statusFile != FileHandle::kInvalidHandle) {
            const char one = 1;
            // Writing one byte at offset n makes a shorter file n + 1 bytes long: 25 percent gives
            // 26 bytes. The gap before it reads as zeros.
            if (::pwrite(m_statusFile, &one, 1, n) == 1)
                ::fdatasync(m_statusFile);
        }
    } else {
        SetStatusText("FINISHED Preparing!");
        SendToControl(2, 0, "CUploadDlg::OnPrepareUpdate");
        CloseAndDeleteStatusFile();
    }
}

// Takes the totals and names the thread sends and starts the display with them. Remaining data is
// lowered by what was already counted: 800 remaining with 300 counted gives 500, and 200 with 300
// gives 0 instead of a negative size.
void CUploadDlg::OnUploadDataRecv(const platform::COPYDATASTRUCT* data) {
    if (!data || !data->lpData || data->cbData < sizeof(UploadTrackerCopy))
        return;
    UploadTrackerCopy copy;
    std::memcpy(&copy, data->lpData, sizeof copy);
    // Both texts get a terminator in their last byte, so that reading them stops inside the array
    // even if the sender filled it completely.
    copy.PatientName[sizeof copy.PatientName - 1] = '\0';
    copy.Description[sizeof copy.Description - 1] = '\0';
    // The thread hands over the texts decoded from the image's character set (the tracking file
    // keeps the bytes); a text cut inside a character at the copy's end shows a replacement.
    m_tracker->PatientName = platform::ValidUtf8(copy.PatientName);
    m_tracker->Description = platform::ValidUtf8(copy.Description);
    m_tracker->TotalKB = copy.TotalKB;
    // Blocks the server already had may have been counted before the total came.
    m_tracker->RemainingKB =
        static_cast<int32_t>(std::max<int64_t>(copy.RemainingKB - m_tracker->SumDataSent(), 0));
    m_tracker->ProcessID = copy.ProcessID;
    SetDlgItemText(kPatientName, platform::VisibleLine(m_tracker->PatientName));
    SetDlgItemText(kDescription, platform::VisibleLine(m_tracker->Description));
    UpdateProgress("Pending");
    Log(kLogInfo,
        StringFormat("%s - Dialog VrkTransferTracker initialized to:\n", "CUploadDlg::OnUploadDataRecv") +
            m_tracker->Dump("    "));
}

// Keeps the names shown so far when the block's study is unknown, has no patient name or the
// upload is over. The controls are touched only when a text differs from the tracker's, which
// spares a redraw for each block of the same study.
void CUploadDlg::ShowStudyBeingSent(int jobIndex, int64_t bytesSent) {
    UploadStudyLabel study;
    if (!m_upload->BlockStudies || !m_upload->BlockStudies->StudyAt(jobIndex, bytesSent, study) ||
        study.PatientName.empty() || m_tracker->SpeedLocked)
        return;
    if (study.PatientName != m_tracker->PatientName) {
        m_tracker->PatientName = study.PatientName;
        SetDlgItemText(kPatientName, platform::VisibleLine(study.PatientName));
    }
    if (study.Description != m_tracker->Description) {
        m_tracker->Description = study.Description;
        SetDlgItemText(kDescription, platform::VisibleLine(study.Description));
    }
}

// lParam carries ownership of a heap object: the unique_ptr deletes it on every path, so the
// sender must not use it afterwards. A null pointer clears m_hasFailure and reports nothing.
void CUploadDlg::OnTarvoFailure(LPARAM lParam) {
    std::unique_ptr<TarvoException> failure(reinterpret_cast<TarvoException*>(lParam));
    m_hasFailure = failure != nullptr;
    if (!failure)
        return;
    const RuftError& error = failure->GetError();
    m_failureText = error.GetDescription();
    transfer_dlg::ReportTarvoFailure(*this, kTexts, error.GetName(),
                                     m_failureText.empty() ? "-NULL-" : m_failureText);
}

// SpeedLocked is set before UpdateProgress because the title rule called there reads it to show
// "Finished!". The window stays open until the user closes it or the timer runs out.
void CUploadDlg::EndWith(const std::string& word) {
    m_tracker->SpeedLocked = 1;
    UpdateProgress(word);
    FlashWindow();
    SetTimer(kEndTimer, 60000);
    m_active = false;
    SetDlgItemText(kCancelButton, "Close");
}

// The word picks the layout. "SUCCESS!" shows the finished text and a full bar, and a word ending
// in "..." stands alone on the status line. Others are joined with the speed: "Uploading" at "120
// KB/sec" and 42.5 percent gives "Uploading @ 120 KB/sec" above "42.5% complete" and the size
// remaining. At "0 KB/sec" the status line is left empty and only the detail line tells the
// progress.
void CUploadDlg::UpdateProgress(const std::string& word) {
    // The bar and the texts change together: the line is drawn once, when all of them are set.
    platform::ScopedDrawingHold hold(*this);
    VrkTransferTracker& tracker = *m_tracker;
    tracker.KBps = tracker.SumSpeed();
    const std::string speedText = transfer_dlg::SpeedText(tracker.KBps);
    float percentage = 0.0f;
    // No share before the counts begin: a resumed transfer learns at its set-up what the server has.
    const bool counting = tracker.TotalKB != 0 && tracker.Counting;
    if (!counting) {
        m_percentText = "Preparing...";
    } else {
        percentage = transfer_dlg::DonePercentage(tracker);
        m_percentText = StringFormat("%1.1f%%", static_cast<double>(percentage));
        // A full count only means that the blocks were sent, so the text says verifying until the
        // success message comes. Capping at exactly 100.0f also makes the equality test further
        // down reliable.
        if (percentage >= 100.0f) {
            m_percentText = "100% - Verifying...";
            percentage = 100.0f;
        }
    }
    if (word == "SUCCESS!")
        percentage = 100.0f; // every block is at the server, whatever this run counted
    SetProgressPos(kProgress, static_cast<int>(percentage));
    m_sizeText = transfer_dlg::SizeText(tracker.RemainingKB);
    std::string statusLine;
    // The size test comes first because size() - 3 would wrap around for a shorter word and
    // compare would throw.
    const bool endsWithDots = word.size() >= 3 && word.compare(word.size() - 3, 3, "...") == 0;
    if (word == "SUCCESS!") {
        m_sizeText = transfer_dlg::SizeText(tracker.TotalKB);
        statusLine = transfer_dlg::FinishedText(tracker);
        m_percentText.clear();
        SetDlgItemText(kDetailLine, "");
    } else if (endsWithDots) {
        statusLine = word;
    } else if (speedText == "0 KB/sec") {
        SetDlgItemText(kDetailLine, counting ? StringFormat("%s complete, %s remaining",
                                                            m_percentText.c_str(), m_sizeText.c_str())
                                             : m_percentText);
    } else {
        statusLine = StringFormat("%s @ %s", word.c_str(), speedText.c_str());
        SetDlgItemText(kDetailLine, percentage == 100.0f
                                        ? m_percentText
                                        : StringFormat("%s complete, %s remaining", m_percentText.c_str(),
                                                       m_sizeText.c_str()));
    }
    ApplyTitleRule();
    SetStatusText(statusLine);
    // While the tracker has an error, the retry text replaces the status line set just above.
    if (tracker.HasErrorFlag()) {
        ShowControl(kNetworkErrorIcon, true);
        SetStatusText(transfer_dlg::RetryText(m_tracker->LastError, m_transferErrorCount));
    } else {
        ShowControl(kNetworkErrorIcon, false);
    }
}

// A minimised window carries its progress in the title, for example "42.5% complete - NAME -
// Halvyn - Uploader"; otherwise the plain name is shown. The order of the tests matters: a
// finished upload comes before everything else, and the status text stands in while there is no
// percentage text.
void CUploadDlg::ApplyTitleRule() {
    if (!IsIconic()) {
        SetWindowText(kTitle);
        return;
    }
    if (m_tracker->SpeedLocked)
        SetWindowText("Finished!");
    else if (m_percentText.empty())
        SetWindowText(m_statusText.empty() ? kTitle : m_statusText); // no status yet: the window's name
    else if (IsControlVisible(kNetworkErrorIcon))
        SetWindowText(StringFormat("Error! %s complete - %s - %s", m_percentText.c_str(),
                                   platform::VisibleLine(m_tracker->PatientName).c_str(), kTitle));
    else
        SetWindowText(StringFormat("%s complete - %s - %s", m_percentText.c_str(),
                                   platform::VisibleLine(m_tracker->PatientName).c_str(), kTitle));
}

// The timeout argument is ignored. Either pointer can be null, as the upgrade check may have been
// skipped and the upload thread left out.
void CUploadDlg::WaitForThreadCompletion(uint32_t /*threadWaitTimeout*/) {
    transfer_dlg::WaitForWorkerThreads(*this, {m_upgradeThread.get(), m_uploadThread.get()},
                                       "CUploadDlg::WaitForThreadCompletion");
}
