// Shared pieces of the control's tests: a control made in-process the way a host makes it (PARAMs,
// activation in a window, first paint, events recorded), a settled message loop, and a fake
// transfer agent registered beside the control that records the arguments it was started with.
#pragma once

#include "control/halvyn/CHalvynCtrl.h"
#include "platform/gdi/ChildWindow.h"

#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include "platform/com/ComTypes.h"
#include "platform/gdi/PaintSurface.h"
#include "platform/ui/MessageBox.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace controltest {

class MapBag final : public platform::com::IPropertyBag {
public:
    explicit MapBag(std::map<std::string, std::string> values) : m_values(std::move(values)) {}
    platform::com::HRESULT QueryInterface(const platform::com::IID&, void**) override {
        return platform::com::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    platform::com::HRESULT Read(const std::string& name, platform::com::Variant& value) override;
    platform::com::HRESULT Write(const std::string& name, const platform::com::Variant& value) override;

private:
    std::map<std::string, std::string> m_values;
};

struct FiredEvent {
    int32_t dispid;
    std::vector<std::string> arguments;
};

class EventLog final : public platform::com::IDispatch {
public:
    platform::com::HRESULT QueryInterface(const platform::com::IID& iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    platform::com::HRESULT GetIDsOfNames(const std::string&, platform::com::DISPID&) override {
        return platform::com::DISP_E_UNKNOWNNAME;
    }
    platform::com::HRESULT Invoke(platform::com::DISPID dispid, uint16_t,
                                  const std::vector<platform::com::Variant>& arguments,
                                  platform::com::Variant*) override;
    int Count(int32_t dispid) const;
    std::vector<FiredEvent> events;
};

// Handles window messages until the control's background work has ended and nothing waits.
void Settle();

// A control as a page hosts it: made, given the PARAMs, activated at 640 by 480 (or the size
// given) with a recording surface, painted once and settled.
class HostedControl {
public:
    explicit HostedControl(const std::map<std::string, std::string>& params, bool show = true,
                           int width = 640, int height = 480);
    ~HostedControl();

    CHalvynCtrl& ctrl() { return *m_control; }
    platform::HWND window() const { return m_control->GetSafeHwnd(); }
    // Activates and paints (when not shown at construction), then settles unless told not to.
    void Show(bool settle = true);
    std::vector<std::string> LastFrame() const { return m_surface->LastFrame(); }
    platform::com::Variant Get(const std::string& name);
    platform::com::HRESULT Set(const std::string& name, const platform::com::Variant& value);
    platform::com::HRESULT Call(const std::string& name);
    std::string ViewName() { return m_control->GetView() ? m_control->GetView()->GetName() : ""; }
    // Lets go of the control now.
    void Release();

    EventLog events;
    platform::ScopedMessageBoxScript boxes;

private:
    CHalvynCtrl* m_control;
    std::shared_ptr<platform::RecordingSurface> m_surface;
    int m_width;
    int m_height;
    uint32_t m_cookie = 0;
};

// A test folder (TMPDIR and the registry) with the control registered in <root>/lib and a fake
// agent "Pellum" there.
class ControlTest : public basetest::TempFolderTest {
protected:
    void SetUp() override;
    // Registers the control's library in `folder` (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32).
    void RegisterControlFolder(const std::string& folder);
    // A script "Pellum" in `folder` that writes its arguments, one per line, to
    // "<folder>/pellum-args.txt"; with `runsUntilReleased` it then runs until ReleaseFakeAgent().
    void WriteFakeAgent(const std::string& folder, bool runsUntilReleased = false);
    void ReleaseFakeAgent();
    // The arguments the fake agent was started with (waits until it has written them).
    std::vector<std::string> AgentArguments();
    // A tracking file of one study in the temporary folder, named like the control names them.
    std::string WriteTrackingFile(const std::string& name = "12345.dat");

    std::string m_lib;
};

// The child window of the page's screen with control id `id`; null when there is none.
platform::ChildWindow* Child(HostedControl& page, int id);
// Clicks the screen's control `id` (a test failure when there is none or it cannot be clicked),
// then lets the page settle unless told not to: the click may replace the screen and its children.
void Click(HostedControl& page, int id, bool settle = true);

// The texts of a recorded frame that a user cannot read whole, one line each: a text (as the
// recording layer measures it, in the font selected before it) that does not lie wholly inside
// its rectangle (unless drawn without clipping), the clipping of the child it belongs to and the
// window of `width` by `height`. Empty when every text is whole.
std::vector<std::string> CutTexts(const std::vector<std::string>& frame, int width, int height);

// Debian's pydicom sample files.
inline const std::string kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
// A DICOM file made by dump2dcm from element lines such as "(0020,000d) UI [1.2.3]" (its folder
// is made first).
void WriteDicom(const std::string& path, const std::vector<std::string>& elements);

// The SessionDataX of a page in `mode`.
std::string Session(const std::string& mode);

} // namespace controltest
