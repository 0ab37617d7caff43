/*
 * Hosts the control in a test as a container would, and gives tests the means to drive it and
 * judge what it paints. HostedControl connects an event log, loads parameters, activates the
 * control and records its painting; Settle then runs messages until background work has ended.
 * ControlTest supplies a registered folder with a scripted agent that writes down its arguments.
 * CutTexts replays the recorded drawing lines and reports text that would not be wholly visible.
 */
#include "control/halvyn/tests/ControlTestSupport.h"

#include "control/halvyn/HalvynIds.h"

#include "model/CUADatabase.h"
#include "model/CUAStudyEntry.h"
#include "platform/com/Registration.h"
#include "platform/gdi/RecordingDC.h"
#include "platform/gdi/TextLayout.h"
#include "platform/registry/Registry.h"
#include "platform/win/Window.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace platform::com;

namespace controltest {

// An unknown name gives E_INVALIDARG and leaves value as the caller set it. A known one comes back
// as text.
HRESULT MapBag::Read(const std::string& name, Variant& value) {
    const auto it = m_values.find(name);
    if (it == m_values.end())
        return E_INVALIDARG;
    value = Variant(it->second);
    return S_OK;
}

// Values are kept as text, so a number or boolean written here is read back as a string. A second
// write replaces the first.
HRESULT MapBag::Write(const std::string& name, const Variant& value) {
    m_values[name] = value.ToString();
    return S_OK;
}

// Adds no reference: the log is a member of HostedControl and lives exactly as long as its host.
HRESULT EventLog::QueryInterface(const IID& iid, void** object) {
    if (iid != IID_IDispatch && iid != IID_IUnknown)
        return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    return S_OK;
}

// Turns arguments into text at once, so tests can compare them after the caller's variants are
// gone.
HRESULT EventLog::Invoke(DISPID dispid, uint16_t, const std::vector<Variant>& arguments, Variant*) {
    FiredEvent event{dispid, {}};
    for (const Variant& argument : arguments)
        event.arguments.push_back(argument.ToString());
    events.push_back(event);
    return S_OK;
}

int EventLog::Count(int32_t dispid) const {
    int count = 0;
    for (const FiredEvent& event : events)
        count += event.dispid == dispid;
    return count;
}

// Returns once no background work is left and the queue is empty. The work count is read before
// the queue, so a message a worker posts before it leaves the count is still seen. Past the
// deadline the ASSERT fails the test but leaves only this function.
void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitGuard;
    for (;;) {
        platform::MSG msg;
        while (platform::PeekMessage(msg))
            platform::DispatchMessage(msg);
        if (BackgroundWorkCount() == 0 && !platform::PeekMessage(msg, false))
            return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the control did not settle";
        // Waits for the work to end or a message to arrive, then goes round again to dispatch and
        // recheck, instead of spinning. Peeking with false leaves the message in the queue for the
        // loop above.
        platform::WaitHandlingSends(
            [] {
                platform::MSG waiting;
                return BackgroundWorkCount() == 0 || platform::PeekMessage(waiting, false);
            },
            std::chrono::milliseconds(50), std::chrono::milliseconds(10));
    }
}

HostedControl::HostedControl(const std::map<std::string, std::string>& params, bool show, int width,
                             int height)
    : m_control(new CHalvynCtrl()), m_surface(std::make_shared<platform::RecordingSurface>()), m_width(width),
      m_height(height) {
    // This reference is given back in Release.
    m_control->AddRef();
    ComPtr<IConnectionPoint> point;
    m_control->FindConnectionPoint(halvyn::kEventInterfaceId, point.Receive());
    // Connected before Load, so events fired while the parameters are read are recorded too.
    point->Advise(&events, &m_cookie);
    MapBag bag(params);
    m_control->Load(&bag);
    if (show)
        Show();
}

HostedControl::~HostedControl() {
    Release();
}

// Activates first, because the surface is attached to the control's window. The redraw then puts a
// full frame on that surface. With settle false, only messages already queued are handled, so
// background work may still be running and a test can look at the page in that state.
void HostedControl::Show(bool settle) {
    m_control->DoVerb(OLEIVERB_INPLACEACTIVATE, 0, {0, 0, m_width, m_height});
    platform::SetWindowSurface(window(), m_surface);
    platform::RedrawWindow(window());
    if (settle) {
        Settle();
        return;
    }
    // The paints the first paint asked for (the screen's first draw starts its work).
    platform::MSG msg;
    while (platform::PeekMessage(msg))
        platform::DispatchMessage(msg);
}

// An unknown name yields an empty Variant, and the result of Invoke is dropped, so a test cannot
// tell the failures apart here.
Variant HostedControl::Get(const std::string& name) {
    DISPID dispid = 0;
    Variant value;
    if (SUCCEEDED(m_control->GetIDsOfNames(name, dispid)))
        m_control->Invoke(dispid, DISPATCH_PROPERTYGET, {}, &value);
    return value;
}

// An unknown name returns the lookup's error without invoking. Otherwise the control settles even
// after a failed put, and the caller gets the result of the put itself.
HRESULT HostedControl::Set(const std::string& name, const Variant& value) {
    DISPID dispid = 0;
    const HRESULT found = m_control->GetIDsOfNames(name, dispid);
    if (FAILED(found))
        return found;
    const HRESULT result = m_control->Invoke(dispid, DISPATCH_PROPERTYPUT, {value}, nullptr);
    Settle();
    return result;
}

HRESULT HostedControl::Call(const std::string& name) {
    DISPID dispid = 0;
    const HRESULT found = m_control->GetIDsOfNames(name, dispid);
    if (FAILED(found))
        return found;
    const HRESULT result = m_control->Invoke(dispid, DISPATCH_METHOD, {}, nullptr);
    Settle();
    return result;
}

// May be called early by a test and again by the destructor; the second call finds null and does
// nothing. Close runs while the reference is still held, and the member is already null when the
// reference is given up.
void HostedControl::Release() {
    if (!m_control)
        return;
    m_control->Close();
    std::exchange(m_control, nullptr)->Release();
}

// The base class goes first, because m_root is needed for the library folder.
void ControlTest::SetUp() {
    basetest::TempFolderTest::SetUp();
    m_lib = m_root + "/lib";
    std::filesystem::create_directories(m_lib);
    RegisterControlFolder(m_lib);
    WriteFakeAgent(m_lib);
}

// Only the registry value is written, not the library file it names: the agent lookup needs just
// the folder part.
void ControlTest::RegisterControlFolder(const std::string& folder) {
    EXPECT_EQ(platform::RegSetString(platform::RegRoot::ClassesRoot,
                                     "CLSID\\" + GuidToString(halvyn::kControlClassId) + "\\InprocServer32",
                                     "", folder + "/libPerovex.Halvyn.so"),
              0u);
}

// The script writes its arguments, one per line, to a partial file and then renames it, so whoever
// sees pellum-args.txt sees it complete. A held agent sleeps 0.02 seconds up to 15000 times, about
// 300 seconds in all.
void ControlTest::WriteFakeAgent(const std::string& folder, bool runsUntilReleased) {
    const std::string path = folder + "/Pellum";
    {
        // The inner block closes the stream, so the script is fully on disk before it is made
        // executable.
        std::ofstream script(path);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << folder << "/pellum-args.partial\"\nmv \""
               << folder << "/pellum-args.partial\" \"" << folder << "/pellum-args.txt\"\n";
        // A held agent waits for its release (at most the tests' wait guard), so that the page
        // still shows the running transfer.
        if (runsUntilReleased)
            script << "i=0\nwhile [ ! -e \"" << folder
                   << "/pellum-release\" ] && [ $i -lt 15000 ]; do sleep 0.02; i=$((i+1)); done\n";
    }
    ::chmod(path.c_str(), 0700);
}

// The script tests only that the file exists, so its content does not matter. This releases an
// agent written to m_lib, not one in another folder.
void ControlTest::ReleaseFakeAgent() {
    std::ofstream(m_lib + "/pellum-release").put('\n');
}

// Polls until the renamed file appears. No messages are dispatched meanwhile, so the agent must
// have been started before this call. After the deadline it reads anyway, and the caller's
// comparison shows the failure.
std::vector<std::string> ControlTest::AgentArguments() {
    const std::string path = m_lib + "/pellum-args.txt";
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitGuard;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadLines(path);
}

// Saves one study with one series and one image. The image path is only recorded; no image is
// created there. EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string ControlTest::WriteTrackingFile(const std::string& name) {
    CUADatabase database;
    auto study = std::make_unique<CUAStudyEntry>();
    study->StudyInstanceUID = "1.2.3";
    auto file = std::make_unique<CUADICOMEntry>();
    file->StudyInstanceUID = "1.2.3";
    file->SeriesInstanceUID = "1.2.3.4";
    file->SOPInstanceUID = "1.2.3.4.5";
    file->FilePath = m_temp + "/image.dcm";
    study->AddDICOMEntry(std::move(file));
    database.Entries.push_back(std::move(study));
    database.Path = m_temp + "/" + name;
    EXPECT_TRUE(database.Save());
    return database.Path;
}

// Takes elements in dump syntax and puts the SOP class in front of them. The exit code starts at
// -1, so a run that never sets it counts as failed. The dump is removed before the check, so it
// does not stay behind on failure.
void WriteDicom(const std::string& path, const std::vector<std::string>& elements) {
    std::string dump = "(0008,0016) UI =SecondaryCaptureImageStorage\n";
    for (const std::string& element : elements)
        dump += element + "\n";
    testsupport::WriteText(path + ".dump", dump);
    int exitCode = -1;
    testsupport::RunTool({"dump2dcm", "-q", path + ".dump", path}, &exitCode);
    std::filesystem::remove(path + ".dump");
    ASSERT_EQ(exitCode, 0) << "dump2dcm failed for " << path;
}

std::string Session(const std::string& mode) {
    return "transfer.example.org|443|user@example.org|C0DE42|" + mode;
}

// The pointer is borrowed from the window; null means that no child has this id.
platform::ChildWindow* Child(HostedControl& page, int id) {
    for (platform::ChildWindow* child : platform::ChildWindow::ChildrenOf(page.window()))
        if (child->GetDlgCtrlID() == id)
            return child;
    return nullptr;
}

// A child that refuses the click fails the test instead of passing unnoticed. With settle false
// the caller sees the page before queued messages are handled.
void Click(HostedControl& page, int id, bool settle) {
    platform::ChildWindow* button = Child(page, id);
    ASSERT_NE(button, nullptr) << "no control " << id;
    ASSERT_TRUE(button->Click()) << "control " << id << " cannot be clicked";
    if (settle)
        Settle();
}

namespace {

// The rectangle after the first " (" of a recorded line.
bool ParseRect(const std::string& line, platform::RECT& rect) {
    const size_t open = line.find(" (");
    return open != std::string::npos && std::sscanf(line.c_str() + open, " (%d,%d)-(%d,%d)", &rect.left,
                                                    &rect.top, &rect.right, &rect.bottom) == 4;
}

// Rectangles that do not meet give an inverted result: 0 to 10 with 20 to 30 gives left 20 and
// right 10. No text fits in that, so it is reported as cut.
platform::RECT Intersect(const platform::RECT& a, const platform::RECT& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

// The index of the RestoreDC that ends the SaveDC at `save`; the frame's size when none does.
size_t MatchingRestore(const std::vector<std::string>& frame, size_t save) {
    int depth = 0;
    for (size_t at = save; at < frame.size(); ++at) {
        depth += frame[at] == "SaveDC" ? 1 : frame[at] == "RestoreDC" ? -1 : 0;
        if (depth == 0)
            return at;
    }
    return frame.size();
}

// What a SaveDC keeps and a RestoreDC brings back. The clip is in window coordinates; the offset
// turns a child's own coordinates into them.
struct DrawState {
    platform::RECT clip;
    platform::POINT offset;
    int fontHeight = 16; // the system font
};

// Why a recorded DrawText line is not wholly readable; empty when it is.
std::string TextFault(const std::string& line, const DrawState& state, const platform::RECT& window) {
    platform::RECT rect;
    unsigned format = 0;
    if (!ParseRect(line, rect) || std::sscanf(line.c_str() + line.find(") 0x") + 2, "0x%x", &format) != 1)
        return "unreadable line";
    // The text runs from the first quote to the one that ends the line, so quotes inside it are
    // kept.
    const size_t quote = line.find('\'');
    const std::string text = line.substr(quote + 1, line.size() - quote - 2);
    if (text.empty())
        return "";
    rect.OffsetRect(state.offset.x, state.offset.y);
    platform::RECT visible = Intersect(window, state.clip);
    // DT_NOCLIP lets text leave its own rectangle, but the window and the current clip still bound
    // it.
    if (!(format & platform::DT_NOCLIP))
        visible = Intersect(visible, rect);
    const platform::LOGFONT font{state.fontHeight, platform::FW_NORMAL, false, false, ""};
    auto measure = [&font](const std::string& part) {
        return platform::RecordingDC::MeasureText(font, part).x;
    };
    const std::vector<std::string> lines = platform::LayOutTextLines(text, rect.Width(), format, measure);
    const int cell = platform::RecordingDC::MeasureText(font, "x").y;
    // Vertical alignment counts only for single-line text. In a rectangle from 10 to 40 with a
    // cell of 16, centred text starts at 10 + (30 - 16) / 2 = 17.
    int top = rect.top;
    if ((format & platform::DT_SINGLELINE) && (format & platform::DT_VCENTER))
        top = rect.top + (rect.Height() - cell) / 2;
    else if ((format & platform::DT_SINGLELINE) && (format & platform::DT_BOTTOM))
        top = rect.bottom - cell;
    if (top < visible.top || top + cell * static_cast<int>(lines.size()) > visible.bottom)
        return "cut at the top or bottom";
    for (const std::string& part : lines) {
        const int width = measure(part);
        // Text wider than its rectangle starts outside it when centred: 120 in a width of 100
        // begins 10 to the left, which the check below reports.
        int left = rect.left;
        if (format & platform::DT_CENTER)
            left = rect.left + (rect.Width() - width) / 2;
        else if (format & platform::DT_RIGHT)
            left = rect.right - width;
        if (left < visible.left || left + width > visible.right)
            return "cut at the left or right: '" + part + "'";
    }
    return "";
}

} // namespace

// Replays one frame in order, tracking clip, offset and font height, and returns an entry for each
// DrawText line that is cut. An empty result means all the text can be read.
std::vector<std::string> CutTexts(const std::vector<std::string>& frame, int width, int height) {
    const platform::RECT window{0, 0, width, height};
    std::vector<std::string> faults;
    std::vector<DrawState> saved;
    DrawState state{window, {0, 0}};
    for (size_t at = 0; at < frame.size(); ++at) {
        const std::string& line = frame[at];
        platform::RECT rect;
        if (line == "SaveDC") {
            saved.push_back(state);
            // A child drawn off-screen and copied in: its lines until the copy are its own.
            const size_t restore = MatchingRestore(frame, at);
            // An off-screen child shows as a save, a clip to its rectangle, its drawing, a BitBlt
            // to the same rectangle and the restore. Comparing the two rectangles keeps an
            // ordinary clipped section from being taken for one.
            if (at + 1 < frame.size() && frame[at + 1].rfind("IntersectClipRect ", 0) == 0 &&
                restore < frame.size() && frame[restore - 1].rfind("BitBlt ", 0) == 0 &&
                ParseRect(frame[at + 1], rect) && frame[restore - 1].substr(7) == frame[at + 1].substr(18)) {
                state.clip = Intersect(state.clip, rect);
                state.offset = {rect.left, rect.top};
                // Skips the clip line, which is already applied. Read again, (10,20)-(110,60)
                // would be shifted by the new offset to (20,40)-(120,80) and shrink the clip.
                ++at;
            }
        } else if (line == "RestoreDC") {
            // A RestoreDC without a matching save leaves the state as it is.
            if (!saved.empty()) {
                state = saved.back();
                saved.pop_back();
            }
        } else if (line.rfind("IntersectClipRect ", 0) == 0 && ParseRect(line, rect)) {
            rect.OffsetRect(state.offset.x, state.offset.y);
            state.clip = Intersect(state.clip, rect);
        } else if (line.rfind("SelectFont height=", 0) == 0) {
            const int height = std::atoi(line.c_str() + 18);
            // A positive height is the cell height. A negative one is the character height, so a
            // quarter is added for the cell: -12 gives 15. Zero means the default of 16.
            state.fontHeight = height > 0 ? height : height < 0 ? -height * 5 / 4 : 16;
        } else if (line.rfind("DrawText ", 0) == 0) {
            if (const std::string fault = TextFault(line, state, window); !fault.empty())
                faults.push_back(line + ": " + fault);
        }
    }
    return faults;
}

} // namespace controltest
