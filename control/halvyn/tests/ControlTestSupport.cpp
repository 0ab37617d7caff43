#include "control/halvyn/tests/ControlTestSupport.h"

#include "control/halvyn/HalvynIds.h"

#include "model/CUADatabase.h"
#include "model/CUAStudyEntry.h"
#include "platform/com/Registration.h"
#include "platform/registry/Registry.h"
#include "platform/win/Window.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace platform::com;

namespace controltest {

HRESULT MapBag::Read(const std::string& name, Variant& value) {
    const auto it = m_values.find(name);
    if (it == m_values.end())
        return E_INVALIDARG;
    value = Variant(it->second);
    return S_OK;
}

HRESULT MapBag::Write(const std::string& name, const Variant& value) {
    m_values[name] = value.ToString();
    return S_OK;
}

HRESULT EventLog::QueryInterface(const IID& iid, void** object) {
    if (iid != IID_IDispatch && iid != IID_IUnknown)
        return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    return S_OK;
}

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

void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitGuard;
    for (;;) {
        platform::MSG msg;
        while (platform::PeekMessage(msg))
            platform::DispatchMessage(msg);
        if (BackgroundWorkCount() == 0 && !platform::PeekMessage(msg, false))
            return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the control did not settle";
        platform::WaitHandlingSends(
            [] {
                platform::MSG waiting;
                return BackgroundWorkCount() == 0 || platform::PeekMessage(waiting, false);
            },
            std::chrono::milliseconds(50), std::chrono::milliseconds(10));
    }
}

HostedControl::HostedControl(const std::map<std::string, std::string>& params, bool show)
    : m_control(new CHalvynCtrl()), m_surface(std::make_shared<platform::RecordingSurface>()) {
    m_control->AddRef();
    ComPtr<IConnectionPoint> point;
    m_control->FindConnectionPoint(halvyn::kEventInterfaceId, point.Receive());
    point->Advise(&events, &m_cookie);
    MapBag bag(params);
    m_control->Load(&bag);
    if (show)
        Show();
}

HostedControl::~HostedControl() {
    Release();
}

void HostedControl::Show(bool settle) {
    m_control->DoVerb(OLEIVERB_INPLACEACTIVATE, 0, {0, 0, 640, 480});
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

Variant HostedControl::Get(const std::string& name) {
    DISPID dispid = 0;
    Variant value;
    if (SUCCEEDED(m_control->GetIDsOfNames(name, dispid)))
        m_control->Invoke(dispid, DISPATCH_PROPERTYGET, {}, &value);
    return value;
}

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

void HostedControl::Release() {
    if (!m_control)
        return;
    m_control->Close();
    std::exchange(m_control, nullptr)->Release();
}

void ControlTest::SetUp() {
    basetest::TempFolderTest::SetUp();
    m_lib = m_root + "/lib";
    std::filesystem::create_directories(m_lib);
    RegisterControlFolder(m_lib);
    WriteFakeAgent(m_lib);
}

void ControlTest::RegisterControlFolder(const std::string& folder) {
    EXPECT_EQ(platform::RegSetString(platform::RegRoot::ClassesRoot,
                                     "CLSID\\" + GuidToString(halvyn::kControlClassId) + "\\InprocServer32",
                                     "", folder + "/libPerovex.Halvyn.so"),
              0u);
}

void ControlTest::WriteFakeAgent(const std::string& folder) {
    const std::string path = folder + "/Pellum";
    {
        std::ofstream script(path);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << folder << "/pellum-args.partial\"\nmv \""
               << folder << "/pellum-args.partial\" \"" << folder << "/pellum-args.txt\"\n";
    }
    ::chmod(path.c_str(), 0700);
}

std::vector<std::string> ControlTest::AgentArguments() {
    const std::string path = m_lib + "/pellum-args.txt";
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitGuard;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadLines(path);
}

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

platform::ChildWindow* Child(HostedControl& page, int id) {
    for (platform::ChildWindow* child : platform::ChildWindow::ChildrenOf(page.window()))
        if (child->GetDlgCtrlID() == id)
            return child;
    return nullptr;
}

void Click(HostedControl& page, int id, bool settle) {
    platform::ChildWindow* button = Child(page, id);
    ASSERT_NE(button, nullptr) << "no control " << id;
    ASSERT_TRUE(button->Click()) << "control " << id << " cannot be clicked";
    if (settle)
        Settle();
}

} // namespace controltest
