// The four entry points of the control library.
#include "control/halvyn/CPerovexHalvynApp.h"

using platform::com::CLSID;
using platform::com::E_POINTER;
using platform::com::HRESULT;
using platform::com::IID;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return HalvynRegisterServer();
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return HalvynUnregisterServer();
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** object) {
    // The next call dereferences both ids to bind its references, so null pointers have to be
    // turned away first.
    if (!clsid || !iid)
        return E_POINTER;
    return HalvynGetClassObject(*clsid, *iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return platform::com::CanUnloadNow();
}
}

namespace {

// The module object lives from load to unload.
struct ModuleLifetime {
    // Runs while the library's static objects are built, so InitInstance comes before a host can
    // call an entry point.
    ModuleLifetime() { TheApp().InitInstance(); }
    // Runs with the static destructors, at unload or at process exit.
    ~ModuleLifetime() { TheApp().ExitInstance(); }
} g_module;

} // namespace
