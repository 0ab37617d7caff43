/*
 * Shows an upgrade offer and either opens its download address or lets the user put it off.
 * OnInitDialog fills the controls, copies the address into UpgradeUrl and moves the next check
 * ahead. In guided mode it also posts a message to the dialog itself, which WindowProc turns into
 * a yes/no question; a yes clicks the upgrade button, so both ways share one handler. The guided
 * flag belongs to the process, not to one dialog, and is read when a dialog opens.
 */
#include "app/CUpgradeInfo.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "app/AgentVersion.h"
#include "app/UpgradeThread.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/OpenUrl.h"

#include <atomic>

namespace {

constexpr const char* kCaption = "Halvyn Transfer Agent";
constexpr const char* kHeading = "UPGRADE INFORMATION";
constexpr const char* kOffer =
    "A new version of the Halvyn Transfer Agent is available for download and install. There is no cost to "
    "upgrade!";
constexpr uint32_t kMsgGuidedQuestion = 0x8000 + 0x55;
std::atomic<bool> g_guided{false};

} // namespace

CUpgradeInfo::CUpgradeInfo(UpgradeInformation upgrade)
    : platform::Dialog(kTemplate, kCaption, 320, 240), Upgrade(std::move(upgrade)),
      m_logger(UpgradeThread::GetUpgradeLogger()) {
    using platform::ControlKind;
    AddControl(-1, ControlKind::Static, kHeading);
    AddControl(-2, ControlKind::Static, kOffer);
    AddControl(-3, ControlKind::Static, "Current Version:");
    AddControl(-4, ControlKind::Static, "New Version:");
    AddControl(-5, ControlKind::Static, "Upgrade Notes:");
    AddControl(kCurrentVersion, ControlKind::Static);
    AddControl(kNewVersion, ControlKind::Static);
    AddControl(kNotes, ControlKind::Edit);
    AddControl(kUpgradeNow, ControlKind::Button, "&Upgrade Now!");
    AddControl(platform::kIdCancel, ControlKind::Button, "Remind Me Later");
    SetStatusLineControls({-1, kNewVersion}, 0);
}

CUpgradeInfo::~CUpgradeInfo() = default;

void CUpgradeInfo::SetGuided(bool guided) {
    g_guided = guided;
}

bool CUpgradeInfo::IsGuided() {
    return g_guided;
}

// Builds a new string in one pass: "a~b" becomes "a\r\nb", two "~" in a row leave an empty line,
// and empty notes stay empty.
std::string CUpgradeInfo::NotesText(const std::string& notes) {
    std::string text;
    for (char c : notes) {
        if (c == '~')
            text += "\r\n";
        else
            text += c;
    }
    return text;
}

bool CUpgradeInfo::OnInitDialog() {
    SetDlgItemText(kCurrentVersion, kAgentVersion);
    SetDlgItemText(kNotes, NotesText(Upgrade.Notes));
    SetDlgItemText(kNewVersion, Upgrade.Version);
    // OnUpgradeNow and the guided question read this copy, not Upgrade.Url, so it must be set
    // before either can run.
    UpgradeUrl = Upgrade.Url;
    // The delay starts when the dialog is shown, whatever the user then answers.
    BaseSettings(m_logger.get()).SetNextUpgradeCheck(UpgradeThread::kHoursAfterShown);
    // Posted rather than called, so that this method returns before the modal question starts.
    if (g_guided)
        platform::PostMessage(GetSafeHwnd(), kMsgGuidedQuestion, 0, 0);
    return true;
}

LRESULT CUpgradeInfo::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgGuidedQuestion) {
        GuidedQuestion();
        return 0;
    }
    return DefWindowProc(message, wParam, lParam);
}

bool CUpgradeInfo::OnCommand(int id, int /*code*/) {
    if (id != kUpgradeNow)
        return false;
    OnUpgradeNow();
    return true;
}

void CUpgradeInfo::OnUpgradeNow() {
    // Neither failure is shown to the user: both are only logged, and the dialog still closes with
    // OK below.
    if (!platform::IsOpenableUrl(UpgradeUrl))
        LogTo(m_logger.get(), kLogError,
              StringFormat("%s - upgrade address <%s> is not an https address, not opened",
                           "CUpgradeInfo::OnUpgradeNow", UpgradeUrl.c_str()));
    else if (!platform::OpenUrl(UpgradeUrl))
        LogTo(m_logger.get(), kLogError,
              StringFormat("%s - upgrade address <%s> could not be opened", "CUpgradeInfo::OnUpgradeNow",
                           UpgradeUrl.c_str()));
    EndDialog(platform::kIdOk);
}

// "No" is the default button, and an answer other than "Yes" counts as "Remind Me Later".
void CUpgradeInfo::GuidedQuestion() {
    const std::string text = StringFormat(
        "%s\n\n%s\n\nCurrent Version: %s\nNew Version: %s\nUpgrade Notes:\n%s\n\nYes: Upgrade Now! "
        "(opens %s). No: Remind Me Later.",
        kHeading, kOffer, kAgentVersion, Upgrade.Version.c_str(), NotesText(Upgrade.Notes).c_str(),
        UpgradeUrl.c_str());
    const int answer =
        platform::MessageBox(GetSafeHwnd(), text, kCaption,
                             platform::MB_YESNO | platform::MB_ICONINFORMATION | platform::MB_DEFBUTTON2);
    if (answer == platform::kIdYes)
        ClickButton(kUpgradeNow);
    else
        OnCancel();
}
