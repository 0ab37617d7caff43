/*
 * Runs the settings window as a message-driven dialog. The two action buttons reach their handlers
 * through OnCommand and start work on other threads; the log transfer and the upgrade check report
 * back as messages, which WindowProc passes to OnStatusUpdate or BaseDlg. Guided use lays a chain
 * of questions over the same controls: GuidedStart asks for the check boxes, GuidedMenu clicks a
 * button on the user's behalf, and GuidedContinue posts the menu again once that work has ended,
 * with m_guidedWaiting linking the two. The start options are stored on OK alone, and both workers
 * are stopped before the dialog's members go away.
 */
#include "app/CSettingsDlg.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "app/AgentVersion.h"
#include "app/CHalvynWin32ClientApp.h"
#include "app/SupportContacts.h"
#include "app/TransferDlgSupport.h"
#include "app/UpgradeThread.h"
#include "app/UpgradeThreadParameters.h"
#include "platform/ui/MessageBox.h"

#include <algorithm>
#include <strings.h>

#include <atomic>

namespace {

constexpr const char* kCaption = "Application Settings";
// The dialog posts these two messages to itself. They share WindowProc with kMsgSignalCancel
// (0x8000 + 0x51), so their offsets must stay different from it and from each other.
constexpr uint32_t kMsgGuidedStart = 0x8000 + 0x56;
constexpr uint32_t kMsgGuidedMenu = 0x8000 + 0x57;
// One flag for the whole process rather than one per dialog. OnInitDialog reads it to start the
// questions, so SetGuided has to be called before the dialog opens.
std::atomic<bool> g_guided{false};

} // namespace

CSettingsDlg::CSettingsDlg()
    : BaseDlg(kTemplate, kCaption, 320, 160), SettingsLogger(::GetLogger("SettingsDlg")) {
    using platform::ControlKind;
    AddControl(platform::kIdOk, ControlKind::Button, "OK");
    AddControl(platform::kIdCancel, ControlKind::Button, "Cancel");
    AddControl(kStartImmediately, ControlKind::CheckBox, "&Start Sending Immediately");
    AddControl(kRunAtStartup, ControlKind::CheckBox, "Run at startup/login");
    AddControl(kSendLogs, ControlKind::Button, "&Send Logs to Support");
    AddControl(kProgress, ControlKind::ProgressBar, "", false);
    AddControl(kTransferStatus, ControlKind::Static, "");
    // The two captions get the ids -1 and -2 because nothing here addresses them again. The three
    // texts after them are placeholders that OnInitDialog replaces.
    AddControl(-1, ControlKind::Static, "Version:");
    AddControl(-2, ControlKind::Static, "Application Support:");
    AddControl(kVersion, ControlKind::Static, "VERSION");
    AddControl(kSupportInfo1, ControlKind::Static, "SUPPORT INFO 1");
    AddControl(kSupportInfo2, ControlKind::Static, "SUPPORT INFO 2");
    AddControl(kCheckForUpdates, ControlKind::Button, "Check for Updates");
    SetStatusLineControls({kTransferStatus}, kProgress);
}

CSettingsDlg::~CSettingsDlg() {
    StopWorkerThreads("CSettingsDlg::~CSettingsDlg");
}

void CSettingsDlg::SetGuided(bool guided) {
    g_guided = guided;
}

bool CSettingsDlg::IsGuided() {
    return g_guided;
}

void CSettingsDlg::WaitForThreadCompletion(uint32_t /*threadWaitTimeout*/) {
    StopWorkerThreads("CSettingsDlg::WaitForThreadCompletion");
}

// Called from WaitForThreadCompletion and again from the destructor, so both stops have to bear
// being repeated. When no check was started, UpgradeParameters is null and Stop is handed that
// null.
void CSettingsDlg::StopWorkerThreads(const std::string& where) {
    LogTransfer.StopTransferThread();
    UpgradeThread::Stop(UpgradeParameters.get(), UpgradeThreadBlock, GetLogger(), where);
}

bool CSettingsDlg::IsUpgradeCheckRunning() {
    return UpgradeThread::IsRunning(UpgradeThreadBlock.get());
}

std::string CSettingsDlg::BuiltInAccessUrlList(BaseSettings& settings) {
    const std::string api = settings.GetRTUrl();
    std::string server = settings.GetServerURL();
    if (::strncasecmp(server.c_str(), "https://", 8) != 0 && !settings.GetAllowNonHTTPS())
        server = api;
    return StringFormat("pri=%s, pri=%s, pri=%s", server.c_str(), server.c_str(), api.c_str());
}

bool CSettingsDlg::OnInitDialog() {
    SetDlgItemText(kVersion, kAgentVersion);
    SetDlgItemText(kSupportInfo1, kSupportEmail);
    SetDlgItemText(kSupportInfo2, kSupportTelephone);
    // The check boxes show what is stored, so that OK without a change keeps it.
    BaseSettings settings(SettingsLogger.get());
    // A stored 1 shows as checked and any other value as unchecked; OnBnClickedOk writes back 1 or
    // 0.
    CheckDlgButton(kStartImmediately, settings.GetStartImmediately() == 1);
    CheckDlgButton(kRunAtStartup, settings.GetStartup() == 1);
    // Posted rather than called, because GuidedStart asks blocking questions and may end the
    // dialog: it runs from the message loop, after OnInitDialog has returned.
    if (g_guided)
        platform::PostMessage(GetSafeHwnd(), kMsgGuidedStart, 0, 0);
    return true;
}

bool CSettingsDlg::OnCommand(int id, int /*code*/) {
    switch (id) {
    case kSendLogs:
        OnBnClickedSendLogs();
        return true;
    case kCheckForUpdates:
        OnBnClickedUpdateCheck();
        return true;
    default:
        return false;
    }
}

LRESULT CSettingsDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case MSGB_LOG_TRANSFER_STATUS:
        return OnStatusUpdate(wParam, lParam);
    case kMsgSignalCancel:
        LogTo(GetLogger(), kLogInfo,
              "CSettingsDlg::OnSignal - stop signal: the dialog closes without storing");
        // The signal's number is kept before the dialog closes, so that the caller can tell this
        // end from a user's Cancel, which leaves m_stopSignal at 0.
        m_stopSignal = static_cast<int>(wParam);
        OnCancel();
        return 0;
    case kMsgGuidedStart:
        GuidedStart();
        return 0;
    case kMsgGuidedMenu:
        GuidedMenu();
        return 0;
    case MSGB_PRODUCT_UP_TO_DATE:
    case MSGB_PRODUCT_UPGRADE: {
        // BaseDlg deals with the answer first; the guided menu is posted after that, so it does
        // not compete with what the base class shows.
        const LRESULT result = BaseDlg::WindowProc(message, wParam, lParam);
        GuidedContinue();
        return result;
    }
    case MSGB_THREAD_FAILURE: // a failed check has said so in its log
        GuidedContinue();
        return 0;
    default:
        return BaseDlg::WindowProc(message, wParam, lParam);
    }
}

void CSettingsDlg::OnBnClickedOk() {
    BaseSettings settings(SettingsLogger.get());
    settings.SetStartImmediately(IsDlgButtonChecked(kStartImmediately) ? 1 : 0);
    settings.SetStartup(IsDlgButtonChecked(kRunAtStartup) ? 1 : 0);
    EndDialog(platform::kIdOk);
}

void CSettingsDlg::OnBnClickedSendLogs() {
    ShowControl(kSendLogs, false);
    ShowControl(kProgress, true);
    // The reset matters for a second send: OnStatusUpdate never moves the bar back, so without it
    // the bar would stay where the last bundle left it.
    SetProgressPos(kProgress, 0);
    SetDlgItemText(kTransferStatus, "Creating bundle...");
    BaseSettings settings(SettingsLogger.get());
    LogTransfer.StatusWindow = GetSafeHwnd();
    LogTransfer.StreamAccessUrl = BuiltInAccessUrlList(settings);
    LogTransfer.TarvoAccessUrl = LogTransfer.StreamAccessUrl;
    LogTransfer.RemoteName = "logtransfer";
    LogTransfer.GetLogger();
    // If the thread cannot be started, no status message will follow. The failure is therefore
    // reported by a direct call, which shows the box, brings the button back and lets guided use
    // go on.
    if (!LogTransfer.CreateSendInThread())
        OnStatusUpdate(0, CLogTransfer::kStatusBundleFailed);
}

// The status is in lParam; wParam carries its value, such as the percentage for kStatusProgress.
// Each of the three statuses that end a send (bundle failed, send failed, sent) must call restore
// and GuidedContinue, or the button stays hidden and the guided menu does not return.
LRESULT CSettingsDlg::OnStatusUpdate(WPARAM wParam, LPARAM lParam) {
    auto restore = [this] {
        ShowControl(kSendLogs, true);
        ShowControl(kProgress, false);
    };
    switch (lParam) {
    case CLogTransfer::kStatusProgress:
        // The bar shows how much of the bundle is made: it never goes back (the closing step
        // reports 90 after the last category's 100).
        SetProgressRange(kProgress, 0, 100);
        SetProgressPos(kProgress, std::max(GetProgressPos(kProgress), static_cast<int>(wParam)));
        break;
    case CLogTransfer::kStatusBundleFailed:
        platform::MessageBox(GetSafeHwnd(),
                             std::string("Error creating log bundle, please contact support via ") +
                                 kSupportEmail,
                             "Error Creating Bundle", platform::MB_OK);
        restore();
        SetDlgItemText(kTransferStatus, "");
        GuidedContinue();
        break;
    case CLogTransfer::kStatusSendFailed:
        // The last retry's text goes before the box: the send has ended.
        restore();
        SetDlgItemText(kTransferStatus, "");
        platform::MessageBox(
            GetSafeHwnd(),
            StringFormat(
                "The log bundle could not be sent to Perovex.\n\nReason: %s\n\nThe bundle was left on "
                "your desktop as %s; please send it to support via %s.",
                LogTransfer.GetErrorText().c_str(), CLogTransfer::GetDesktopCopyPath().c_str(),
                kSupportEmail),
            "Error Sending Bundle", platform::MB_OK);
        GuidedContinue();
        break;
    case CLogTransfer::kStatusCompressing:
        SetDlgItemText(kTransferStatus, "Compressing bundle...");
        break;
    case CLogTransfer::kStatusSending:
        SetDlgItemText(kTransferStatus, "Transferring bundle...");
        break;
    // The code and the waiting time are read from LogTransfer, while wParam completes the text.
    // The send goes on after this, so the button stays hidden and the guided menu is not posted.
    case CLogTransfer::kStatusRetrying: {
        const std::string text = transfer_dlg::SetupRetryText(
            LogTransfer.LastRetryCode, LogTransfer.LastRetryWaitMs, static_cast<int32_t>(wParam));
        LogTo(SettingsLogger.get(), kLogWarn,
              "CSettingsDlg::OnStatusUpdate - the bundle's send failed: " + text);
        SetDlgItemText(kTransferStatus, text);
        break;
    }
    case CLogTransfer::kStatusSent:
        // This text is left standing, unlike after a failure, so the next guided menu shows "Logs:
        // Transfer Complete".
        SetDlgItemText(kTransferStatus, "Transfer Complete");
        restore();
        GuidedContinue();
        break;
    default:
        LogTo(SettingsLogger.get(), kLogError,
              StringFormat("%s - wParam <%d>. lParam has unexpected value <%d>",
                           "CSettingsDlg::OnStatusUpdate", static_cast<int>(wParam),
                           static_cast<int>(lParam)));
        break;
    }
    return 1;
}

void CSettingsDlg::OnBnClickedUpdateCheck() {
    const char* where = "CSettingsDlg::OnBnClickedUpdateCheck";
    if (!IsControlEnabled(kCheckForUpdates))
        return;
    EnableControl(kCheckForUpdates, false);
    BaseSettings settings(SettingsLogger.get());
    // The request is a member because the thread works with it by reference after this method
    // returns; StopWorkerThreads needs it too.
    UpgradeParameters = std::make_unique<UpgradeThreadParameters>(
        UpgradeThread::GetCheckUrl(settings, GetLogger(), where), GetSafeHwnd(), GetLogger());
    UpgradeThreadBlock = UpgradeThread::Start(*UpgradeParameters, GetLogger(), where);
    // Without a thread no answer message arrives, so guided use is moved on from here.
    if (!UpgradeThreadBlock)
        GuidedContinue();
}

// ---- Guided use -------------------------------------------------------------------------------

void CSettingsDlg::GuidedStart() {
    if (!platform::CanAskUser()) {
        LogTo(GetLogger(), kLogInfo,
              "CSettingsDlg::GuidedStart - nobody can answer without a terminal: the settings stay as they "
              "are");
        OnCancel();
        return;
    }
    // A stop signal ends the questions: the dialog then closes without storing.
    AskCheckBox(kStartImmediately, "Start Sending Immediately");
    // Returning without closing is enough here: kMsgSignalCancel closes the dialog and records the
    // signal.
    if (platform::PromptsInterrupted())
        return;
    AskCheckBox(kRunAtStartup, "Run at startup/login");
    if (platform::PromptsInterrupted())
        return;
    GuidedMenu();
}

// The current state picks the default button, so accepting the default leaves the box as it was.
// The answer changes the control alone; it is stored when OK is chosen.
void CSettingsDlg::AskCheckBox(int id, const char* label) {
    const bool checked = IsDlgButtonChecked(id);
    const int answer = platform::MessageBox(
        GetSafeHwnd(), StringFormat("%s?\n(now: %s)", label, checked ? "Yes" : "No"), kCaption,
        platform::MB_YESNO | platform::MB_ICONQUESTION |
            (checked ? platform::MB_DEFBUTTON1 : platform::MB_DEFBUTTON2));
    if (!platform::PromptsInterrupted()) // nobody answered an interrupted question
        CheckDlgButton(id, answer == platform::kIdYes);
}

void CSettingsDlg::GuidedMenu() {
    // A menu message may still be queued when the dialog has ended; nothing more is asked then.
    if (GetEndResult())
        return;
    std::vector<std::string> choices = {"Send"};
    std::string text = StringFormat("Version: %s\nApplication Support: %s / %s\n", kAgentVersion,
                                    kSupportEmail, kSupportTelephone);
    if (const std::string status = GetDlgItemText(kTransferStatus); !status.empty())
        text += "Logs: " + status + "\n";
    text += "\nSend: send the logs to support\n";
    // OnBnClickedUpdateCheck returns at once while its button is disabled. Offering "Update" then
    // would leave the guided use waiting for an answer that never comes.
    if (IsControlEnabled(kCheckForUpdates)) {
        choices.push_back("Update");
        text += "Update: check for updates\n";
    }
    choices.push_back("OK");
    choices.push_back("Cancel");
    text += "OK: store the settings and close\nCancel: close without storing";
    // OK and Cancel are added last, so counting from the end finds them with or without "Update":
    // indexes 2 and 3 of four choices, 1 and 2 of three.
    const std::string chosen = choices[platform::MessageBoxChoice(GetSafeHwnd(), text, kCaption, choices,
                                                                  choices.size() - 2, choices.size() - 1)];
    if (platform::PromptsInterrupted())
        return; // nobody chose: the stop signal closes the dialog without storing
    if (chosen == "Send") {
        // Set before the click, since a send that cannot start calls GuidedContinue from within
        // the click's handler, and that call must find the flag set.
        m_guidedWaiting = true;
        ClickButton(kSendLogs);
    } else if (chosen == "Update") {
        m_guidedWaiting = true;
        ClickButton(kCheckForUpdates);
    } else if (chosen == "OK") {
        ClickButton(platform::kIdOk);
    } else {
        OnCancel();
    }
}

// Clearing the flag gives one menu for each choice: a later message finds it false and posts
// nothing. The menu is posted, not called, so that menus do not nest when the work fails inside
// GuidedMenu's own click.
void CSettingsDlg::GuidedContinue() {
    if (!g_guided || !m_guidedWaiting)
        return;
    m_guidedWaiting = false;
    platform::PostMessage(GetSafeHwnd(), kMsgGuidedMenu, 0, 0);
}
