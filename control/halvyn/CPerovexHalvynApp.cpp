/*
 * Makes the control and its property page available to COM and writes or removes their registry
 * entries. Registration runs in a fixed order: type library, then classes, then the two safety
 * categories, each category being created before the control is put into it. The first failing
 * step ends the run with a message box and an error code, and what earlier steps wrote stays.
 * Class object requests are answered from two factories that live as long as the module.
 */
#include "control/halvyn/CPerovexHalvynApp.h"

#include "control/halvyn/CHalvynCtrl.h"
#include "control/halvyn/CHalvynCtrlPropPage.h"
#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/HalvynTypeLibrary.h"

#include "DovrelBase/cpp/WindowMessages.h"

#include "platform/com/Registration.h"
#include "platform/com/TypeLibrary.h"
#include "platform/core/SystemPaths.h"
#include "platform/ui/MessageBox.h"

using namespace platform::com;

namespace {

constexpr const char* kCaption = "Halvyn Control";

// The factory is built on the first call and kept in a static, so each later call returns the same
// object. Its lambda creates a new control for each object asked for.
COleObjectFactory& ControlFactory() {
    static COleObjectFactory factory(halvyn::kControlClassId, halvyn::kControlProgId,
                                     [] { return static_cast<IDispatch*>(new CHalvynCtrl()); });
    return factory;
}

// Works like ControlFactory, but the new object is handed over as a property page interface
// instead of IDispatch.
COleObjectFactory& PropertyPageFactory() {
    static COleObjectFactory factory(halvyn::kPropertyPageClassId, halvyn::kPropertyPageProgId,
                                     [] { return static_cast<IPropertyPage*>(new CHalvynCtrlPropPage()); });
    return factory;
}

// Shows the message and returns the given result unchanged, so a caller can report and leave in
// one statement. The box has no owner window and blocks until it is closed, which also holds for a
// registration run from a script.
HRESULT Fail(const char* message, HRESULT result) {
    platform::MessageBox(0, message, kCaption, platform::MB_OK);
    return result;
}

} // namespace

// Windows gives the same message number to each process that registers the same text, so the
// number has to be obtained at run time and cannot be a constant.
CPerovexHalvynApp::CPerovexHalvynApp()
    : m_refreshList(platform::RegisterWindowMessage(kRefreshListMessageName)) {}

bool CPerovexHalvynApp::InitInstance() {
    return true;
}

int CPerovexHalvynApp::ExitInstance() {
    return 0;
}

std::vector<COleObjectFactory*> CPerovexHalvynApp::Factories() {
    // The pointers refer to static objects: the caller must not delete them.
    return {&ControlFactory(), &PropertyPageFactory()};
}

// Unregistering needs only the class and program identifiers, while registering also needs this
// library's path. In both directions the property page is handled only if the control succeeded,
// and the exact error is reduced to false.
bool CPerovexHalvynApp::UpdateRegistryAll(bool registering) {
    const std::string path = ModulePath();
    if (!registering) {
        return SUCCEEDED(UnregisterClass(halvyn::kControlClassId, halvyn::kControlProgId)) &&
               SUCCEEDED(UnregisterClass(halvyn::kPropertyPageClassId, halvyn::kPropertyPageProgId));
    }
    ControlClassRegistration control;
    control.clsid = halvyn::kControlClassId;
    control.progId = halvyn::kControlProgId;
    control.typeName = "Halvyn Control";
    control.modulePath = path;
    control.toolboxBitmapId = halvyn::kToolboxBitmapId;
    // Declares that COM is to create the control in a single-threaded apartment, so calls to one
    // object arrive on one thread.
    control.apartmentThreaded = true;
    control.miscStatus = halvyn::kMiscStatus;
    control.libid = halvyn::kTypeLibraryId;
    return SUCCEEDED(RegisterControlClass(control)) &&
           SUCCEEDED(RegisterPropertyPageClass(halvyn::kPropertyPageClassId, "Halvyn Property Page", path));
}

CPerovexHalvynApp& TheApp() {
    static CPerovexHalvynApp app;
    return app;
}

std::string ModulePath() {
    // The address of this very function lies inside this library, which leads to the library's own
    // file. Asking for the process's main module would give the host program instead.
    return ModulePathOf(reinterpret_cast<const void*>(&ModulePath));
}

namespace {

HRESULT CategoryManager(ComPtr<ICatRegister>& categories) {
    return CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                            categories.ReceiveVoid());
}

} // namespace

// Shows no message box itself, unlike the two functions below, so its callers must report a
// failure.
HRESULT CreateComponentCategory(const CATID& catid, const std::string& description) {
    ComPtr<ICatRegister> categories;
    const HRESULT created = CategoryManager(categories);
    if (FAILED(created))
        return created;
    // The description field of CATEGORYINFO holds 128 characters including the terminating null,
    // so at most 127 are kept.
    return categories->RegisterCategories({CATEGORYINFO{catid, 0x409, description.substr(0, 127)}});
}

// Only a failure to create the category manager is shown here; a failure of the registration
// itself is just returned. HalvynRegisterServer shows its own box for either, so the first kind
// produces two boxes.
HRESULT RegisterCLSIDInCategory(const CLSID& clsid, const CATID& catid) {
    ComPtr<ICatRegister> categories;
    const HRESULT created = CategoryManager(categories);
    if (FAILED(created))
        return Fail("Failed to register control in CLSID", created);
    return categories->RegisterClassImplCategories(clsid, {catid});
}

HRESULT UnRegisterCLSIDInCategory(const CLSID& clsid, const CATID& catid) {
    ComPtr<ICatRegister> categories;
    const HRESULT created = CategoryManager(categories);
    if (FAILED(created))
        return Fail("Failed to un-register control in CLSID", created);
    const HRESULT removed = categories->UnRegisterClassImplCategories(clsid, {catid});
    if (FAILED(removed))
        return Fail("Failed to un-register control in category section", removed);
    return removed;
}

HRESULT HalvynRegisterServer() {
    const std::string path = ModulePath();
    // The folder passed last is the type library's help directory.
    if (FAILED(RegisterTypeLib(HalvynTypeLibrary(), path, platform::ParentFolder(path))))
        return Fail("Failed to register control in ole section", SELFREG_E_TYPELIB);
    // UpdateRegistryAll gives only true or false, so the standard self-registration code for
    // classes stands in for the exact error.
    if (!TheApp().UpdateRegistryAll(true))
        return Fail("Failed to register control in registry section", SELFREG_E_CLASS);
    HRESULT result = CreateComponentCategory(CATID_SafeForInitializing,
                                             "Controls safely initializable from persistent data!");
    if (FAILED(result))
        return Fail("Failed to register control in create component section", result);
    result = RegisterCLSIDInCategory(halvyn::kControlClassId, CATID_SafeForInitializing);
    if (FAILED(result))
        return Fail("Failed to register control in register component section", result);
    result = CreateComponentCategory(CATID_SafeForScripting, "Controls Safely Scriptable!");
    if (FAILED(result))
        return Fail("Failed to register control in mark safe section", result);
    result = RegisterCLSIDInCategory(halvyn::kControlClassId, CATID_SafeForScripting);
    if (FAILED(result))
        return Fail("Failed to register control in register category section", result);
    return S_OK;
}

HRESULT HalvynUnregisterServer() {
    const TypeLibrary& library = HalvynTypeLibrary();
    if (FAILED(UnRegisterTypeLib(library.libid, library.major, library.minor, library.lcid)))
        return Fail("Failed to unregister control in OLE Typelib section", SELFREG_E_TYPELIB);
    if (!TheApp().UpdateRegistryAll(false))
        return Fail("Failed to unregister control in registry all section", SELFREG_E_CLASS);
    // Both categories are tried, so that as much as can go goes; a category whose keys may stay
    // makes the unregistration fail.
    const HRESULT initializing =
        UnRegisterCLSIDInCategory(halvyn::kControlClassId, CATID_SafeForInitializing);
    const HRESULT scripting = UnRegisterCLSIDInCategory(halvyn::kControlClassId, CATID_SafeForScripting);
    // If both categories fail, the error of the first is returned; if only the second fails, its
    // error is.
    return FAILED(initializing) ? initializing : scripting;
}

HRESULT HalvynGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
    return GetClassObjectFrom(TheApp().Factories(), clsid, iid, object);
}
