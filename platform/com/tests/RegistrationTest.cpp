/*
 * Checks that registering a control class, its type library and its component category writes the
 * expected registry values, and that unregistering takes them away again. The fixture points the
 * registry at a temporary folder before a test touches it and seeds unrelated values that must
 * survive. Results are read back either value by value or as the whole text of the machine hive
 * file. Further tests cover a category shared by two classes, a description that gets cut, and
 * failures reported by result code.
 */
#include "platform/com/Registration.h"
#include "platform/com/TypeLibrary.h"
#include "platform/registry/Registry.h"

#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/core/SystemPaths.h"

namespace {

using namespace platform;
using namespace platform::com;

constexpr CLSID kClass{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kClass in the first field alone, so the two classes get separate CLSID keys while
// sharing the category.
constexpr CLSID kOtherClass{0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kLibrary{0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kInterface{0x77777777, 0x8888, 0x9999, {1, 2, 3, 4, 5, 6, 7, 8}};

class Registration : public ::testing::Test {
protected:
    // The variable has to be set before the first registry call below, or the seeded values would
    // land outside the temporary folder.
    void SetUp() override {
        ::setenv("PEROVEX_REGISTRY_DIR", m_folder.path().c_str(), 1);
        // Values that have nothing to do with the component.
        EXPECT_EQ(
            RegSetString(RegRoot::LocalMachine, "Software\\Perovex\\Zantro", "RemoteHost", "server.example"),
            0u);
        // This and the next entry sit under the same CLSID and TypeLib parents as the component's
        // own keys, so a removal that took too much of either branch would show when the hive is
        // compared.
        EXPECT_EQ(RegSetString(RegRoot::ClassesRoot, "CLSID\\{00000000-1111-2222-3333-444444444444}", "",
                               "Another"),
                  0u);
        EXPECT_EQ(RegSetString(RegRoot::ClassesRoot, "TypeLib\\{00000000-1111-2222-3333-444444444444}\\1.0",
                               "", "Other lib"),
                  0u);
    }
    void TearDown() override {
        ::unsetenv("PEROVEX_REGISTRY_DIR");
        // One test switches the manager off. Switching it on again here keeps that from reaching a
        // later test in the same process, even when a test stops early at an ASSERT.
        SetComponentCategoriesManagerAvailable(true);
    }
    std::string MachineHive() const { return testsupport::ReadText(m_folder / "HKLM.reg"); }

    static TypeLibrary Library() {
        TypeLibrary library;
        library.libid = kLibrary;
        library.name = "TestLib";
        library.helpString = "Test library";
        library.interfaces.push_back({kInterface, "_DTest", "Dispatch interface", {}});
        return library;
    }
    static ControlClassRegistration Control() {
        ControlClassRegistration control;
        control.clsid = kClass;
        control.progId = "TEST.TestCtrl";
        control.typeName = "Test Control";
        control.modulePath = "/opt/test/libTest.so";
        control.toolboxBitmapId = 201;
        control.miscStatus = 0x20191;
        control.libid = kLibrary;
        return control;
    }
    // A failing ASSERT leaves only this helper, not the test that called it; the test is marked as
    // failed but runs on.
    static void RegisterCategories(const CLSID& clsid, const std::string& description) {
        ComPtr<ICatRegister> categories;
        ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICatRegister, categories.ReceiveVoid()),
                  S_OK);
        EXPECT_EQ(categories->RegisterCategories({{CATID_SafeForScripting, 0x409, description}}), S_OK);
        EXPECT_EQ(categories->RegisterClassImplCategories(clsid, {CATID_SafeForScripting}), S_OK);
    }
    static void UnregisterCategories(const CLSID& clsid) {
        ComPtr<ICatRegister> categories;
        ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICatRegister, categories.ReceiveVoid()),
                  S_OK);
        EXPECT_EQ(categories->UnRegisterClassImplCategories(clsid, {CATID_SafeForScripting}), S_OK);
    }

    testsupport::TempFolder m_folder{"com-registration"};
};

TEST_F(Registration, ClassTypeLibraryAndCategoriesComeAndGoLeavingEveryOtherValue) {
    // Taken after SetUp, so the text already holds the seeded values. The comparison at the end is
    // on the whole file, so a leftover key fails it just as a lost neighbour does.
    const std::string before = MachineHive();
    ASSERT_EQ(RegisterTypeLib(Library(), "/opt/test/libTest.so", "/opt/test"), S_OK);
    ASSERT_EQ(RegisterControlClass(Control()), S_OK);
    RegisterCategories(kClass, "Controls Safely Scriptable!");

    std::string value;
    EXPECT_EQ(RegGetString(RegRoot::ClassesRoot, "TEST.TestCtrl\\CLSID", "", value), 0u);
    EXPECT_EQ(value, GuidToString(kClass));
    EXPECT_EQ(RegGetString(RegRoot::ClassesRoot, "CLSID\\" + GuidToString(kClass) + "\\InprocServer32",
                           "ThreadingModel", value),
              0u);
    // Control() names no threading model; RegisterControlClass supplies this value itself.
    EXPECT_EQ(value, "Apartment");
    EXPECT_EQ(
        RegGetString(RegRoot::ClassesRoot, "CLSID\\" + GuidToString(kClass) + "\\MiscStatus\\1", "", value),
        0u);
    // The status bits are stored as decimal text: 0x20191 is 131072 + 401 = 131473.
    EXPECT_EQ(value, "131473");
    // The path carries version 1.0 and locale 0, the same three numbers that UnRegisterTypeLib is
    // given below.
    EXPECT_EQ(RegGetString(RegRoot::ClassesRoot, "TypeLib\\" + GuidToString(kLibrary) + "\\1.0\\0\\win32", "",
                           value),
              0u);
    EXPECT_EQ(value, "/opt/test/libTest.so");
    EXPECT_EQ(RegGetString(RegRoot::ClassesRoot, "Interface\\" + GuidToString(kInterface) + "\\TypeLib",
                           "Version", value),
              0u);
    EXPECT_EQ(value, "1.0");
    // The value's name is the locale 0x409 written in hexadecimal without its prefix.
    EXPECT_EQ(RegGetString(RegRoot::ClassesRoot,
                           "Component Categories\\" + GuidToString(CATID_SafeForScripting), "409", value),
              0u);
    EXPECT_EQ(value, "Controls Safely Scriptable!");
    // Only the key's existence matters here: opening it proves that the class is listed under the
    // category.
    RegKey implemented;
    EXPECT_EQ(RegOpenKey(RegRoot::ClassesRoot,
                         "CLSID\\" + GuidToString(kClass) + "\\Implemented Categories\\" +
                             GuidToString(CATID_SafeForScripting),
                         implemented),
              0u);
    CLSID found;
    EXPECT_EQ(CLSIDFromProgID("TEST.TestCtrl", found), S_OK);
    EXPECT_EQ(found, kClass);

    EXPECT_EQ(UnRegisterTypeLib(kLibrary, 1, 0, 0), S_OK);
    EXPECT_EQ(UnregisterClass(kClass, "TEST.TestCtrl"), S_OK);
    // Runs after the class itself was unregistered and must still succeed. It also has to drop the
    // category's description, which was written after the snapshot, or the comparison below fails.
    UnregisterCategories(kClass);
    EXPECT_EQ(MachineHive(), before);
    EXPECT_EQ(CLSIDFromProgID("TEST.TestCtrl", found), REGDB_E_CLASSNOTREG);
}

// The description belongs to the category, not to one class: it stays while kOtherClass still
// implements the category and goes with the last class that does.
TEST_F(Registration, ACategoryAnotherClassStillImplementsKeepsItsDescription) {
    RegisterCategories(kClass, "Controls Safely Scriptable!");
    RegisterCategories(kOtherClass, "Controls Safely Scriptable!");
    UnregisterCategories(kClass);
    std::string value;
    EXPECT_EQ(RegGetString(RegRoot::ClassesRoot,
                           "Component Categories\\" + GuidToString(CATID_SafeForScripting), "409", value),
              0u);
    UnregisterCategories(kOtherClass);
    EXPECT_NE(RegGetString(RegRoot::ClassesRoot,
                           "Component Categories\\" + GuidToString(CATID_SafeForScripting), "409", value),
              0u);
}

TEST_F(Registration, CategoryDescriptionKeepsItsFirst127Characters) {
    // 126 letters plus "bcd" make 129 characters, so the cut at 127 keeps the "b" and drops "cd".
    RegisterCategories(kClass, std::string(126, 'a') + "bcd");
    std::string value;
    EXPECT_EQ(RegGetString(RegRoot::ClassesRoot,
                           "Component Categories\\" + GuidToString(CATID_SafeForScripting), "409", value),
              0u);
    EXPECT_EQ(value, std::string(126, 'a') + "b");
}

TEST_F(Registration, FailuresAreReportedByResult) {
    // Nothing has been registered in this test's fresh folder, so there is no library to remove.
    EXPECT_EQ(UnRegisterTypeLib(kLibrary, 1, 0, 0), TYPE_E_REGISTRYACCESS);
    SetComponentCategoriesManagerAvailable(false);
    ComPtr<ICatRegister> categories;
    EXPECT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICatRegister, categories.ReceiveVoid()),
              REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(categories);
}

// A removal the hive cannot take (its rewrite fails: a folder stands where this thread writes the
// new hive) is reported, not taken for done.
TEST_F(Registration, UnregisteringReportsAKeyThatCouldNotBeRemoved) {
    ASSERT_EQ(RegisterControlClass(Control()), S_OK);
    RegisterCategories(kClass, "Controls Safely Scriptable!");
    // The name is built from the process id and the calling thread's id, so the folder must be
    // made on the same thread that makes the unregister calls below.
    const std::filesystem::path blocker =
        m_folder / ("HKLM.reg.tmp." + std::to_string(::getpid()) + "." + std::to_string(CurrentThreadId()));
    std::filesystem::create_directory(blocker);

    // The manager is used directly because the UnregisterCategories helper expects S_OK, while the
    // first call here has to fail.
    ComPtr<ICatRegister> categories;
    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICatRegister, categories.ReceiveVoid()),
              S_OK);
    EXPECT_EQ(categories->UnRegisterClassImplCategories(kClass, {CATID_SafeForScripting}), E_FAIL);
    EXPECT_EQ(UnregisterClass(kClass, "TEST.TestCtrl"), SELFREG_E_CLASS);
    CLSID found;
    // The failed removal must leave the class registered, so its ProgID still resolves.
    EXPECT_EQ(CLSIDFromProgID("TEST.TestCtrl", found), S_OK);

    // With the folder gone the very same calls succeed, which shows that the earlier failure left
    // a state from which unregistering can be repeated.
    std::filesystem::remove(blocker);
    EXPECT_EQ(categories->UnRegisterClassImplCategories(kClass, {CATID_SafeForScripting}), S_OK);
    EXPECT_EQ(UnregisterClass(kClass, "TEST.TestCtrl"), S_OK);
    EXPECT_EQ(CLSIDFromProgID("TEST.TestCtrl", found), REGDB_E_CLASSNOTREG);
}

} // namespace
