/*
 * Exercises the control's module entry points: making objects through class factories, writing and
 * removing the registry entries, and putting a class into a component category. The registration
 * tests switch the category manager off to force a failure part of the way through, then read both
 * the registry and the recorded message boxes to see how far the run came. The fixture switches
 * the manager back on after each test.
 */
#include "control/halvyn/CHalvynCtrlPropPage.h"
#include "control/halvyn/CPerovexHalvynApp.h"
#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "platform/com/Registration.h"
#include "platform/registry/Registry.h"

namespace {

using namespace platform::com;

class ControlModule : public basetest::TempFolderTest {
protected:
    // The manager switch is not tied to a test object, so a test that leaves it off would make
    // later registrations fail.
    void TearDown() override {
        SetComponentCategoriesManagerAvailable(true);
        basetest::TempFolderTest::TearDown();
    }
};

TEST_F(ControlModule, FactoriesMakeTheControlAndItsPropertyPage) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(HalvynGetClassObject(halvyn::kControlClassId, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
    ComPtr<IDispatch> control;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, control.ReceiveVoid()), S_OK);
    DISPID dispid = 0;
    EXPECT_EQ(control->GetIDsOfNames("ProxyHostLoaded", dispid), S_OK);
    // S_FALSE is a success code too, so the result is compared exactly; SUCCEEDED could not tell a
    // busy module from an idle one.
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    // Both references are dropped before asking again, since the module may report itself idle
    // only when none of its objects is in use.
    control.Reset();
    factory.Reset();
    EXPECT_EQ(CanUnloadNow(), S_OK);

    ASSERT_EQ(HalvynGetClassObject(halvyn::kPropertyPageClassId, IID_IClassFactory, factory.ReceiveVoid()),
              S_OK);
    ComPtr<IPropertyPage> page;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPropertyPage, page.ReceiveVoid()), S_OK);
    std::string title;
    page->GetPageInfo(title);
    EXPECT_EQ(title, "General");
    // The cast adds no reference, so dialog may be used only while page still holds the object.
    auto* dialog = dynamic_cast<CHalvynCtrlPropPage*>(page.get());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->GetTemplateId(), 200);
    EXPECT_EQ(dialog->GetDlgItemText(CHalvynCtrlPropPage::kTextId),
              "This control has no user definable properties");

    EXPECT_EQ(HalvynGetClassObject(GUID_NULL, IID_IClassFactory, factory.ReceiveVoid()),
              CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(ControlModule, RegistrationStopsAtTheFirstFailingStepAndSaysWhich) {
    SetComponentCategoriesManagerAvailable(false);
    // Records the text and caption of each box raised while it is in scope, in order, so the test
    // can check what the user would have been told.
    platform::ScopedMessageBoxScript boxes;
    EXPECT_EQ(HalvynRegisterServer(), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "Failed to register control in create component section");
    EXPECT_EQ(boxes.Boxes()[0].caption, "Halvyn Control");
    // The steps before it stay done.
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID("HALVYN.HalvynCtrl", clsid), S_OK);
    std::string path;
    // A zero result means the value was found. The type library entry must name this very module.
    EXPECT_EQ(platform::RegGetString(
                  platform::RegRoot::ClassesRoot,
                  "TypeLib\\" + GuidToString(halvyn::kTypeLibraryId) + "\\1.0\\1033\\win32", "", path),
              0u);
    EXPECT_EQ(path, ModulePath());

    // Unregistering removes the class even without the category manager, but cannot say that the
    // categories are gone.
    EXPECT_EQ(HalvynUnregisterServer(), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CLSIDFromProgID("HALVYN.HalvynCtrl", clsid), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(boxes.Boxes().size(), 3u); // the two category removals could not be made
    // The list keeps growing over both calls: box 0 came from registering, so box 1 is the first
    // one raised by unregistering.
    EXPECT_EQ(boxes.Boxes()[1].text, "Failed to un-register control in CLSID");
}

// An open that fails for whatever reason counts as a missing key.
bool ClassesKeyExists(const std::string& path) {
    platform::RegKey key;
    return platform::RegOpenKey(platform::RegRoot::ClassesRoot, path, key) == 0;
}

// Unregistering succeeds only when the category keys are gone: when they stay (no category
// manager to remove them), it fails and says so, and a later run removes them.
TEST_F(ControlModule, UnregisteringFailsWhileTheCategoryKeysStay) {
    platform::ScopedMessageBoxScript boxes;
    ASSERT_EQ(HalvynRegisterServer(), S_OK);
    // These keys describe the categories themselves, apart from the entries under a class that say
    // it belongs to them.
    const std::string scripting = "Component Categories\\" + GuidToString(CATID_SafeForScripting);
    const std::string initializing = "Component Categories\\" + GuidToString(CATID_SafeForInitializing);
    ASSERT_TRUE(ClassesKeyExists(scripting));
    ASSERT_TRUE(ClassesKeyExists(initializing));

    SetComponentCategoriesManagerAvailable(false);
    EXPECT_TRUE(FAILED(HalvynUnregisterServer()));
    EXPECT_TRUE(ClassesKeyExists(scripting));
    ASSERT_FALSE(boxes.Boxes().empty());
    EXPECT_EQ(boxes.Boxes().back().text, "Failed to un-register control in CLSID");

    SetComponentCategoriesManagerAvailable(true);
    // The failed run has already taken away class entries, so registering again gives the last
    // unregistering a full set to remove.
    ASSERT_EQ(HalvynRegisterServer(), S_OK);
    EXPECT_EQ(HalvynUnregisterServer(), S_OK);
    EXPECT_FALSE(ClassesKeyExists(scripting));
    EXPECT_FALSE(ClassesKeyExists(initializing));
}

// The category helpers act on the class they are given.
TEST_F(ControlModule, CategoryHelpersActOnTheClassTheyAreGiven) {
    // An id other than the control's: a helper that ignored its argument would write under
    // controlKey, which is checked to stay absent.
    const CLSID other = *GuidFromString("{8A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}");
    const std::string otherKey =
        "CLSID\\" + GuidToString(other) + "\\Implemented Categories\\" + GuidToString(CATID_SafeForScripting);
    const std::string controlKey = "CLSID\\" + GuidToString(halvyn::kControlClassId) +
                                   "\\Implemented Categories\\" + GuidToString(CATID_SafeForScripting);
    ASSERT_EQ(CreateComponentCategory(CATID_SafeForScripting, "Controls Safely Scriptable!"), S_OK);
    ASSERT_EQ(RegisterCLSIDInCategory(other, CATID_SafeForScripting), S_OK);
    EXPECT_TRUE(ClassesKeyExists(otherKey));
    EXPECT_FALSE(ClassesKeyExists(controlKey));
    EXPECT_EQ(UnRegisterCLSIDInCategory(other, CATID_SafeForScripting), S_OK);
    EXPECT_FALSE(ClassesKeyExists(otherKey));
}

} // namespace
