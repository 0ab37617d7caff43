/*
 * Drives COleControl through the interfaces a host uses: dispatch calls, property bags, connection
 * points and in-place activation. TestControl records what the base class asks of it in public
 * counters and lists, while Bag and Sink stand in for the host's side. Created holds the control
 * by a counted reference for the length of a test. Bag and Sink live on the stack, so their
 * reference counting never deletes them.
 */
#include "platform/com/OleControl.h"
#include "platform/controls/CButton.h"
#include "platform/gdi/PaintSurface.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace platform;
using namespace platform::com;

// Made-up ids; they only need to differ from each other, so that the event interface can be asked
// for by its own id.
constexpr IID kDispatch{0xAAAA0001, 0, 0, {}};
constexpr IID kEvents{0xAAAA0002, 0, 0, {}};

// A control with a number, a text, a method and an event.
class TestControl : public COleControl {
public:
    TestControl() {
        InitializeIIDs(kDispatch, kEvents);
        // The accessors capture `this`, which is sound because the control owns the table they are
        // stored in.
        AddDispatchProperty(
            1, "Count", VarType::I4, [this] { return Variant(count); },
            [this](const Variant& value) {
                count = value.ToI4();
                // Counts calls of the setter, so a test can tell that a put reached it exactly
                // once.
                ++notifications;
            });
        AddDispatchProperty(
            2, "Label", VarType::Bstr, [this] { return Variant(label); },
            [this](const Variant& value) { label = value.ToString(); });
        // Ping gives the tests a way to fire event 1 from outside, through an ordinary method
        // call.
        AddDispatchMethod(3, "Ping", [this] { FireEvent(1, {Variant("pong"), Variant("2")}); });
    }
    // The window is destroyed here, while the object is still a TestControl; in the base
    // destructor, virtual calls would no longer reach the overrides and members of this class.
    ~TestControl() override { DestroyControlWindow(); }

    const TypeLibrary* GetTypeLibrary() override { return nullptr; }
    CLSID GetClassID() override { return {}; }

    void StartButton() { button.Create("Go", WS_CHILD | WS_VISIBLE, {0, 0, 50, 20}, GetSafeHwnd(), 1025); }

    int32_t count = 0;
    std::string label;
    int notifications = 0;
    int resets = 0;
    std::vector<RECT> draws;
    std::vector<std::pair<uint32_t, int>> commands;
    int finishedAtDepthZero = 0;
    CButton button;

protected:
    void DoPropExchange(CPropExchange* exchange) override {
        // The defaults 7 and "none" differ from the members' initial 0 and empty text, so a test
        // can tell a default that was applied from a member that was never touched.
        PX_Long(exchange, "Count", count, 7);
        PX_String(exchange, "Label", label, "none");
    }
    void OnResetState() override {
        ++resets;
        // The base call keeps the normal reset behaviour; the override only adds the count.
        COleControl::OnResetState();
    }
    void OnDraw(DeviceContext& dc, const RECT& bounds, const RECT&) override {
        draws.push_back(bounds);
        dc.FillSolidRect(bounds, RGB(255, 255, 255));
    }
    bool OnCmdMsg(uint32_t id, int code, void*, void*) override {
        // Returning true reports the command as handled.
        commands.emplace_back(id, code);
        return true;
    }
    void OnEntriesFinished() override { ++finishedAtDepthZero; }
};

class Bag final : public IPropertyBag {
public:
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    // A fixed count is enough, because the test that declares the bag owns it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT Read(const std::string& name, Variant& value) override {
        const auto it = values.find(name);
        // A missing name must fail rather than give an empty value, since that failure is what
        // makes the exchange use the default.
        if (it == values.end())
            return E_INVALIDARG;
        value = it->second;
        return S_OK;
    }
    HRESULT Write(const std::string& name, const Variant& value) override {
        values[name] = value;
        return S_OK;
    }
    std::map<std::string, Variant> values;
};

class Sink final : public IDispatch {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (iid != IID_IDispatch && iid != IID_IUnknown)
            return E_NOINTERFACE;
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++references; }
    // Counts without deleting, so a test can read `references` after the last release.
    uint32_t Release() override { return --references; }
    HRESULT GetIDsOfNames(const std::string&, DISPID&) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID dispid, uint16_t, const std::vector<Variant>& arguments, Variant*) override {
        events.emplace_back(dispid, arguments);
        return S_OK;
    }
    uint32_t references = 0;
    std::vector<std::pair<DISPID, std::vector<Variant>>> events;
};

struct Created {
    Created() {
        control = new TestControl();
        // Takes the test's own reference. The destructor gives it back, also when an ASSERT leaves
        // the test early.
        control->AddRef();
    }
    ~Created() { control->Release(); }
    TestControl* control;
};

TEST(OleControl, DispatchReadsAndWritesPropertiesByNameAndId) {
    Created created;
    TestControl& control = *created.control;
    DISPID dispid = 0;
    // The property was added as "Count", so this lookup also shows that case is ignored.
    EXPECT_EQ(control.GetIDsOfNames("count", dispid), S_OK);
    EXPECT_EQ(dispid, 1);
    EXPECT_EQ(control.GetIDsOfNames("Nothing", dispid), DISP_E_UNKNOWNNAME);

    // The text "12" has to arrive at the setter as an I4, because the property was declared with
    // that type.
    EXPECT_EQ(control.Invoke(1, DISPATCH_PROPERTYPUT, {Variant("12")}, nullptr), S_OK);
    EXPECT_EQ(control.count, 12);
    EXPECT_EQ(control.notifications, 1);
    Variant result;
    EXPECT_EQ(control.Invoke(1, DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result, Variant(12));

    // Four refusals, each with its own code: a value that does not convert, a put without a value,
    // an argument to a method that takes none, and an unknown id. The count is still 12
    // afterwards.
    EXPECT_EQ(control.Invoke(1, DISPATCH_PROPERTYPUT, {Variant("twelve")}, nullptr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(control.Invoke(1, DISPATCH_PROPERTYPUT, {}, nullptr), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(control.Invoke(3, DISPATCH_METHOD, {Variant(1)}, nullptr), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(control.Invoke(42, DISPATCH_PROPERTYGET, {}, &result), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(control.count, 12);
}

TEST(OleControl, PropertyBagLoadsGivenValuesAndDefaultsTheRest) {
    Created created;
    Bag bag;
    bag.values["Label"] = Variant("from the page");
    // Present but not convertible to I4, so Count takes its default of 7 just as if the bag lacked
    // it.
    bag.values["Count"] = Variant("not a number");
    EXPECT_EQ(created.control->Load(&bag), S_OK);
    EXPECT_EQ(created.control->label, "from the page");
    EXPECT_EQ(created.control->count, 7);

    Bag saved;
    EXPECT_EQ(created.control->Save(&saved, true, true), S_OK);
    EXPECT_EQ(saved.values["Label"], Variant("from the page"));
    // The saved count is the 7 that the load put in the member, not the text from the first bag.
    EXPECT_EQ(saved.values["Count"], Variant(7));

    EXPECT_EQ(created.control->InitNew(), S_OK);
    // Load did not go through OnResetState, so InitNew accounts for the single reset.
    EXPECT_EQ(created.control->resets, 1);
    EXPECT_EQ(created.control->label, "none");
}

TEST(OleControl, EventsReachEveryAdvisedSinkUntilUnadvised) {
    Created created;
    Sink sink;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(created.control->FindConnectionPoint(kEvents, point.Receive()), S_OK);
    uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_EQ(created.control->Invoke(3, DISPATCH_METHOD, {}, nullptr), S_OK);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, 1);
    // The sink receives the arguments in the order in which FireEvent was given them.
    EXPECT_EQ(sink.events[0].second, (std::vector<Variant>{Variant("pong"), Variant("2")}));
    // The sink is declared after `created` and so is destroyed before the control; unadvising ends
    // the connection while both still exist.
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.references, 0u);
    // A second Ping with no sink connected; the list keeps its one event from before.
    created.control->Invoke(3, DISPATCH_METHOD, {}, nullptr);
    EXPECT_EQ(sink.events.size(), 1u);
}

TEST(OleControl, ActivatedControlPaintsItsClientAreaAndReceivesChildCommands) {
    Created created;
    TestControl& control = *created.control;
    ASSERT_EQ(control.DoVerb(OLEIVERB_INPLACEACTIVATE, 0, {0, 0, 320, 200}), S_OK);
    const HWND window = control.GetWindow();
    ASSERT_NE(window, 0u);
    auto surface = std::make_shared<RecordingSurface>();
    // The recording surface has to be attached before the redraw, or the frame examined below
    // would not be captured there.
    SetWindowSurface(window, surface);
    control.StartButton();
    RedrawWindow(window);
    ASSERT_EQ(control.draws.size(), 1u);
    // The bounds match the rectangle given to DoVerb, so the control draws over its whole client
    // area.
    EXPECT_EQ(control.draws[0], (RECT{0, 0, 320, 200}));
    ASSERT_FALSE(surface->LastFrame().empty());
    // White has all three colour bytes at 255, hence 0x00FFFFFF.
    EXPECT_EQ(surface->LastFrame()[0], "FillSolidRect (0,0)-(320,200) 0x00FFFFFF");

    // Activation and painting may already have raised the counter, so only the difference made by
    // the click is checked.
    const int finishedBefore = control.finishedAtDepthZero;
    EXPECT_TRUE(control.button.Click());
    ASSERT_EQ(control.commands.size(), 1u);
    // 1025 is the id given to the button in StartButton, and 0 is the notification code
    // BN_CLICKED.
    EXPECT_EQ(control.commands[0], (std::pair<uint32_t, int>{1025, 0}));
    EXPECT_EQ(control.finishedAtDepthZero, finishedBefore + 1);

    EXPECT_EQ(control.Close(), S_OK);
    // Close destroys the window but not the control, which lives on until `created` releases it.
    EXPECT_FALSE(IsWindow(window));
}

} // namespace
