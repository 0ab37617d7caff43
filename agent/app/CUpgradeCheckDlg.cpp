/*
 * Runs one upgrade check in a small window and turns its end into the exit status. OnInitDialog
 * starts the check's thread, whose answer comes back as a message to WindowProc; Finish then
 * records the outcome and closes the dialog. m_outcome is the shared state: once it is decided,
 * later answers are dropped.
 */
#include "app/CUpgradeCheckDlg.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "app/CHalvynWin32ClientApp.h"
#include "app/UpgradeThread.h"
#include "app/UpgradeThreadParameters.h"
#include "platform/ui/MessageBox.h"

namespace {
constexpr const char* kTitle = "Upgrade Check";
constexpr int kStatusText = 1000;
} // namespace

CUpgradeCheckDlg::CUpgradeCheckDlg() : BaseDlg(kTemplate, kTitle, 240, 60) {
    AddControl(kStatusText, platform::ControlKind::Static, "Checking for a newer version...");
    SetStatusLineControls({kStatusText}, 0);
}

CUpgradeCheckDlg::~CUpgradeCheckDlg() {
    WaitForThreadCompletion(0);
}

// The timeout is not used. The destructor calls this as well, so it may run twice, and m_request
// is null if the dialog was never initialised.
void CUpgradeCheckDlg::WaitForThreadCompletion(uint32_t /*threadWaitTimeout*/) {
    UpgradeThread::Stop(m_request.get(), m_thread, GetLogger(), "CUpgradeCheckDlg::WaitForThreadCompletion");
}

bool CUpgradeCheckDlg::OnInitDialog() {
    const char* where = "CUpgradeCheckDlg::OnInitDialog";
    Log(kLogInfo, StringFormat("%s - upgrade check forced from the command line", where));
    BaseSettings settings(GetLogger());
    // Kept as a member because the thread uses the request after this method has returned.
    m_request = std::make_unique<UpgradeThreadParameters>(
        UpgradeThread::GetCheckUrl(settings, GetLogger(), where), GetSafeHwnd(), GetLogger());
    m_thread = UpgradeThread::Start(*m_request, GetLogger(), where);
    // With no thread there is no answer to wait for, so the dialog ends during its own set-up,
    // with status Failed.
    if (!m_thread)
        Finish(AgentExitStatus::Failed);
    return true;
}

LRESULT CUpgradeCheckDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kMsgSignalCancel:
        Log(kLogInfo, "CUpgradeCheckDlg::OnSignal - stop signal: the check is cancelled");
        // Recorded before the dialog closes, so that an answer already on its way finds the
        // outcome decided and the exit status stays that of the signal.
        m_outcome.SetInterrupted(static_cast<int>(wParam));
        OnCancel();
        return 0;
    case MSGB_PRODUCT_UPGRADE:
    case MSGB_PRODUCT_UP_TO_DATE:
    case MSGB_THREAD_FAILURE:
        break;
    default:
        return BaseDlg::WindowProc(message, wParam, lParam);
    }
    // An answer that comes after a stop signal is shown to nobody (an upgrade not taken is freed
    // by the thread).
    if (m_outcome.IsDecided())
        return 0;
    if (message == MSGB_THREAD_FAILURE) {
        Finish(AgentExitStatus::Failed);
        return 0;
    }
    if (message == MSGB_PRODUCT_UP_TO_DATE && lParam == UpgradeThread::kNotOffered) {
        // Asked for on the command line, a check the server does not answer is a failed check,
        // said as such (a transfer's own check passes over it quietly).
        Log(kLogWarn,
            "CUpgradeCheckDlg::WindowProc - the server answered the upgrade check with HTTP status 404");
        platform::MessageBox(GetSafeHwnd(),
                             "The upgrade check failed: the server answered it with HTTP status 404 (no "
                             "upgrade check there).\n\nPlease try again later.",
                             "Upgrade Status", platform::MB_ICONERROR);
        Finish(AgentExitStatus::ServerUnreachable);
        return 0;
    }
    // BaseDlg shows the answer before Finish closes the window.
    const LRESULT result = BaseDlg::WindowProc(message, wParam, lParam);
    // An up-to-date message is an answer only when lParam is kUpToDate, which gives exit status 0.
    // With any other value left at this point the server gave no usable answer, and the status is
    // 3.
    const bool answered = message == MSGB_PRODUCT_UPGRADE || lParam == UpgradeThread::kUpToDate;
    Finish(answered ? AgentExitStatus::Success : AgentExitStatus::ServerUnreachable);
    return result;
}

// The outcome is set before EndDialog. The exit status is taken from it, not from the dialog's
// result, which can tell only OK from Cancel.
void CUpgradeCheckDlg::Finish(AgentExitStatus status) {
    if (status == AgentExitStatus::Success)
        m_outcome.SetSucceeded();
    else
        m_outcome.SetFailure(status);
    EndDialog(status == AgentExitStatus::Success ? platform::kIdOk : platform::kIdCancel);
}
