/*
 * Runs one download behind a tray dialog, from reading the request to closing the window. The
 * arguments are parsed into an ApiInfo, StartDownload fills the shared m_download record and
 * starts the worker, and from then on the worker reports through window messages that WindowProc
 * turns into texts, bar positions and an outcome. The tracker holds the figures that
 * UpdateProgress draws, m_outcome the result that becomes the exit status, and m_active whether
 * work is still under way. SetApiArguments has to come before OnInitDialog, which reads the
 * arguments and starts the download.
 */
#include "app/CDownloadDlg.h"

#include "DovrelBase/cpp/AgentExitAdvice.h"
#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "app/AgentVersion.h"
#include "app/CHalvynWin32ClientApp.h"
#include "app/CommandLineOptions.h"
#include "app/DownloadThread.h"
#include "app/SystemTrayUtil.h"
#include "app/TickCount.h"
#include "app/TransferDlgSupport.h"
#include "app/UpgradeThreadParameters.h"
#include "output/DiscWriteProgress.h"
#include "platform/core/SystemPaths.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"
#include "ruft/RuftError.h"
#include "transfer/download/CServerDownloadJob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uintptr_t kEndTimer = 1;
constexpr uint32_t kEndTimerPeriod = 60000;
// Five ticks of 60000 ms: an ended download left alone closes its window after about five minutes.
constexpr int kEndTimerTicks = 5;
constexpr const char* kFailedToFinish = "Download Failed To Finish";

// Texts of the disc results the dialog knows by their code.
struct DiscResultText {
    int32_t code;
    const char* text;
};
// Searched by OnDiscResult. The codes are written as unsigned hex and cast, because the result
// they are compared with is a signed 32-bit value in which these failures are negative.
constexpr DiscResultText kDiscResultTexts[] = {
    {static_cast<int32_t>(0xC0AA0204u), "The media is inserted upside down"},
    {static_cast<int32_t>(0xC0AA0202u), "There is no media in the device"},
    {static_cast<int32_t>(0xC0AA0205u),
     "The drive reported that it is in the process of becoming ready. Please try the request again later."},
    {static_cast<int32_t>(0xC0AA0203u), "The media is not compatible or of unknown physical format"},
    {static_cast<int32_t>(0x8004021Cu), "Disc is Full"},
    {static_cast<int32_t>(0x80040213u), "Device Not Available"},
    {static_cast<int32_t>(0x8004020Fu), "No Media is in Drive"},
    {static_cast<int32_t>(0xC0AA0406u), "The current media type is unsupported"},
    {static_cast<int32_t>(0x80040224u), "Disc Session Closed? Try another disc."},
    {static_cast<int32_t>(0x8004020Eu), "Cannot access disc - please retry..."},
    {-1, "General CD Filesystem Setup Error"},
    {static_cast<int32_t>(0x80040210u), "Invalid media or media full!"},
    {static_cast<int32_t>(0xC0AAB120u), "The image it too large for the configured device."},
    {static_cast<int32_t>(0xC0AAB130u), "The image has too many directories for the filesystem type"},
};

// Action 4 has no text here on purpose: the null answer lets OnDiscProgress go on to the figures
// of the running write. Other unknown actions also give null and are ignored there.
const char* DiscActionText(WPARAM action) {
    switch (action) {
    case 0:
        return "Validating current media...";
    case 1:
        return "Formatting media...";
    case 2:
        return "Initializing hardware...";
    case 3:
        return "Optimizing laser intensity...";
    case 5:
        return "Finalizing writing...";
    case 6:
        return "Completed!";
    default:
        return nullptr;
    }
}

// 125 seconds give "2:05". Zero and negative times show as 0:00, which keeps a minus sign out of
// the text.
std::string MinutesAndSeconds(const char* label, int32_t seconds) {
    if (seconds <= 0)
        return StringFormat("%s: 0:00", label);
    return StringFormat("%s: %d:%02d", label, seconds / 60, seconds % 60);
}

// The sum of every entry of a per-job counter map.
int64_t SumOf(const std::map<int32_t, int32_t>& map) {
    // The sum is 64 bits wide, so adding up large 32-bit counters of several jobs cannot overflow
    // it.
    int64_t sum = 0;
    for (const auto& [key, value] : map)
        sum += value;
    return sum;
}

// Handed to the shared transfer_dlg helpers so that their logs and boxes speak of a download. The
// entries are positional, so their order has to follow DialogTexts.
const transfer_dlg::DialogTexts kTexts{"CDownloadDlg",
                                       "DownloadThread",
                                       "Preparing for download...",
                                       "Downloading",
                                       CDownloadDlg::kDownloadError,
                                       kFailedToFinish,
                                       "Download Encountered An Exception"};

} // namespace

std::vector<std::string> CDownloadDlg::ApiWords(const std::string& text) {
    // Each blank separates two words, so two blanks in a row leave an empty field where it stands.
    std::vector<std::string> words;
    if (text.empty())
        return words;
    for (size_t at = 0;;) {
        const size_t blank = text.find(' ', at);
        words.push_back(text.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        if (blank == std::string::npos)
            return words;
        // After a trailing blank this equals the text's length, for which substr still gives an
        // empty string: "a " becomes "a" and an empty field, and then the loop ends.
        at = blank + 1;
    }
}

CDownloadDlg::ApiInfo CDownloadDlg::ParseApiInfo(const std::string& text) {
    return ParseApiArguments(ApiWords(text));
}

// Works from its arguments alone and stores nothing in the dialog, so it is simply called again
// wherever a part of the request is needed. Faults do not stop it: the fields found are filled in
// regardless, and problem names the first fault.
CDownloadDlg::ApiInfo CDownloadDlg::ParseApiArguments(const std::vector<std::string>& arguments) {
    ApiInfo info;
    // HOST PORT CODE and the user name are the arguments up to the first option; each argument
    // is one field, whatever it holds. A field that is missing is named as missing.
    const CommandLineOptions::DownloadArguments split = CommandLineOptions::SplitDownloadArguments(arguments);
    const std::vector<std::string>& fields = split.fields;
    for (const std::string& option : split.options)
        info.otherArguments += (info.otherArguments.empty() ? "" : " ") + option;
    // Only a whole option counts: a user name such as "jane-upgrade" asks for nothing.
    for (const char* option : {"-noupgrade", "-upgrade"}) {
        for (const std::string& word : split.options)
            if (info.upgradeOption.empty() && CommandLineOptions::IsOption(word, option))
                info.upgradeOption = option;
    }
    if (!fields.empty())
        info.remoteHost = fields[0];
    if (fields.size() > 1)
        info.remotePort = fields[1];
    if (fields.size() > 2)
        info.transferCode = fields[2];
    // Code and user are joined again with one blank, as in "CODE USER". That is the form the
    // worker receives and DownloadThread::SplitTransferCode takes apart.
    if (fields.size() > 3) {
        info.userName = CommandLineOptions::DownloadUserName(fields);
        info.transferCode += " " + info.userName;
    }
    // An option where the code should stand. The upgrade options go anywhere on the line (a
    // leading one is read after the fields): beside them the code is missing, not displaced.
    const bool optionsFirst =
        fields.size() < 3 &&
        std::any_of(split.options.begin(), split.options.end(),
                    [](const std::string& word) { return !CommandLineOptions::IsUpgradeOption(word); });

    // The order of the tests decides which fault the user reads, since only the first is reported.
    // Emptiness of the host is tested before its form, so a missing host is not called a bad host
    // name, and the field count is tested before fields[2] is read.
    if (info.remoteHost.empty())
        info.problem = "the server host is missing";
    else if (DownloadThread::GetApiUrl(info.remoteHost, 443, false).empty())
        info.problem = StringFormat("the server host <%s> is not a host name", info.remoteHost.c_str());
    else if (int32_t port = 0; !DownloadThread::ParsePort(info.remotePort, port))
        info.problem = info.remotePort.empty() ? std::string("the server port is missing")
                                               : StringFormat("the server port <%s> is not a port number",
                                                              info.remotePort.c_str());
    else if (optionsFirst)
        info.problem = "an option stands before the transfer code";
    else if (fields.size() < 3 || fields[2].empty())
        info.problem = "the transfer code is missing";
    else if (fields[2].find_first_of(" \t\n\r\v\f") != std::string::npos)
        // The code is one word: cut at its blank it would be another code with another user.
        info.problem = "the transfer code holds a blank (a code is one word; the user name follows it)";
    return info;
}

std::string CDownloadDlg::RequestProblemText(const std::string& problem) {
    return StringFormat(
        "The download request cannot be read: %s. Nothing was fetched.\n\nWhat to do next: give the "
        "server, its port, the transfer code and the user name in this order, as the server's web page "
        "shows them (Pellum -download HOST PORT CODE USER; Pellum -h shows the usage), or open the "
        "page's transfer file with Pellum -file.",
        problem.c_str());
}

CDownloadDlg::CDownloadDlg()
    : SystemTrayDlg(103, kTitle, 319, 90), m_download(std::make_unique<VrkDownloadStruct>()),
      m_tracker(std::make_unique<VrkTransferTracker>()) {
    using platform::ControlKind;
    AddControl(kCancelButton, ControlKind::Button, "Cancel");
    AddControl(kStateIcon, ControlKind::Icon);
    AddControl(kHiddenIcon, ControlKind::Icon, "", false);
    AddControl(kProgress, ControlKind::ProgressBar);
    AddControl(kStatusLine, ControlKind::Static, "STATUS LINE");
    AddControl(kMidStatusLine, ControlKind::Static, "MID STATUS LINE");
    AddControl(kBottomStatus, ControlKind::Static, "BOTTOM STATUS");
    AddControl(kDetailLine, ControlKind::Static, "EXTRA STATUS LINE");
    AddControl(kPostProcessingLine, ControlKind::Static, "");
    AddControl(kEndNoteLine, ControlKind::Static, "");
    AddControl(kVersion, ControlKind::Static, "VERSION");
    AddControl(kBandwidthLink, ControlKind::Static,
               "Bandwidth Optimization Available - Click Here to learn how to enable");
    SetStatusLineControls({kStatusLine, kDetailLine, kPostProcessingLine, kBottomStatus}, kProgress);
}

// Both threads are dealt with in the body, while the members still exist: the download thread was
// given the raw pointer m_download.get(), and that record points on to m_outcome.
CDownloadDlg::~CDownloadDlg() {
    transfer_dlg::StopUpgradeCheck(*this, "CDownloadDlg::~CDownloadDlg", m_upgradeRequest, m_upgradeThread);
    transfer_dlg::CloseWorkerThread(*this, m_downloadThread);
}

void CDownloadDlg::SetApiInfo(std::string text) {
    SetApiArguments(ApiWords(text));
}

void CDownloadDlg::SetApiArguments(std::vector<std::string> arguments) {
    // The transfer code is the download's key: masked in every log line from here on.
    std::string code;
    std::string user;
    DownloadThread::SplitTransferCode(ParseApiArguments(arguments).transferCode, code, user);
    // Has to run before the log line below, which prints the whole request including the code.
    AddLogSecret(code);
    std::string text;
    for (const std::string& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    LogTo(GetLogger(), kLogInfo,
          StringFormat("%s - ApiInfo set to <%s>", "CDownloadDlg::SetApiInfo", text.c_str()));
    m_apiInfo = std::move(text);
    // The list is kept beside the joined text because joining loses the borders: an argument that
    // holds a blank would come back as two fields. Parsing uses the list, the text serves for log
    // lines.
    m_apiArguments = std::move(arguments);
}

// The copy in m_statusText is read back later: ApplyTitleRule uses it as the title of a minimized
// window, and OnPrepareUpdate checks it for the error text. Writing the control directly would
// leave both with an old text.
void CDownloadDlg::SetStatusText(const std::string& text) {
    m_statusText = text;
    SetDlgItemText(kStatusLine, text);
}

bool CDownloadDlg::OnInitDialog() {
    BaseSettings settings(GetLogger());
    SystemTrayDlg::OnInitDialog();
    SetProgressRange(kProgress, 0, 100);
    SetDlgItemText(kMidStatusLine, "");
    SetDlgItemText(kBottomStatus, "");
    SetDlgItemText(kVersion, kAgentVersion);
    SystemTrayUtil::SetMinimumWindowPlacement("CDownloadDlg::OnInitDialog", GetLogger(), *this);
    ShowWindow(platform::SW_HIDE);

    const std::string upgradeOption = ParseApiArguments(m_apiArguments).upgradeOption;
    // -noupgrade wins over a check that is due, and -upgrade forces one that is not. Without
    // either option the elapsed time decides.
    if (upgradeOption == "-noupgrade") {
        Log(kLogInfo, "CDownloadDlg::OnInitDialog - upgrade check disabled from the command line");
    } else if (settings.IsUpgradeCheckDue() || upgradeOption == "-upgrade") {
        transfer_dlg::StartUpgradeCheck(*this, settings, "CDownloadDlg::OnInitDialog", m_upgradeRequest,
                                        m_upgradeThread);
    } else {
        Log(kLogInfo, "CDownloadDlg::OnInitDialog - upgrade check skipped, not enough time has passed since "
                      "last check");
    }

    StartDownload();
    FlashWindow();
    return true;
}

// Resets the controls, reads the request, and starts the worker only if the request is usable.
// False means that the user was told of a bad request and the dialog was cancelled; true does not
// promise a running thread, as creating it can be switched off or fail.
bool CDownloadDlg::StartDownload() {
    constexpr const char* where = "CDownloadDlg::StartDownload";
    BaseSettings settings(GetLogger());
    Log(kLogInfo, StringFormat("%s - Start Download", where));
    m_stateIcon = kDownloadIcon;
    SetProgressPos(kProgress, 0);
    SetDlgItemText(kCancelButton, "Cancel");
    SetStatusText("Preparing...");
    SetDlgItemText(kDetailLine, "");
    SetDlgItemText(kPostProcessingLine, "");
    SetDlgItemText(kEndNoteLine, "");
    const ApiInfo info = ParseApiArguments(m_apiArguments);
    // The entry of this download in the list of transfers in progress, up to its comma.
    {
        int32_t port = 0;
        // The result is not tested here because a bad port is already named in info.problem, which
        // is checked further down.
        DownloadThread::ParsePort(info.remotePort, port);
        std::string code;
        std::string user;
        DownloadThread::SplitTransferCode(info.transferCode, code, user);
        std::string entry = DownloadThread::InExeEntry(info.remoteHost, port, code, user);
        // Keeps the text up to and including the last comma, so "a,b,c" becomes "a,b,". Without a
        // comma, npos + 1 wraps to 0 and the prefix is empty.
        entry.resize(entry.rfind(',') + 1);
        m_download->InEXE = settings.FindInExePrefix(entry);
    }
    m_active = true;

    std::string parsed = "Parsed ApiInfo to get:\n";
    parsed += StringFormat("    RemoteHost     = <%s>\n", info.remoteHost.c_str());
    parsed += StringFormat("    RemotePort     = <%s>\n", info.remotePort.c_str());
    // The code goes into this text whole. It is the registration made by SetApiArguments that
    // masks it in the log.
    parsed += StringFormat("    TransferCode   = <%s>\n", info.transferCode.c_str());
    if (!info.otherArguments.empty())
        parsed += StringFormat("    OtherArguments = <%s>\n", info.otherArguments.c_str());
    Log(kLogInfo, parsed);

    if (!info.problem.empty()) {
        // Nothing can be downloaded from a line that does not say from where: the user is told
        // what is wrong and the dialog ends.
        Log(kLogError, StringFormat("%s - the download request <%s> is not usable: %s", where,
                                    m_apiInfo.c_str(), info.problem.c_str()));
        SetStatusText(kDownloadError);
        // Cleared before the box opens, so that closing the dialog no longer counts as breaking
        // off a running download.
        m_active = false;
        m_outcome.SetFailure(AgentExitStatus::BadArguments);
        platform::MessageBox(GetSafeHwnd(), RequestProblemText(info.problem), "Download Failed To Start",
                             platform::MB_OK | platform::MB_ICONERROR);
        OnCancel();
        return false;
    }

    // The record must be complete before the thread starts, since the worker reads its server,
    // code, events and window from it. Outcome points at the dialog's own member, so worker and
    // dialog record their result in the same place.
    m_download->RemoteHost = info.remoteHost;
    DownloadThread::ParsePort(info.remotePort, m_download->RemotePort);
    m_download->TransferCode = info.transferCode;
    m_download->StatusWindow = GetSafeHwnd();
    m_download->Outcome = &m_outcome;
    transfer_dlg::CreateTransferEvents(GetLogger(), where, m_download->CancelEventManagementBlock,
                                       m_download->PauseEventManagementBlock);

    VrkTransferTracker& tracker = *m_tracker;
    // The rates and totals start from nothing, so the first UpdateProgress finds TotalKB at 0 and
    // shows "0% - Preparing..." instead of dividing by it.
    tracker.StartTick = 0;
    tracker.SpeedLocked = 0;
    tracker.Counter = 0;
    tracker.LastError = 0;
    tracker.ProcessID = 0;
    tracker.RemainingKB = 0;
    tracker.TotalKB = 0;
    tracker.WaitTime = 0;
    tracker.Progress = RateWindow();
    tracker.PatientName.clear();
    tracker.Description.clear();
    tracker.State.clear();
    SetStatusText("Preparing...");

    if (m_startDownloadThread) {
        m_downloadThread = ThreadManagementBlock::Create(&DownloadThread::Execute, "DownloadThread",
                                                         GetLogger(), where, m_download.get());
        // Creating and resuming are separate steps: the block is already stored in
        // m_downloadThread when the worker begins to run, so its early messages find a dialog that
        // is fully set up.
        if (m_downloadThread)
            m_downloadThread->ResumeThread(GetLogger(), where, true);
    }
    Log(kLogInfo, StringFormat("%s - finished", where));
    return true;
}

// The event tells the worker to stop and is set before the base class goes on with closing. There
// is no event block yet when StartDownload turned the request down, hence the test.
void CDownloadDlg::OnCancel() {
    if (m_download->CancelEventManagementBlock)
        SysEvent::DeclareEvent(m_download->CancelEventManagementBlock.get(), GetLogger(),
                               "CDownloadDlg::OnCancel");
    SystemTrayDlg::OnCancel();
}

// Prepares a text for the screen. Registered log secrets are masked first, then the code of this
// download is handled by name, with the code parsed afresh from the stored arguments.
std::string CDownloadDlg::WithoutCode(const std::string& text) const {
    std::string code;
    std::string user;
    DownloadThread::SplitTransferCode(ParseApiArguments(m_apiArguments).transferCode, code, user);
    return transfer_dlg::WithoutTransferCode(MaskLogSecrets(text), code);
}

void CDownloadDlg::FailAndCancel(const std::string& text, const std::string& caption) {
    m_outcome.SetFailure(AgentExitStatus::TransferFailed);
    Log(kLogWarn, text);
    // The end is on the line before the box: a redraw while the box waits, or once it is
    // answered, shows the end, never the step the download had reached.
    SetStatusText(kDownloadError);
    // The advice is built from the status that m_outcome holds, not from the constant set above,
    // so the box agrees with the exit status when a caller has recorded its own result first.
    platform::MessageBox(GetSafeHwnd(), WithAgentExitAdvice(WithoutCode(text), m_outcome.ExitStatus()),
                         caption, platform::MB_OK);
    OnCancel();
}

// Starts the countdown to closing. The tick count goes back to zero, so a second end message gives
// the user the full time again.
void CDownloadDlg::EndTimers() {
    FlashWindow();
    m_timerTicks = 0;
    m_endTimerRunning = true;
    SetTimer(kEndTimer, kEndTimerPeriod);
}

void CDownloadDlg::ShowEndNote(const std::string& note) {
    // Under the finished status, on a line of its own: the status line has no room for it.
    Log(kLogWarn, "CDownloadDlg::ShowEndNote - " + note);
    SetDlgItemText(kEndNoteLine, note);
    if (const auto frontEnd = platform::GetDialogFrontEnd())
        frontEnd->DialogNote(*this, note);
}

void CDownloadDlg::EndWith(const std::string& state) {
    m_tracker->SpeedLocked = 1;
    // Must be zero before UpdateProgress runs. At 100% with images still counted, that method
    // hands over to ShowCStoreProgress and returns early, and the finished text would not appear.
    m_imageFileCount = 0;
    UpdateProgress(state);
    EndTimers();
    SetDlgItemText(kCancelButton, "Close");
    m_active = false;
}

LRESULT CDownloadDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    // The shared tracker sees each message first and keeps the figures in m_tracker up to date. A
    // message it takes ends here; the state it hands back, if there is one, is what the progress
    // line should say.
    if (std::string state; transfer_dlg::TrackTransferMessage(*this, *m_tracker, m_transferErrorCount, kTexts,
                                                              message, wParam, lParam, state)) {
        if (!state.empty())
            UpdateProgress(state);
        return 0;
    }
    switch (message) {
    case WM_TIMER:
        // The tick is counted only for this timer and only while it is running, because the
        // increment stands last in the chain. The flag is cleared before OnOK, so a late tick
        // cannot close the dialog twice.
        if (wParam == kEndTimer && m_endTimerRunning && ++m_timerTicks == kEndTimerTicks) {
            KillTimer(kEndTimer);
            m_endTimerRunning = false;
            OnOK();
        }
        return 0;
    case platform::WM_SIZE:
        DefWindowProc(message, wParam, lParam);
        // Minimizing and restoring both arrive as size changes, and the title follows a different
        // rule in each state.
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
        transfer_dlg::CancelOnSignal(*this, "CDownloadDlg::WindowProc - stop signal: cancelling the download",
                                     static_cast<int>(wParam), m_active);
        return 0;
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const platform::COPYDATASTRUCT*>(lParam);
        if (data && data->lpData && data->cbData > 0) {
            const char* text = static_cast<const char*>(data->lpData);
            // The length is bounded by cbData because the sender's text need not end in a zero. If
            // a zero comes earlier the text stops there: five bytes "ab", zero, "cd" give "ab".
            SetDlgItemText(kMidStatusLine, std::string(text, strnlen(text, data->cbData)));
        }
        UpdateProgress("Downloading");
        return 1;
    }
    case MSGB_TRANSFER_PREP:
        OnPrepareUpdate(wParam, lParam);
        return 0;
    case MSGB_TRANSFER_CONFIRM:
        SetStatusText("Processing Data...");
        return 0;
    case MSGB_TRANSFER_DONE:
        m_outcome.SetSucceeded();
        EndWith("SUCCESS!");
        // The note is optional: a null or empty text leaves the line under the status blank. It is
        // written after EndWith, so the finished state is already in place.
        if (const char* note = reinterpret_cast<const char*>(lParam); note && *note)
            ShowEndNote(note);
        return 0;
    case MSGB_TRANSFER_CANCEL:
        // Unless the user cancelled (decided before), the download stopped by itself: it failed.
        m_outcome.SetFailure(AgentExitStatus::TransferFailed);
        EndWith("CANCELLED!");
        OnCancel();
        return 0;
    // Ends like EndWith but without UpdateProgress, which would write figures over the error. The
    // detail comes from the exception kept by an earlier MSGB_TARVO_FAILURE; when none is kept the
    // line is emptied. The window stays open until the user closes it or the countdown ends.
    case MSGB_TRANSFER_PIPELINE_CANCEL: {
        m_outcome.SetFailure(AgentExitStatus::TransferFailed);
        m_tracker->SpeedLocked = 1;
        m_imageFileCount = 0;
        EndTimers();
        SetDlgItemText(kCancelButton, "Cancel");
        m_active = false;
        SetDlgItemText(kPostProcessingLine, "");
        SetStatusText(kDownloadError);
        std::string detail;
        if (m_failure)
            detail = m_failure->GetError().GetDescription();
        SetDlgItemText(kDetailLine, detail);
        TellHowToClose();
        return 0;
    }
    case MSGB_FILE_ERROR: {
        m_outcome.SetFailure(AgentExitStatus::TransferFailed);
        const std::string text =
            StringFormat("%s - Download failed with a file error", "CDownloadDlg::OnFileError");
        Log(kLogWarn, text);
        SetStatusText(text);
        platform::MessageBox(GetSafeHwnd(), WithAgentExitAdvice(text, m_outcome.ExitStatus()),
                             kFailedToFinish, platform::MB_OK);
        OnCancel();
        return 0;
    }
    case MSGB_FILE_COUNT:
        // The C-STORE total comes from the storage client alone: the download jobs announce the
        // same images as each block arrives, and a download into a folder stores nothing.
        if (wParam != kFileCountOfFetchedBlock)
            m_imageFileCount += static_cast<int32_t>(lParam);
        return 0;
    case MSGB_CSTORE_ACTION:
        // Both values are increments, not totals: wParam adds failed images, lParam adds sent
        // ones.
        m_cstoreErrorCount += static_cast<int32_t>(wParam);
        m_cstoreSentCount += static_cast<int32_t>(lParam);
        ShowCStoreProgress();
        return 0;
    case MSGB_DIRECTORY_CANCEL:
        // Recorded as cancelled, not as failed, unlike the other messages here that end the
        // download early.
        m_outcome.SetCancelled();
        OnCancel();
        return 0;
    case MSGB_CD_BURNER_START:
        m_stateIcon = kDiscIcon;
        SetProgressPos(kProgress, 0);
        SetStatusText("Creating CD-ROM Image...");
        SetDlgItemText(kDetailLine, "Preparing...");
        SetDlgItemText(kCancelButton, "Cancel");
        return 0;
    case MSGB_CD_BURNER_STATUS:
        if (const char* text = reinterpret_cast<const char*>(lParam); text && *text)
            SetStatusText(text);
        return 0;
    case MSGB_CD_BURNER_PROGRESS:
        return OnDiscProgress(wParam, reinterpret_cast<const DiscWriteProgress*>(lParam));
    case MSGB_CD_BURNER_RETRY: {
        const char* text = reinterpret_cast<const char*>(lParam);
        // The answer travels back to the sender as the message result: 1 asks for another burn, 0
        // gives up.
        return RetryBox(text ? text : "");
    }
    case MSGB_CD_BURNER_ERROR:
        return OnDiscResult(wParam, reinterpret_cast<const char*>(lParam));
    case MSGB_DOWNLOAD_PARSER_UPDATE:
    case MSGB_DOWNLOAD_PARSER_FINAL:
    case MSGB_DOWNLOAD_PARSER_MODIFY:
        OnPostProcessingCounter(message, wParam, lParam);
        return 0;
    case MSGB_DOWNLOAD_POSTPROCESSING_START: {
        const int steps = static_cast<int>(lParam);
        if (steps == 0)
            SetDlgItemText(kPostProcessingLine, "Post Processing Finishing");
        else if (steps == 1)
            SetDlgItemText(kPostProcessingLine,
                           StringFormat("Post Processing Started - %d step left", steps));
        else
            SetDlgItemText(kPostProcessingLine,
                           StringFormat("Post Processing Started - %d step(s) left", steps));
        return 0;
    }
    case MSGB_DOWNLOAD_CREATE_DICOMDIR:
        SetDlgItemText(kPostProcessingLine, "Creating DICOMDIR");
        return 0;
    case MSGB_DOWNLOAD_WRITE_DICOMDIR:
        SetDlgItemText(kPostProcessingLine,
                       StringFormat("Write DicomDir File %6s / %d", std::to_string(lParam).c_str(),
                                    static_cast<int>(wParam)));
        return 0;
    case MSGB_TRANSFER_SETUP_RETRY:
        transfer_dlg::ShowSetupRetry(*this, kTexts, m_setupRetryCount, wParam, lParam);
        return 0;
    case MSGB_TRANSFER_SETUP_ERROR:
        m_outcome.SetFailure(AgentExitStatus::ServerRefused); // the thread told the cause before
        // The cause has already been on the screen, so only the status line is set and no second
        // box opens.
        if (wParam == transfer_dlg::kSetupCauseShown) {
            SetStatusText(kDownloadError);
            OnCancel();
            return 0;
        }
        FailAndCancel(transfer_dlg::SetupErrorText(
                          "There was an Error setting up the Download Transfer", lParam,
                          transfer_dlg::ServerText(m_download->RemoteHost, m_download->RemotePort),
                          transfer_dlg::SetupErrorWords(wParam)),
                      kFailedToFinish);
        return 0;
    case MSGB_THREAD_FAILURE: {
        m_outcome.SetFailure(AgentExitStatus::Failed);
        transfer_dlg::ReportThreadFailure(*this, kTexts, wParam, lParam);
        // The thread has ended: the dialog stays open, needs no confirmation to close and closes
        // itself after the same time as a finished download.
        m_active = false;
        SetDlgItemText(kCancelButton, "Close");
        EndTimers();
        TellHowToClose();
        return 0;
    }
    case MSGB_TRANSFER_FAILURE:
        OnTransferFailure(wParam, lParam);
        return 0;
    case MSGB_TARVO_FAILURE:
        OnTarvoFailure(lParam);
        return 0;
    case MSGB_TARVO_SERVICE_ERROR:
        return transfer_dlg::AskToStreamWithoutTarvo(*this);
    default:
        return SystemTrayDlg::WindowProc(message, wParam, lParam);
    }
}

void CDownloadDlg::OnPrepareUpdate(WPARAM wParam, LPARAM lParam) {
    Log(kLogInfo, StringFormat("%s - JobId <%4d> Size <%08d> TotalKB <%08d>", "CDownloadDlg::OnPrepareUpdate",
                               static_cast<int>(wParam), static_cast<int>(lParam), m_tracker->TotalKB));
    // Once the error text stands, preparation messages that arrive late must not replace it with a
    // step that looks like progress.
    if (m_statusText == kDownloadError)
        return;
    // lParam is a marker at 0 and 1 and a prepared size in KB above that. With TotalKB at 4096, a
    // size of 2048 gives 50% and "Preparing...", while 4096 gives 100% and "FINISHED Preparing!".
    if (lParam == 0) {
        SetStatusText("Compressing...");
    } else if (lParam == 1) {
        SetStatusText("Ready for Transfer...");
    } else if (m_tracker->TotalKB <= 0) {
        SetStatusText("Preparing..."); // no total yet: nothing to divide by
    } else {
        const float percentage = static_cast<float>(lParam) / static_cast<float>(m_tracker->TotalKB) * 100.0f;
        SetStatusText(percentage < 100.0f ? "Preparing..." : "FINISHED Preparing!");
    }
}

// Draws the tracker's figures: speed, percentage, bar, detail line and title. The texts it stores
// in m_percentText and m_remainingText are used again by ApplyTitleRule when the window is
// minimized later.
void CDownloadDlg::UpdateProgress(const std::string& state) {
    // The bar and the texts change together: the line is drawn once, when all of them are set.
    platform::ScopedDrawingHold hold(*this);
    VrkTransferTracker& tracker = *m_tracker;
    tracker.KBps = tracker.SumSpeed();
    const std::string speedText = transfer_dlg::SpeedText(tracker.KBps);
    int position = 0;
    if (tracker.TotalKB == 0) {
        m_percentText = "0% - Preparing...";
    } else {
        const float percentage = transfer_dlg::DonePercentage(tracker);
        if (percentage < 100.0f) {
            m_percentText = StringFormat("%1.1f%%", static_cast<double>(percentage));
            // The bar takes whole steps while the text keeps one decimal: 42.7 shows "42.7%" with
            // the bar at 42. A negative percentage leaves the bar at 0.
            position = percentage < 0.0f ? 0 : static_cast<int>(percentage);
        } else {
            m_percentText = "100% - Verifying...";
            position = 100;
            m_verifying = true;
            // The data has arrived but images are still being stored. m_verifying is set by now,
            // so ShowCStoreProgress takes over bar and detail line, and returning here keeps the
            // code below from overwriting them.
            if (m_imageFileCount > 0) {
                ShowCStoreProgress();
                return;
            }
        }
    }
    SetProgressPos(kProgress, position);
    m_remainingText = transfer_dlg::SizeText(tracker.RemainingKB);

    const std::string detail =
        tracker.TotalKB == 0
            ? m_percentText
            : StringFormat("%s complete, %s remaining", m_percentText.c_str(), m_remainingText.c_str());
    if (state == "SUCCESS!") {
        m_remainingText = transfer_dlg::SizeText(tracker.TotalKB);
        SetStatusText(transfer_dlg::FinishedText(tracker));
        // Emptied after the status is set and before the title is chosen: with no percentage,
        // ApplyTitleRule gives a minimized window the finished text instead of "100% ...
        // complete".
        m_percentText.clear();
        SetDlgItemText(kDetailLine, "");
        SetDlgItemText(kPostProcessingLine, "");
        ApplyTitleRule();
    } else if (state.rfind("...", 0) == 0) {
        SetStatusText(state);
    } else if (speedText == "0 KB/sec") {
        SetDlgItemText(kDetailLine, detail);
        ApplyTitleRule();
    } else {
        SetDlgItemText(kDetailLine, detail);
        ApplyTitleRule();
        SetStatusText(StringFormat("%s @ %s", state.c_str(), speedText.c_str()));
    }
    // A block being tried again shows so, with the cause, until its job moves on.
    if (state != "SUCCESS!" && tracker.HasErrorFlag())
        SetStatusText(transfer_dlg::RetryText(tracker.LastError, m_transferErrorCount));
}

// An open window carries the plain name. A minimized one shows only its title, so the progress
// goes there, or the status text when there is no percentage.
void CDownloadDlg::ApplyTitleRule() {
    if (!IsIconic()) {
        SetWindowText(kTitle);
        return;
    }
    if (!m_percentText.empty())
        SetWindowText(
            StringFormat("%s complete - %s - %s", m_percentText.c_str(), m_remainingText.c_str(), kTitle));
    else
        SetWindowText(m_statusText.empty() ? kTitle : m_statusText); // no status yet: the window's name
}

void CDownloadDlg::ShowCStoreProgress() {
    SetStatusText(StringFormat("Executing C-STORE -> Sent <%d> of <%d> image files", m_cstoreSentCount,
                               m_imageFileCount));
    // Until the download itself reaches 100%, the bar and the detail line belong to the download;
    // storing runs beside it and may change only the status line.
    if (!m_verifying)
        return;
    // Until the store has told how many files it sends there is nothing to divide by.
    int percentage = 0;
    if (m_imageFileCount > 0)
        percentage = static_cast<int>(
            std::clamp<int64_t>(static_cast<int64_t>(m_cstoreSentCount) * 100 / m_imageFileCount, 0, 100));
    if (m_cstoreErrorCount != 0)
        SetDlgItemText(kDetailLine,
                       StringFormat("Progress: %d%%  |  %d C-STORE errors", percentage, m_cstoreErrorCount));
    else
        SetDlgItemText(kDetailLine, StringFormat("Progress: %d%%", percentage));
    SetProgressPos(kProgress, percentage);
}

// Each job reports its own running count, so a new value replaces the job's old one and the line
// shows the sum over the jobs. Modified files are counted in a map of their own; update and final
// messages share the other.
void CDownloadDlg::OnPostProcessingCounter(uint32_t message, WPARAM wParam, LPARAM lParam) {
    std::map<int32_t, int32_t>& map =
        message == MSGB_DOWNLOAD_PARSER_MODIFY ? m_tracker->FilesModifiedMap : m_tracker->FilesProcessedMap;
    // A zero count is not stored, so it cannot wipe out what the job reported before; the line may
    // still be refreshed from the existing sum.
    if (lParam != 0)
        map[static_cast<int32_t>(wParam) - m_tracker->Counter] = static_cast<int32_t>(lParam);
    const int64_t sum = SumOf(map);
    // Updates are drawn only when the sum is a multiple of ten, which spares the control a redraw
    // per file. Jobs at 12 and 8 give 20 and are shown, 21 is not; the final message shows its sum
    // whatever it is.
    if (message == MSGB_DOWNLOAD_PARSER_FINAL || (message == MSGB_DOWNLOAD_PARSER_UPDATE && sum % 10 == 0))
        SetDlgItemText(kPostProcessingLine, StringFormat("Processing file %5d", static_cast<int>(sum)));
    else if (message == MSGB_DOWNLOAD_PARSER_MODIFY && sum % 10 == 0)
        SetDlgItemText(kPostProcessingLine, StringFormat("Modify file %5d", static_cast<int>(sum)));
}

LRESULT CDownloadDlg::OnDiscProgress(WPARAM action, const DiscWriteProgress* progress) {
    if (const char* text = DiscActionText(action)) {
        if (action == 6)
            SetDlgItemText(kBottomStatus, "");
        SetStatusText(text);
        return 1;
    }
    if (action != 4)
        return 1;
    // A missing record is read as zeros: both times show 0:00 and the detail line says "Progress"
    // without a figure.
    const DiscWriteProgress figures = progress ? *progress : DiscWriteProgress{};
    SetDlgItemText(kBottomStatus, MinutesAndSeconds("Estimated Time", figures.TotalTime) + " | " +
                                      MinutesAndSeconds("Time Remaining", figures.RemainingTime));
    // With StartLba 1000, LastWrittenLba 6000 and SectorCount 20000, 5000 sectors are written,
    // which is 25%. The subtraction and the product are made in 64 bits, and the test below keeps
    // a sector count of 0 out of the division.
    const int64_t written = static_cast<int64_t>(figures.LastWrittenLba) - figures.StartLba;
    if (written != 0 && figures.SectorCount != 0) {
        const int percentage =
            static_cast<int>(std::clamp<int64_t>(written * 100 / figures.SectorCount, 0, 100));
        SetDlgItemText(kDetailLine, StringFormat("Progress: %d%%", percentage));
        SetProgressPos(kProgress, percentage);
    } else {
        SetDlgItemText(kDetailLine, "Progress");
    }
    SetStatusText("Burning CD-ROM...");
    return 1;
}

// Returns 1 when the user wants another burn. With any other answer the work counts as over: the
// button becomes "Close", m_active is cleared and 0 is returned.
LRESULT CDownloadDlg::RetryBox(const std::string& text) {
    // Cancel is the default: a run nobody answers does not retry for ever.
    const int answer = platform::MessageBox(
        GetSafeHwnd(),
        StringFormat(
            "An error has occured while trying to burn your CD-ROM\n\n%s\n\nPlease try to correct the "
            "error and click 'Retry' to retry the CD-ROM Burn",
            text.c_str()),
        "CD-ROM Burning Error",
        platform::MB_RETRYCANCEL | platform::MB_ICONWARNING | platform::MB_DEFBUTTON2);
    if (answer == platform::kIdRetry)
        return 1;
    SetDlgItemText(kCancelButton, "Close");
    m_active = false;
    return 0;
}

// Sorts a burn result by its sign and by whether a text came with it. Text and a good code are
// shown as they are, text and a failure go through the table, and without text the message is made
// from the code alone. 1 asks the sender to burn again, 0 ends the matter.
LRESULT CDownloadDlg::OnDiscResult(WPARAM wParam, const char* text) {
    // Cutting to 32 bits first makes the sign right whatever the width of WPARAM: 0xC0AA0202
    // becomes negative, and that is how failures are told from successes below.
    const int32_t code = static_cast<int32_t>(static_cast<uint32_t>(wParam));
    // An empty text says no more than a missing one (the burner's report of a good write).
    const bool hasText = text && *text;
    std::string message;
    bool errorShown = false;
    if (hasText && code >= 0) {
        message = text;
    } else if (hasText) {
        message = StringFormat("%s - Error:0x%08X", text, static_cast<uint32_t>(code));
        SetDlgItemText(kDetailLine, "An error has occurred");
        const auto known = std::find_if(std::begin(kDiscResultTexts), std::end(kDiscResultTexts),
                                        [code](const DiscResultText& entry) { return entry.code == code; });
        // A known code swaps the raw text for its wording and leaves the display to RetryBox. An
        // unknown one first gets a box with the text and the hex code, and then the retry question
        // as well.
        if (known != std::end(kDiscResultTexts))
            message = known->text;
        else
            platform::MessageBox(GetSafeHwnd(), message, "Finished - Errors",
                                 platform::MB_OK | platform::MB_ICONERROR);
        errorShown = true;
    } else if (code >= 0) {
        message = "Burn completed successfully!";
        SetProgressPos(kProgress, 100);
        SetDlgItemText(kDetailLine, "Progress: 100%");
    } else {
        message = StringFormat("Burn Failed! Error: 0x%08x", static_cast<uint32_t>(code));
        errorShown = true;
    }
    // This one text is treated as an error even when its code is not negative, so the user can
    // still ask for a retry.
    if (message == "Recorder not supported" || errorShown) {
        if (RetryBox(message) == 1)
            return 1;
    }
    // Reached after a good burn or a declined retry; on a retry the method has already returned
    // and the status line keeps its old text.
    SetStatusText(message);
    return 0;
}

// Ends a download that the worker gave up. wParam says what kind of failure it was and decides the
// recorded status, the wording of the reason and the advice in the box.
void CDownloadDlg::OnTransferFailure(WPARAM wParam, LPARAM lParam) {
    // An address of the server's that cannot be used is the server's refusal, not a fault on the
    // way.
    const bool refused = wParam == kTransferFailureAddressRefused;
    const bool completion =
        wParam == kTransferFailureCompletionUnknown || wParam == kTransferFailureCompletionRefused;
    m_outcome.SetFailure(refused ? AgentExitStatus::ServerRefused : AgentExitStatus::TransferFailed);
    const std::string text = transfer_dlg::FailureText("Download failed with an error", wParam, lParam);
    Log(kLogWarn, StringFormat("%s - %s", "CDownloadDlg::OnTransferFailure", text.c_str()));
    // Paths and block names in the reason hold the download's code: the screen shows it masked, as
    // every other box does, however short the code.
    const std::string reason = transfer_dlg::ScreenCause(WithoutCode(
        (wParam == 0 || refused || completion) && lParam ? reinterpret_cast<const char*>(lParam) : ""));
    // The figures are frozen and the line texts set before the box opens, so that the window
    // behind it already shows the end while the box waits for an answer.
    m_tracker->SpeedLocked = 1;
    m_imageFileCount = 0;
    SetStatusText("Download failed");
    SetDlgItemText(kDetailLine, reason);
    SetDlgItemText(kPostProcessingLine, "");
    m_active = false;
    std::string box = "Download Encountered A Failure";
    if (!reason.empty())
        box += "\n\n" + reason;
    platform::MessageBox(
        GetSafeHwnd(), WithTransferFailureAdvice(box, m_outcome.ExitStatus(), static_cast<uint32_t>(wParam)),
        kFailedToFinish, platform::MB_OK);
    OnCancel();
}

void CDownloadDlg::OnTarvoFailure(LPARAM lParam) {
    // The record received replaces the one kept before, even when it is none.
    m_failure.reset(reinterpret_cast<TarvoException*>(lParam));
    if (!m_failure)
        return;
    m_outcome.SetFailure(AgentExitStatus::TransferFailed);
    const RuftError& error = m_failure->GetError();
    transfer_dlg::ReportTarvoFailure(*this, kTexts, error.GetName(), error.GetDescription());
}

// The caller's timeout is not used; the waiting is left to the shared helper. The pointers are
// only borrowed, and the download's is null when StartDownload turned the request down before
// creating a thread.
void CDownloadDlg::WaitForThreadCompletion(uint32_t /*threadWaitTimeout*/) {
    transfer_dlg::WaitForWorkerThreads(*this, {m_upgradeThread.get(), m_downloadThread.get()},
                                       "CDownloadDlg::WaitForThreadCompletion");
}
