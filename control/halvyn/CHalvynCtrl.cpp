/*
 * Runs the control from its first paint to its end: it takes the page's properties, picks a first
 * screen from the session data and moves between screens as they report results. Property setters
 * store a value and then call a notification; the first OnDraw runs OnResetState, which splits
 * SessionDataX, fills the skin settings and hands the mode to ChooseFirstScreen. One view is
 * current at a time, and commands and window messages are passed on to it. When a view's state
 * changes, OnViewStateChanged reads its name and result and swaps it through SetView or fires an
 * event to the page. With no view left, the finished text is painted instead.
 */
#include "control/halvyn/CHalvynCtrl.h"

#include "control/halvyn/CDataSelectView.h"
#include "control/halvyn/CFindImagesView.h"
#include "control/halvyn/CHalvynCtrlPropPage.h"
#include "control/halvyn/CImageDLPrepView.h"
#include "control/halvyn/CImagePrepView.h"
#include "control/halvyn/CTestControlView.h"
#include "control/halvyn/ControlLogger.h"
#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/HalvynTypeLibrary.h"
#include "control/halvyn/SessionText.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/WindowMessages.h"

#include "model/DcmtkLogRoute.h"

#include "platform/gdi/PaintSurface.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <algorithm>

using platform::com::CPropExchange;
using platform::com::Variant;
using platform::com::VarType;

namespace {

// Six characters with the trailing blank. The proxy notifications compare and cut with a literal
// 6, so a change of length here must be made there too.
constexpr const char* kProxyPrefix = "PROXY ";

} // namespace

// The worker group takes the raw logger pointer, so m_logger has to be declared before m_workers
// in the class: members are initialised in declaration order, whatever the order written here.
CHalvynCtrl::CHalvynCtrl() : m_logger(CreateControlLogger()), m_workers(m_logger.get()) {
    // DCMTK's own warnings about the files a search reads go to the control's log, never onto the
    // hosting program's output.
    static const bool routed = [] {
        // The static initialiser runs once per process, however many controls are made. The route
        // therefore gets a logger of its own and not m_logger, which goes away with this control.
        RouteDcmtkMessagesToLog(std::shared_ptr<CLog>(CreateControlLogger()));
        return true;
    }();
    (void)routed;
    InitializeIIDs(halvyn::kDispatchInterfaceId, halvyn::kEventInterfaceId);
    RegisterDispatch();
}

CHalvynCtrl::~CHalvynCtrl() {
    // No message reaches the control any more, and a worker waiting in a send to it returns.
    DestroyControlWindow();
    // The join comes after the window is gone, since a worker blocked in a send to this thread
    // would otherwise never end. It comes before the views, the logger and the database go, as
    // workers may still use them through plain pointers.
    m_workers.JoinAll();
    LogTo(m_logger.get(), kLogDebug, "Inside The Control Destructor!");
    LogTo(m_logger.get(), kLogDebug, "Closing Log File");
    m_view.reset();
    m_retiredViews.clear();
}

const platform::com::TypeLibrary* CHalvynCtrl::GetTypeLibrary() {
    return &HalvynTypeLibrary();
}

platform::com::CLSID CHalvynCtrl::GetClassID() {
    return halvyn::kControlClassId;
}

uint32_t CHalvynCtrl::GetControlFlags() {
    return halvyn::kOptimizedDrawingFlag;
}

uint32_t CHalvynCtrl::GetMiscStatus() {
    return halvyn::kMiscStatus;
}

void CHalvynCtrl::RegisterDispatch() {
    // Registers one string property. The lambdas keep a reference to the control's own member, so
    // they stay valid after this helper returns. The setter stores the value before it calls the
    // notification, which may then rewrite it: a page that sets ProxyHost to "PROXY a:80" reads
    // back "a:80".
    auto text = [this](int32_t dispid, const char* name, std::string& member, void (CHalvynCtrl::*notify)()) {
        AddDispatchProperty(
            dispid, name, VarType::Bstr, [&member] { return Variant(member); },
            [this, &member, notify](const Variant& value) {
                member = value.ToString();
                (this->*notify)();
            });
    };
    AddDispatchProperty(
        halvyn::kDispidProcessID, "ProcessID", VarType::I4, [this] { return Variant(m_ProcessID); },
        [this](const Variant& value) {
            m_ProcessID = value.ToI4();
            OnProcessIDChanged();
        });
    text(halvyn::kDispidSessionDataX, "SessionDataX", m_SessionDataX, &CHalvynCtrl::OnSessionDataXChanged);
    text(halvyn::kDispidAccess, "Access", m_Access, &CHalvynCtrl::OnAccessChanged);
    text(halvyn::kDispidPreloadData, "PreloadData", m_PreloadData, &CHalvynCtrl::OnPropertyChanged);
    text(halvyn::kDispidProxyHost, "ProxyHost", m_ProxyHost, &CHalvynCtrl::OnProxyHostChanged);
    text(halvyn::kDispidSessionDataZ, "SessionDataZ", m_SessionDataZ, &CHalvynCtrl::OnPropertyChanged);
    text(halvyn::kDispidTags, "Tags", m_Tags, &CHalvynCtrl::OnPropertyChanged);
    text(halvyn::kDispidOverwriteTags, "OverwriteTags", m_OverwriteTags, &CHalvynCtrl::OnPropertyChanged);
    AddDispatchMethod(halvyn::kDispidProxyHostLoaded, "ProxyHostLoaded", [this] { ProxyHostLoaded(); });
}

// --- Property notifications -------------------------------------------------------------------

void CHalvynCtrl::OnProcessIDChanged() {
    SetModifiedFlag();
    // Copied here as well as in KeepStartupCopies, so that an ID the page sets after the start-up
    // also reaches the kept copy.
    m_savedProcessId = m_ProcessID;
    LogTo(m_logger.get(), kLogInfo, StringFormat("---> PID Set : %d", m_ProcessID));
}

void CHalvynCtrl::OnSessionDataXChanged() {
    SetModifiedFlag();
    LogTo(m_logger.get(), kLogInfo,
          StringFormat("---> SessionData Set : %s", MaskSessionData(m_SessionDataX).c_str()));
}

void CHalvynCtrl::OnAccessChanged() {
    SetModifiedFlag();
    // Only the current view needs telling; a view made later receives the value in SetView.
    if (m_view)
        m_view->access = m_Access;
}

void CHalvynCtrl::OnPropertyChanged() {
    SetModifiedFlag();
}

void CHalvynCtrl::OnProxyHostChanged() {
    SetModifiedFlag();
    LogTo(m_logger.get(), kLogInfo, StringFormat("---> OPHC PROXY Host Set : %s", m_ProxyHost.c_str()));
    // Accepts only a value that starts with "PROXY " and keeps the rest: "PROXY cache:8080"
    // becomes "cache:8080", while "DIRECT" becomes empty. The member is written directly, so the
    // notification does not run again.
    if (m_ProxyHost.compare(0, 6, kProxyPrefix) != 0)
        m_ProxyHost.clear();
    else
        m_ProxyHost = m_ProxyHost.substr(6);
}

void CHalvynCtrl::ProxyHostLoaded() {
    SetModifiedFlag();
    LogTo(m_logger.get(), kLogInfo, StringFormat("---> PROXY Host Set : %s", m_ProxyHost.c_str()));
    // The property's notification has already turned "PROXY host:port" into "host:port": keep
    // such a proxy instead of losing the page's setting; anything else is no proxy.
    if (m_ProxyHost.compare(0, 6, kProxyPrefix) != 0 && !IsProxyHostPort(m_ProxyHost))
        m_ProxyHost.clear();
}

// --- Property exchange ----------------------------------------------------------------------

void CHalvynCtrl::DoPropExchange(CPropExchange* exchange) {
    uint32_t version = 0x00010000;
    exchange->ExchangeVersion(version, 0x00010000, true);
    // The members are filled directly and not through the dispatch setters, so none of the
    // property notifications runs here. A parameter the page leaves out gets the default in the
    // last argument. The four test URLs have no dispatch property and arrive by this route.
    platform::com::PX_Long(exchange, "ProcessID", m_ProcessID, 0);
    platform::com::PX_String(exchange, "SessionDataX", m_SessionDataX, "");
    platform::com::PX_String(exchange, "SessionDataZ", m_SessionDataZ, "");
    platform::com::PX_String(exchange, "Access", m_Access, "");
    platform::com::PX_String(exchange, "PreloadData", m_PreloadData, "");
    platform::com::PX_String(exchange, "Tags", m_Tags, "");
    platform::com::PX_String(exchange, "OverwriteTags", m_OverwriteTags, "");
    platform::com::PX_String(exchange, "PerovexServerTest", m_PerovexServerTest, "");
    platform::com::PX_String(exchange, "DownloadTest", m_DownloadTest, "");
    platform::com::PX_String(exchange, "UploadTest", m_UploadTest, "");
    platform::com::PX_String(exchange, "UDPEnabledTest", m_UDPEnabledTest, "");
    LogFetchedParameters();
    // Has to follow the exchange, as it works on the m_Tags just read.
    InitializeTagList();
}

// Builds the whole list as one log entry. SessionDataX goes through MaskSessionData because one of
// its fields may be the access code; any new line that logs it must do the same.
void CHalvynCtrl::LogFetchedParameters() {
    std::string text = StringFormat("%s - Following parameters fetched:\n", "CHalvynCtrl::DoPropExchange");
    text += StringFormat("    ProcessID     = <0x%08x>\n", static_cast<uint32_t>(m_ProcessID));
    text += StringFormat("    SessionDataX  = <%s>\n", MaskSessionData(m_SessionDataX).c_str());
    text += StringFormat("    SessionDataZ  = <%s>\n", m_SessionDataZ.c_str());
    text += StringFormat("    Access        = <%s>\n", m_Access.c_str());
    text += StringFormat("    PreloadData   = <%s>\n", m_PreloadData.c_str());
    text += StringFormat("    Tags          = <%s>\n", m_Tags.c_str());
    text += StringFormat("    OverwriteTags = <%s>\n", m_OverwriteTags.c_str());
    text += StringFormat("    PerovexServerTest = <%s>\n", m_PerovexServerTest.c_str());
    text += StringFormat("    DownloadTest = <%s>\n", m_DownloadTest.c_str());
    text += StringFormat("    UploadTest = <%s>\n", m_UploadTest.c_str());
    text += StringFormat("    UDPEnabledTest = <%s>\n", m_UDPEnabledTest.c_str());
    LogTo(m_logger.get(), kLogInfo, text);
}

void CHalvynCtrl::InitializeTagList() {
    m_Tags = TrimBlanks(m_Tags);
    // The list is made only from a Tags value that is not blank, so a null m_tagList, not an empty
    // vector, stands for no tags. Code that uses it must test the pointer first.
    if (!m_Tags.empty())
        m_tagList = std::make_unique<std::vector<std::string>>(SplitTagList(m_Tags));
    if (!m_tagList) {
        LogTo(m_logger.get(), kLogInfo,
              StringFormat("%s - taglist is NULL", "CHalvynCtrl::InitializeTagList"));
        return;
    }
    std::string text = StringFormat("%s - taglist contains:\n", "CHalvynCtrl::InitializeTagList");
    for (size_t index = 0; index < m_tagList->size(); ++index)
        text += StringFormat("    [%02d] = %s\n", static_cast<int>(index),
                             DescribeTagKey((*m_tagList)[index]).c_str());
    LogTo(m_logger.get(), kLogInfo, text);
}

// A key is one number with the DICOM group in the upper 16 bits and the element in the lower 16.
// For example 1048592 / 65536 gives group 16 (0x0010) and the remainder gives element 16 (0x0010),
// which DCMTK's dictionary names PatientName.
std::string CHalvynCtrl::DescribeTagKey(const std::string& key) {
    const auto number = static_cast<uint32_t>(LeadingDigits(key));
    const auto group = static_cast<uint16_t>(number / 65536);
    const auto element = static_cast<uint16_t>(number % 65536);
    DcmTag tag(group, element);
    return StringFormat("<%09d> group <0x%04x> element <0x%04x> name <%s>", static_cast<int>(number), group,
                        element, tag.getTagName());
}

// --- Start-up ---------------------------------------------------------------------------------

std::vector<std::string> CHalvynCtrl::SplitSessionData(const std::string& text) {
    // Each bar is searched for from just behind the one before. In "srv|104|ann|c1|Send" they
    // stand at 3, 7, 11 and 14, so the second field is the 3 characters from 4, "104", and the
    // mode is all that follows 14. The result has five entries whatever the number of bars, so its
    // size does not tell whether the text was complete.
    const int p1 = FindFrom(text, "|", 0);
    const int p2 = FindFrom(text, "|", p1 + 1);
    const int p3 = FindFrom(text, "|", p2 + 1);
    const int p4 = FindFrom(text, "|", p3 + 1);
    return {LeftOf(text, p1), MidOf(text, p1 + 1, p2 - p1 - 1), MidOf(text, p2 + 1, p3 - p2 - 1),
            MidOf(text, p3 + 1, p4 - p3 - 1), MidOf(text, p4 + 1)};
}

// The start-up, run from the first OnDraw. Its steps depend on each other: settings are stored in
// the skin before they are read back, and the copies are kept before a screen is made.
void CHalvynCtrl::OnResetState() {
    CLog* log = m_logger.get();
    LogTo(log, kLogInfo, StringFormat("Starting ActiveX Control v%s", halvyn::kControlVersion));
    // Fired before the session data is checked, so the page learns the version even when no screen
    // follows.
    FireEvent(halvyn::kEventClientStatusUpdate,
              {Variant(StringFormat("VERSION:%s", halvyn::kControlVersion))});
    LogTo(log, kLogDebug, StringFormat("Session Data(X): %s", MaskSessionData(m_SessionDataX).c_str()));
    LogTo(log, kLogDebug, StringFormat("Session Data(Z): %s", m_SessionDataZ.c_str()));
    LogTo(log, kLogDebug, StringFormat("Perovex Server Test URL: %s", m_PerovexServerTest.c_str()));
    LogTo(log, kLogDebug, StringFormat("Download Test URL : %s", m_DownloadTest.c_str()));
    LogTo(log, kLogDebug, StringFormat("Upload Test URL: %s", m_UploadTest.c_str()));
    LogTo(log, kLogDebug, StringFormat("UDPEnabled Test URL: %s", m_UDPEnabledTest.c_str()));
    // Leaving here means no background brush has been made and no view exists; BackgroundBrush
    // then falls back to the skin's colour and OnDraw paints the finished text.
    if (m_SessionDataX.empty()) {
        LogTo(log, kLogError, "Invalid Session Information, Not Loading");
        SetFinishedScreen("No session data", "The page gave the control no SessionDataX: nothing to show");
        return;
    }
    m_sessionFields = SplitSessionData(m_SessionDataX);
    m_skin.SetControl(this);
    LoadLanguageResource(m_language);
    m_skin.Set(kSkinRemoteHost, m_sessionFields[0]);
    m_skin.Set(kSkinRemotePort, m_sessionFields[1]);
    ApplySearchFlags();
    LogTo(log, kLogDebug,
          StringFormat("Remote Info: %s:%s", m_skin.GetSetting(kSkinRemoteHost).c_str(),
                       m_skin.GetSetting(kSkinRemotePort).c_str()));
    m_backgroundBrush = platform::Brush(m_skin.GetColor(kSkinControlBackground));
    LogTo(log, kLogInfo, StringFormat("---> PID Set : %d", m_ProcessID));
    // Needs the remote host already in the skin, for the proxy lookup, and must come before
    // ChooseFirstScreen, because SetView hands the kept proxy to the new view.
    KeepStartupCopies();
    // Counts bars plus one: "srv|104|ann" holds 3 fields and is refused. Extra bars are not
    // refused here; they stay in the fifth field, so a mode "Send|x" ends as an unknown mode.
    if (const size_t fields =
            static_cast<size_t>(std::count(m_SessionDataX.begin(), m_SessionDataX.end(), '|')) + 1;
        fields < m_sessionFields.size()) {
        // Without all five fields the last one is no mode; the fields are not shown, as one of
        // them may be the access code.
        LogTo(log, kLogError,
              StringFormat("SessionDataX holds %d of its 5 fields, no screen", static_cast<int>(fields)));
        SetFinishedScreen("Incomplete session data",
                          StringFormat("SessionDataX holds %d of its 5 fields (server|port|user|code|mode)",
                                       static_cast<int>(fields)));
    } else {
        ChooseFirstScreen(m_sessionFields[4]);
    }
    // The reset of the exchanged properties: everything needed later has been kept.
    COleControl::OnResetState();
}

// A switch counts only with a bar on both sides, and neighbours may share one: "|SE.OTH|SE.VID|"
// turns the other and video searches on and DICOM and PillCam off. A switch that is absent leaves
// the skin's own setting alone. Nothing here turns DICOM or PillCam on again once it is off.
void CHalvynCtrl::ApplySearchFlags() {
    CLog* log = m_logger.get();
    if (m_SessionDataZ.find("|SE.OTH|") != std::string::npos) {
        m_skin.Set(kSkinSearchOther, "true");
        m_skin.Set(kSkinSearchDicom, "false");
        m_skin.Set(kSkinSearchPillCam, "false");
        LogTo(log, kLogDebug, "Search Other [enabled]");
    }
    if (m_SessionDataZ.find("|!SE.DCM|") != std::string::npos) {
        m_skin.Set(kSkinSearchDicom, "false");
        LogTo(log, kLogDebug, "Search DICOM [disabled]");
    }
    if (m_SessionDataZ.find("|!SE.PCM|") != std::string::npos) {
        m_skin.Set(kSkinSearchPillCam, "false");
        LogTo(log, kLogDebug, "Search PillCam [disabled]");
    }
    if (m_SessionDataZ.find("|SE.VID|") != std::string::npos) {
        m_skin.Set(kSkinSearchVideo, "true");
        LogTo(log, kLogDebug, "Search Video [enabled]");
    }
}

void CHalvynCtrl::KeepStartupCopies() {
    m_savedOverwriteTags = m_OverwriteTags;
    m_savedProcessId = m_ProcessID;
    // A proxy given by the page wins. The system's settings are asked only when there is none, and
    // the server is taken only in mode 2; in the other modes the proxy stays empty.
    if (m_ProxyHost.empty()) {
        BaseSettings settings(m_logger.get());
        if (settings.GetProxyMode() == 2)
            m_ProxyHost = settings.GetProxyServer(m_skin.GetSetting(kSkinRemoteHost));
    }
    m_savedProxyHost = m_ProxyHost;
}

// Modes are compared exactly, including upper and lower case. A mode that is empty or unknown
// makes no view, so the text given to SetFinishedScreen is what gets painted.
void CHalvynCtrl::ChooseFirstScreen(const std::string& mode) {
    if (mode == "REQTEST") {
        auto view = std::make_unique<CTestControlView>();
        view->SetTestUrls(m_PerovexServerTest, m_DownloadTest, m_UploadTest, m_UDPEnabledTest);
        SetView(std::move(view));
    } else if (mode == "Select") {
        SetView(std::make_unique<CFindImagesView>());
    } else if (mode == "Send") {
        HandleLoadImages();
    } else if (mode == "Download") {
        HandleDownload();
    } else if (mode == "SelectAndSend") {
        // The screen is the same as for "Select"; this mark is all that sets the two modes apart
        // at this point.
        m_selectAndSend = 1;
        SetView(std::make_unique<CFindImagesView>());
    } else if (mode.empty()) {
        LogTo(m_logger.get(), kLogError, "No mode in SessionDataX, no screen");
        SetFinishedScreen("No mode was given",
                          "The fifth field of SessionDataX is empty; the control has the modes REQTEST, "
                          "Select, SelectAndSend, Send and Download");
    } else {
        LogTo(m_logger.get(), kLogError, StringFormat("Unknown mode <%s>, no screen", mode.c_str()));
        SetFinishedScreen("Unknown mode: " + mode,
                          "The control has the modes REQTEST, Select, SelectAndSend, Send and Download");
    }
}

void CHalvynCtrl::HandleDownload() {
    auto view = std::make_unique<CImageDLPrepView>();
    // Both fields are set before SetView, which redraws the control at once and so may already use
    // the view.
    view->transferCode = m_sessionFields[3];
    view->userName = m_sessionFields[2];
    SetView(std::move(view));
}

// --- Screens ----------------------------------------------------------------------------------

void CHalvynCtrl::SetView(std::unique_ptr<CHalvynView> view) {
    // The old view is parked and not destroyed, because this may be called while one of its own
    // methods is still running further up the stack.
    if (m_view)
        m_retiredViews.push_back(std::move(m_view));
    // The view borrows pointers to the control's members, so it must not outlive the control. With
    // a null argument m_view stays empty after the move above, which lets OnDraw show the finished
    // text.
    if (view) {
        view->control = this;
        view->skin = &m_skin;
        view->database = &m_database;
        view->language = &m_language;
        // This is the proxy as KeepStartupCopies left it; a ProxyHost the page sets later does not
        // change what new views receive.
        view->proxyHost = m_savedProxyHost;
        view->access = m_Access;
        view->logger = m_logger.get();
        m_view = std::move(view);
    }
    RedrawControl();
}

// Only stores the texts, without a redraw. They are painted while there is no view, so a caller
// that removes the view sets them first.
void CHalvynCtrl::SetFinishedScreen(const std::string& status, const std::string& detail) {
    m_finishedStatus = status;
    m_finishedDetail = detail;
}

void CHalvynCtrl::DrawFinishedScreen(platform::DeviceContext& dc, const platform::RECT& bounds) {
    // The status above the middle and the detail below it, each broken into lines within 70
    // percent of the width, a line still too long ending in "…".
    constexpr uint32_t kFormat = platform::DT_CENTER | platform::DT_WORDBREAK | platform::DT_END_ELLIPSIS;
    const platform::POINT centre = bounds.CenterPoint();
    // Half the text width: a control 1000 wide gives 350, so lines of up to 700 around the centre.
    const int hw = static_cast<int>(bounds.Width() * 0.7 / 2);
    dc.SetBkMode(platform::TRANSPARENT);
    dc.SetTextColor(m_skin.GetColor(kSkinControlForeground));
    dc.SelectFont(m_skin.GetFont(kSkinFontLarge));
    platform::RECT status{centre.x - hw, 0, centre.x + hw, 0};
    // DT_CALCRECT draws nothing and only fits the rectangle to the wrapped text. That may change
    // its width as well, so the full rectangle is built again below.
    dc.DrawText(m_finishedStatus, status, kFormat | platform::DT_CALCRECT);
    const int statusHeight = status.Height();
    // The status ends 20 above the centre and grows upwards. With the centre at 200, a text 40
    // high runs from 140 to 180. One 300 high would start at -120 and is held at the top of the
    // bounds, so that its beginning stays visible.
    status = {centre.x - hw, std::max(bounds.top, centre.y - 20 - statusHeight), centre.x + hw,
              centre.y - 20};
    dc.DrawText(m_finishedStatus, status, kFormat);
    dc.SelectFont(m_skin.GetFont(kSkinFontNormal));
    platform::RECT detail{centre.x - hw, centre.y + 15, centre.x + hw, bounds.bottom};
    dc.DrawText(m_finishedDetail, detail, kFormat);
}

platform::Brush CHalvynCtrl::BackgroundBrush() {
    // Before the start-up has made it (or when the start-up stopped early): the skin's colour.
    return m_backgroundBrush.IsCreated() ? m_backgroundBrush
                                         : platform::Brush(m_skin.GetColor(kSkinControlBackground));
}

void CHalvynCtrl::RedrawControl() {
    // Without a window there is nothing to redraw. RDW_UPDATENOW paints before this returns, so
    // whatever the paint reads has to be set before the call.
    if (GetSafeHwnd() != 0)
        platform::RedrawWindow(GetSafeHwnd(), nullptr, nullptr,
                               platform::RDW_INVALIDATE | platform::RDW_ERASE | platform::RDW_UPDATENOW);
}

void CHalvynCtrl::OnEntriesFinished() {
    // The views parked by SetView end here, not at the moment they are replaced.
    m_retiredViews.clear();
}

void CHalvynCtrl::OnDraw(platform::DeviceContext& dc, const platform::RECT& bounds, const platform::RECT&) {
    // Everything is painted into a memory picture and copied over in one step, so the cleared
    // background never shows on the screen by itself.
    std::unique_ptr<platform::DeviceContext> memory = dc.CreateCompatibleDC(bounds.Width(), bounds.Height());
    // The background always: a memory picture left unfilled shows black.
    const bool firstPaint = m_firstPaint != 0;
    if (firstPaint) {
        // Cleared before OnResetState, because making the first screen asks for an immediate
        // redraw, and a nested paint that still saw the flag would run the start-up a second time.
        m_firstPaint = 0;
        OnResetState();
    }
    memory->FillRect(bounds, BackgroundBrush());
    // A view takes precedence over the finished text, which is not cleared when a new view is set
    // and simply stays hidden behind it.
    if (m_view && GetSafeHwnd() != 0) {
        if (!firstPaint)
            m_view->Draw(*memory);
    } else if (!m_finishedStatus.empty()) {
        // No screen is left (or none was made): the window says how the step ended.
        DrawFinishedScreen(*memory, bounds);
    }
    dc.BitBlt(bounds, *memory);
}

platform::LRESULT CHalvynCtrl::WindowProc(uint32_t message, platform::WPARAM wParam,
                                          platform::LPARAM lParam) {
    switch (message) {
    case MSG_VIEW_STATE_CHANGED:
        return OnViewStateChanged(wParam, lParam);
    // Both messages end in the view's PellumUpdate with only wParam and lParam, so the view is not
    // told which of the two arrived.
    case MSG_PELLUM_EXCH:
    case MSG_TRANSFER_UPDATE:
        return OnPellumExch(wParam, lParam);
    case MSG_POST_ERROR:
        return OnPostError(wParam, lParam);
    case MSGB_LOG_TRANSFER_STATUS:
        return OnLogTransferStatus(wParam, lParam);
    default:
        return COleControl::WindowProc(message, wParam, lParam);
    }
}

bool CHalvynCtrl::OnCmdMsg(uint32_t id, int code, void* extra, void* handlerInfo) {
    if (m_view)
        m_view->HandleMessage(id, code, extra, handlerInfo);
    // Reports the command as handled even when there is no view to take it.
    return true;
}

// The step from one screen to the next. The message's own parameters are ignored and the current
// view is asked instead, so a late message from a replaced view is judged by the view now shown. A
// pair of name and result not listed here changes nothing.
platform::LRESULT CHalvynCtrl::OnViewStateChanged(platform::WPARAM, platform::LPARAM) {
    if (m_view) {
        const std::string name = m_view->GetName();
        const std::string result = m_view->GetResult();
        if (name == "FindImageView" && result == "ImagesFound") {
            SetView(std::make_unique<CDataSelectView>());
        } else if (name == "DataSelectView" && result == "Refind") {
            SetView(std::make_unique<CFindImagesView>());
        } else if (name == "DataSelectView" && result == "Submit") {
            HandleUserSelectedImage();
        } else if ((name == "ImagePrepView" || name == "ImageDLPrepView") && result == "PellumPrepared") {
            // The texts come before SetView(nullptr), which repaints at once and would otherwise
            // show the old text or none. The event comes last, when the screen has already
            // changed.
            SetFinishedScreen("Preparation Complete!", "Transfer will complete in the background");
            SetView(nullptr);
            FireEvent(halvyn::kEventImageTransferComplete, {});
        } else if ((name == "ImagePrepView" || name == "ImageDLPrepView") && result == "AgentFailed") {
            // The agent ended before it finished; the screen keeps showing why.
            if (auto* launch = dynamic_cast<CAgentLaunchView*>(m_view.get())) {
                const std::string code = launch->GetErrorCode();
                const std::string location = launch->GetErrorLocation();
                LogTo(
                    m_logger.get(), kLogError,
                    StringFormat("Firing ClientErrorEncountered: [%s] [%s]", code.c_str(), location.c_str()));
                FireEvent(halvyn::kEventClientErrorEncountered,
                          {platform::com::Variant(code), platform::com::Variant(location)});
            }
        }
    }
    // The view is tested and asked again because the branches above may have replaced or removed
    // it. Any view can ask for this reload, whatever its name; it stays current and only its
    // controls are made anew.
    if (m_view && m_view->GetResult() == "ReloadMe") {
        m_view->CreateControls();
        RedrawControl();
    }
    return 0;
}

platform::LRESULT CHalvynCtrl::OnPellumExch(platform::WPARAM wParam, platform::LPARAM lParam) {
    // An update that arrives when no view is left, for example after the preparation has ended, is
    // dropped. The next two handlers do the same.
    if (m_view)
        m_view->PellumUpdate(wParam, lParam);
    return 0;
}

platform::LRESULT CHalvynCtrl::OnPostError(platform::WPARAM wParam, platform::LPARAM lParam) {
    if (m_view)
        m_view->OnPostError(wParam, lParam);
    return 0;
}

platform::LRESULT CHalvynCtrl::OnLogTransferStatus(platform::WPARAM wParam, platform::LPARAM lParam) {
    if (m_view)
        m_view->OnLogTransferStatus(wParam, lParam);
    return 0;
}

void CHalvynCtrl::OnProperties() {
    platform::com::ComPtr<platform::com::IPropertyPage> page;
    auto* created = new CHalvynCtrlPropPage();
    created->QueryInterface(platform::com::IID_IPropertyPage, page.ReceiveVoid());
    page->Show();
}
