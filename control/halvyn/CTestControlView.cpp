/*
 * Runs the control's self-test screen: a menu leads to the connection tests, to sending a log
 * bundle or to the proxy settings. ScreenState chooses what Draw paints, and button clicks arrive
 * in HandleMessage, which starts the action and asks for a redraw. Tests and log transfer run on
 * worker threads that hold their own references and not the view. The screen polls the run's
 * results at each draw, while log transfer progress arrives as status messages. CreateControls is
 * the common way back to the menu.
 */
#include "control/halvyn/CTestControlView.h"

#include "control/halvyn/CAgentLaunchView.h"
#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/SkinConfig.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/core/SystemPaths.h"
#include "platform/gdi/PaintSurface.h"
#include "platform/sync/Thread.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/MessageBox.h"

#include <algorithm>
#include <cctype>
#include <stop_token>

namespace {

constexpr const char* kStartText = "This option will run a series of tests designed to ensure that your "
                                   "PC/Workstation is ready to interact with "
                                   "the Halvyn. Depending on your bandwidth and other factors this test "
                                   "should take between 2 and 5 minutes. You "
                                   "only need to run this test one time.";
constexpr const char* kSendLogsText = "If you have been asked by the Perovex Support team, click on this "
                                      "option to bundle and send the Halvyn logs "
                                      "from your PC/Workstation to the Support Team @ Perovex.";
constexpr const char* kProxyText =
    "You can force the control to use a proxy server or not. Use this only if you control is having "
    "connectivity "
    "issues or if the settings the control has automatically selected are not correct.";

// What the proxy editor holds at most.
constexpr size_t kLongestProxyText = 1022;

constexpr platform::COLORREF kPassedColour = platform::RGB(0, 150, 0);
constexpr platform::COLORREF kFailedColour = platform::RGB(240, 0, 0);
constexpr platform::COLORREF kBlack = platform::RGB(0, 0, 0);

// A status outside the known values reads as FAILED, so an unexpected value cannot pass for a
// success.
const char* StatusWord(int32_t status) {
    switch (status) {
    case kTestPending:
        return "Pending";
    case kTestTesting:
        return "Testing";
    case kTestPassed:
        return "Passed";
    default:
        return "FAILED";
    }
}

} // namespace

CTestControlView::CTestControlView() {
    // The stored proxy text is the starting value for the editor, the tests and the log transfer.
    // SaveProxySettings later replaces it.
    proxyHost = BaseSettings().GetProxyServer();
}

CTestControlView::~CTestControlView() {
    // The worker shares ownership of the run, so the run can outlive this view. Cancelling tells
    // it to end early instead of working on for a screen that is gone.
    if (m_run)
        m_run->Cancel();
}

void CTestControlView::SetTestUrls(const std::string& serverTest, const std::string& downloadTest,
                                   const std::string& uploadTest, const std::string& udpTestTarget) {
    ServerTestUrl = serverTest;
    DownloadTestUrl = downloadTest;
    UploadTestUrl = uploadTest;
    UdpTestTarget = udpTestTarget;
}

std::optional<SelfTestResults> CTestControlView::GetResults() const {
    // No value means that no test was started yet, which differs from a run whose tests are all
    // pending.
    if (!m_run)
        return std::nullopt;
    return m_run->Results();
}

// ---- Buttons -----------------------------------------------------------------------------------------

void CTestControlView::MakeButton(CColorButton& button, const std::string& caption,
                                  const platform::RECT& rect, int id) {
    // The same button object serves several screens with different captions and ids, so its old
    // window has to go before a new one is created.
    button.DestroyWindow();
    button.Create(caption, platform::WS_CHILD | platform::WS_VISIBLE | platform::BS_FLAT, rect,
                  ControlWindow(), id);
    if (skin) {
        button.SetStyle("Normal", *skin);
        button.SetFont(skin->GetFont(kSkinFontNormal), true);
    }
}

void CTestControlView::CreateControls() {
    // The buttons stand at their rows as the window's drawing layer measures the texts.
    std::array<MenuRow, kMenuRows> rows{};
    // The one-pixel frame is used only for measuring text, with the same font that Draw selects,
    // so both arrive at the same rows. Without a surface the rows stay empty rectangles, and
    // DrawMenu moves the buttons to their places at the next draw.
    if (const std::shared_ptr<platform::PaintSurface> surface = platform::GetWindowSurface(ControlWindow())) {
        const std::unique_ptr<platform::DeviceContext> measure = surface->BeginFrame(1, 1);
        measure->SelectFont(skin ? skin->GetFont(kSkinFontNormal) : nullptr);
        rows = MenuRows(*measure);
    }
    MakeButton(StartButton, "Start Control Test", rows[0].button, kStartId);
    MakeButton(SendLogsButton, "Send Logs to Perovex", rows[1].button, kSendLogsId);
    MakeButton(ProxyButton, "Proxy Settings", rows[2].button, kProxyId);
    // The controls of the other screens are removed, since this method is also the way back from
    // them.
    ProxyEdit.DestroyWindow();
    CancelButton.DestroyWindow();
    CopyButton.DestroyWindow();
    ScreenState = kStateMenu;
}

void CTestControlView::HideMenuButtons() {
    StartButton.ShowWindow(platform::SW_HIDE);
    SendLogsButton.ShowWindow(platform::SW_HIDE);
    ProxyButton.ShowWindow(platform::SW_HIDE);
}

void CTestControlView::ShowMenu() {
    CreateControls();
    RequestRedraw();
}

// Clicks are told apart by the id alone. An id not listed does nothing but still causes a redraw.
void CTestControlView::HandleMessage(uint32_t id, int, void*, void*) {
    // The upload address serves as the access address until one is set. It is filled in before the
    // switch because both the tests and the log transfer read it.
    if (access.empty())
        access = UploadTestUrl;
    switch (id) {
    case kStartId:
        StartTests();
        break;
    case kSendLogsId:
        SendLogs();
        break;
    case kCancelTestId:
        CancelTests();
        break;
    case kCopyId:
        CopyResults();
        break;
    case kProxyId:
        ShowProxySettings();
        break;
    case kSaveProxyId:
        SaveProxySettings();
        break;
    case kCancelProxyId:
        CreateControls();
        break;
    default:
        break;
    }
    RequestRedraw();
}

void CTestControlView::StartTests() {
    // A run counts as active until its results say Ended, so a cancelled run that is still winding
    // down also blocks a new start.
    if (m_run && !m_run->Results().Ended)
        return; // one run at a time
    HideMenuButtons();
    ScreenState = kStateResults;
    const platform::RECT client = ControlClientRect();
    MakeButton(CancelButton, "Cancel Test", {10, client.bottom - 40, 160, client.bottom - 10}, kCancelTestId);
    MakeButton(CopyButton, "Copy Results to Clipboard", {170, client.bottom - 40, 320, client.bottom - 10},
               kCopyId);
    // The copy button is created now but stays hidden until ShowRunEnd, when there are finished
    // results to copy.
    CopyButton.ShowWindow(platform::SW_HIDE);
    m_runEndShown = false;
    {
        // Clears what an earlier run left, so that it is not taken for the result of this one. The
        // lock is needed because worker threads use the same shared state.
        std::lock_guard guard(shared->mutex);
        shared->result.clear();
    }

    SelfTestSetup setup;
    setup.window = ControlWindow();
    setup.logger = logger;
    setup.serverTestUrl = ServerTestUrl;
    setup.downloadTestUrl = DownloadTestUrl;
    setup.udpTestTarget = UdpTestTarget;
    setup.access = access;
    // The proxy text goes in as stored, including the word NOPROXY, whereas SendLogs turns that
    // word into an empty host.
    setup.proxyText = proxyHost;
    // The callback captures the shared state and the window handle, not the view, so it can be
    // called after the view is gone.
    setup.onCancelled = [state = shared, window = ControlWindow()] {
        ReportResult(state, window, "ReloadMe");
    };
    m_run = std::make_shared<SelfTestRun>(std::move(setup));
    StartWorker("TestControlView tests", [run = m_run](std::stop_token stop) {
        // The control going away ends the run.
        std::stop_callback cancel(stop, [&run] { run->Cancel(); });
        run->RunTests();
    });
}

// The button has two roles. While tests run it asks for cancellation and stays on the results
// screen; once they are over, when its caption is "Close", it leads back to the menu.
void CTestControlView::CancelTests() {
    if (m_run && m_run->Results().TestRunning == 1) {
        m_run->Cancel();
        CancelButton.SetWindowText("Cancelling...");
        return;
    }
    ShowMenu();
}

void CTestControlView::CopyResults() {
    // The clipboard belongs to the whole desktop and another program may hold it. In that case the
    // click has no effect and the user can try again.
    if (!m_run || !platform::OpenClipboard(0))
        return;
    // Windows requires the clipboard to be opened and emptied before new data is set, and to be
    // closed afterwards so that other programs can use it.
    platform::EmptyClipboard();
    platform::SetClipboardText(FormatResults(m_run->Results()));
    platform::CloseClipboard();
}

// ---- Log bundle ------------------------------------------------------------------------------------------

void CTestControlView::SendLogs() {
    HideMenuButtons();
    StatusLine = "Creating Log Bundle...";
    ScreenState = kStateLogBundle;
    RequestRedraw();
    // NOPROXY is a word of the settings and not a host name, so the transfer must not receive it
    // as one.
    LogTransfer->SetProxyHost(proxyHost.empty() || proxyHost == "NOPROXY" ? std::string() : proxyHost);
    LogTransfer->RemoteName = platform::LoginName();
    LogTransfer->StreamAccessUrl = access;
    LogTransfer->TarvoAccessUrl = access;
    LogTransfer->StatusWindow = ControlWindow();
    // The transfer's fields are set above because this call starts the thread that uses them.
    if (!LogTransfer->CreateSendInThread()) {
        ShowMenu();
        return;
    }
    // The control's worker follows the bundle's thread: the host waits for it, and the control
    // going away stops it.
    StartWorker("TestControlView log bundle",
                [transfer = LogTransfer, thread = LogTransfer->TransferThread](std::stop_token stop) {
                    // A stop of the control's worker is passed on to the transfer's own thread.
                    // The wait below then ends when that thread does, and the callback is
                    // unregistered when the lambda ends.
                    std::stop_callback cancel(stop, [&transfer] { transfer->StopTransferThread(); });
                    thread->WaitForExit(platform::kInfinite);
                });
}

// The two parameters carry different things: failures and the final success come in lParam, while
// the current phase or a percentage comes in wParam. Failures are tested first, so a wParam sent
// along with one is not read as progress.
void CTestControlView::OnLogTransferStatus(platform::WPARAM wParam, platform::LPARAM lParam) {
    if (lParam == CLogTransfer::kStatusBundleFailed) {
        // The menu is restored before the box opens, because the box blocks this method until the
        // user closes it.
        ShowMenu();
        platform::MessageBox(
            ControlWindow(),
            StringFormat("Error creating log bundle, please contact support via %s", kSupportAddress),
            "Error Creating Bundle", platform::MB_OK);
        return;
    }
    if (lParam == CLogTransfer::kStatusSendFailed) {
        ShowMenu();
        platform::MessageBox(
            ControlWindow(),
            StringFormat(
                "Error sending data to Perovex!\n\nError Data: %s\n\nThe log file bundle has been named "
                "'PerovexLogBundle.vrk' has been placed on your computer's desktop, please email the file "
                "to %s",
                LogTransfer->GetErrorText().c_str(), kSupportAddress),
            "Error Sending Bundle", platform::MB_OK);
        return;
    }
    if (wParam == CLogTransfer::kStatusCompressing)
        StatusLine = "Compressing Bundle...";
    else if (wParam == CLogTransfer::kStatusSending)
        StatusLine = "Transferring Bundle...";
    else if (lParam == CLogTransfer::kStatusSent)
        CreateControls();
    else if (wParam % 10 == 0)
        StatusLine = StringFormat("Creating bundle...%d%% complete...", static_cast<int>(wParam));
    else
        return;
    RequestRedraw();
}

// ---- Proxy settings
// ----------------------------------------------------------------------------------------

bool CTestControlView::IsValidProxyText(const std::string& text) {
    if (text.empty() || text == "NOPROXY")
        return true;
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:3128"
    // splits into "[::1]" and "3128". Without the brackets, "::1:3128" leaves the host "::1",
    // which the plain-name check refuses.
    const size_t colon = text.rfind(':');
    // Host and port must both be present, and the port may have at most five digits. In "a:65535"
    // the colon is at 1 and the size is 7, so 1 + 6 < 7 is false and it passes; a sixth digit
    // makes it true. The limit also keeps the sum below at 99999 or less, so it cannot overflow.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
        return false;
    std::string host = text.substr(0, colon);
    // An empty pair of brackets is too short for this branch and is refused by the other one,
    // which allows no brackets.
    if (host.front() == '[' && host.back() == ']' && host.size() > 2) {
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return false;
    } else {
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
                return false;
    }
    long port = 0;
    for (char c : text.substr(colon + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        port = port * 10 + (c - '0');
    }
    // Five digits can still exceed the range: 70000 is refused here, and so is 0.
    return port >= 1 && port <= 65535;
}

// Two of the button objects are reused with other ids: the proxy button becomes "Save", and the
// cancel button ends the editing. CreateControls gives the proxy button its menu role again.
// Nothing is painted for this state beyond the background, as the screen consists of controls.
void CTestControlView::ShowProxySettings() {
    ScreenState = kStateProxy;
    RequestRedraw();
    StartButton.DestroyWindow();
    SendLogsButton.DestroyWindow();
    ProxyButton.DestroyWindow();
    MakeButton(ProxyButton, "Save", {5, 40, 105, 55}, kSaveProxyId);
    MakeButton(CancelButton, "Cancel", {110, 40, 210, 55}, kCancelProxyId);
    ProxyEdit.Create(platform::WS_CHILD | platform::WS_VISIBLE | platform::WS_BORDER | platform::WS_TABSTOP,
                     {5, 15, 275, 35}, ControlWindow(), kProxyEditId);
    if (skin)
        ProxyEdit.SetFont(skin->GetFont(kSkinFontNormal), true);
    ProxyEdit.SetWindowText(proxyHost);
    ProxyEdit.SetFocus();
}

void CTestControlView::SaveProxySettings() {
    // The text is cut to the limit before the blanks are trimmed, so leading blanks count towards
    // the limit.
    std::string text = ProxyEdit.GetWindowText().substr(0, kLongestProxyText);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.erase(text.begin());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    // The text reaches the settings that the agent reads too: only a proxy address goes there.
    if (!IsValidProxyText(text)) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - proxy text <%s> refused", "CTestControlView::HandleMessage", text.c_str()));
        platform::MessageBox(
            ControlWindow(),
            "The proxy server must be given as host:port (for example proxy.example.org:3128), "
            "NOPROXY for none, or nothing to use the computer's settings.",
            "Proxy Settings", platform::MB_OK | platform::MB_ICONERROR);
        // The editor stays open with the refused text, so the user can correct it instead of
        // typing it again.
        ProxyEdit.SetFocus();
        return;
    }
    BaseSettings settings(logger);
    settings.SetMachineProxyServer(text);
    settings.SetProxyServer(text);
    // The view's copy is updated along with the stored settings, so the next test or log transfer
    // uses the new proxy without reading them again.
    proxyHost = text;
    CreateControls();
}

// ---- Reports relayed by the control --------------------------------------------------------------------

void CTestControlView::PellumUpdate(platform::WPARAM, platform::LPARAM lParam) {
    // Reports can arrive before any test was started, and are then dropped.
    if (m_run)
        m_run->ReportProgress(static_cast<int64_t>(lParam));
}

void CTestControlView::OnPostError(platform::WPARAM, platform::LPARAM) {
    if (m_run)
        m_run->ReportPostError();
}

// ---- Drawing ---------------------------------------------------------------------------------------------

void CTestControlView::Draw(platform::DeviceContext& dc) {
    CHalvynView::Draw(dc);
    const platform::RECT client = ControlClientRect();
    dc.SelectFont(skin ? skin->GetFont(kSkinFontNormal) : nullptr);
    dc.SetBkMode(platform::TRANSPARENT);
    // The flag is cleared before the controls are created, so a draw caused by their creation does
    // not create them again.
    if (firstDraw) {
        firstDraw = 0;
        CreateControls();
    }
    switch (ScreenState) {
    case kStateMenu:
        DrawMenu(dc);
        break;
    case kStateResults:
        DrawResults(dc, client);
        break;
    case kStateLogBundle: {
        // The line is written afresh in each draw from StatusLine, which the status handler
        // changes before it asks for a redraw.
        platform::RECT line{10, 10, client.right, 30};
        dc.DrawText(StatusLine, line, platform::DT_LEFT);
        break;
    }
    default:
        break;
    }
}

std::array<CTestControlView::MenuRow, CTestControlView::kMenuRows>
CTestControlView::MenuRows(platform::DeviceContext& dc) const {
    const char* texts[kMenuRows] = {kStartText, kSendLogsText, kProxyText};
    constexpr uint32_t kFormat = platform::DT_LEFT | platform::DT_WORDBREAK;
    constexpr int kTextLeft = 170;
    constexpr int kGap = 10;
    // The texts keep off the window's right edge, however narrow it is.
    const int right = std::max(kTextLeft + 1, ControlClientRect().right - kGap);
    std::array<MenuRow, kMenuRows> rows{};
    int top = 40;
    for (size_t index = 0; index < kMenuRows; ++index) {
        MenuRow& row = rows[index];
        row.button = {10, top, 160, top + 30};
        // The text's box grows to hold the whole text: first to the right, up to the window's
        // edge, then downwards; the next row starts below the taller of text and button.
        row.text = {kTextLeft, top, std::min(500, right), top + 40};
        // DT_CALCRECT draws nothing and changes the rectangle to the size needed, so a copy is
        // measured. With a window 800 wide the box first ends at 500; if the text then needs more
        // than 40 pixels of height, the box is widened to 790 and measured again.
        platform::RECT needed = row.text;
        dc.DrawText(texts[index], needed, kFormat | platform::DT_CALCRECT);
        if (needed.bottom > row.text.bottom && right > row.text.right) {
            row.text.right = right;
            needed = row.text;
            dc.DrawText(texts[index], needed, kFormat | platform::DT_CALCRECT);
        }
        row.text.bottom = std::max(row.text.bottom, needed.bottom);
        // For a first row at 40, the button ends at 70 and the text box at 80 or lower. A text
        // reaching down to 95 puts the next row at 105.
        top = std::max(row.text.bottom, row.button.bottom) + kGap;
    }
    return rows;
}

void CTestControlView::DrawMenu(platform::DeviceContext& dc) {
    platform::RECT version{10, 10, 400, 30};
    dc.DrawText(StringFormat("Control Version: %s", halvyn::kControlVersion), version,
                platform::DT_LEFT | platform::DT_END_ELLIPSIS);
    const char* texts[kMenuRows] = {kStartText, kSendLogsText, kProxyText};
    const std::array<MenuRow, kMenuRows> rows = MenuRows(dc);
    CColorButton* buttons[kMenuRows] = {&StartButton, &SendLogsButton, &ProxyButton};
    for (size_t index = 0; index < kMenuRows; ++index) {
        platform::RECT text = rows[index].text;
        dc.DrawText(texts[index], text, platform::DT_LEFT | platform::DT_WORDBREAK);
        // A button follows its text's row (this frame draws it there).
        if (buttons[index]->GetSafeHwnd() != 0 && buttons[index]->GetWindowRect() != rows[index].button)
            buttons[index]->MoveWindow(rows[index].button, false);
    }
}

void CTestControlView::DrawResults(platform::DeviceContext& dc, const platform::RECT& client) {
    if (!m_run)
        return;
    // One snapshot is taken per draw, so all rows of a frame show the same moment even while the
    // worker goes on.
    const SelfTestResults results = m_run->Results();
    // The end of a run is noticed here, during drawing. The flag makes the button change happen
    // once per run, and a cancelled run is left out because it has no complete results to offer.
    if (results.Ended && !results.Cancelled && !m_runEndShown)
        ShowRunEnd();
    constexpr uint32_t kFormat = platform::DT_LEFT | platform::DT_SINGLELINE | platform::DT_NOCLIP;
    auto text = [&dc, kFormat](int left, int top, int right, const std::string& line) {
        platform::RECT rect{left, top, right, top + 15};
        dc.DrawText(line, rect, kFormat);
    };
    dc.SelectFont(skin ? skin->GetFont(kSkinFontUnderline) : nullptr);
    text(10, 5, 150, "Test Name");
    text(150, 5, 225, "Status");
    text(225, 5, client.right, "Info");
    dc.SelectFont(skin ? skin->GetFont(kSkinFontNormal) : nullptr);
    for (int index = 0; index < kSelfTestCount; ++index) {
        // The heading takes the first line and each test gets 15 pixels: the third test, index 2,
        // stands at 55.
        const int top = 25 + 15 * index;
        const size_t at = static_cast<size_t>(index);
        text(10, top, 150, SelfTestRun::kTestNames[at]);
        switch (results.TestStatus[at]) {
        case kTestTesting:
            text(150, top, 225, "Testing...");
            break;
        case kTestPassed:
            dc.SetTextColor(kPassedColour);
            text(150, top, 225, "Passed!");
            // The colour is set back at once, or the comment and the following rows would be drawn
            // in it too.
            dc.SetTextColor(kBlack);
            break;
        case kTestFailed:
            dc.SetTextColor(kFailedColour);
            text(150, top, 225, "FAILED!");
            dc.SetTextColor(kBlack);
            break;
        default:
            break;
        }
        // A comment longer than the row is cut at the window's edge with "...".
        text(225, top, client.right, FitWithEllipsis(dc, results.TestComment[at], client.right - 5 - 225));
    }
}

void CTestControlView::ShowRunEnd() {
    m_runEndShown = true;
    // Only the caption changes. The button keeps its id, and CancelTests recognises the finished
    // run and returns to the menu.
    CancelButton.SetWindowText("Close");
    CopyButton.ShowWindow(platform::SW_SHOWNORMAL);
}

// Builds plain text for the clipboard, with the CR LF line ends that Windows text uses. Tests are
// numbered from 1, so index 0 appears as "Test # 1", padded to two places to keep the columns
// aligned.
std::string CTestControlView::FormatResults(const SelfTestResults& results) {
    std::string text = StringFormat("Runtime: %d ms\r\n\r\n", results.RuntimeMs);
    for (int index = 0; index < kSelfTestCount; ++index) {
        const size_t at = static_cast<size_t>(index);
        text += StringFormat(
            "Test #%2d : Name   : %s\r\n         - Status : %s\r\n         - Comment: %s\r\n\r\n", index + 1,
            SelfTestRun::kTestNames[at], StatusWord(results.TestStatus[at]), results.TestComment[at].c_str());
    }
    return text;
}
