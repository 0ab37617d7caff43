// The control library as a component: its module object, the class factories of the control and
// its property page, and self-registration (the class, ProgID, type library and the safe-for-
// scripting and safe-for-initialising categories).
#pragma once

#include "platform/com/ComTypes.h"
#include "platform/com/ObjectFactory.h"

#include <string>
#include <vector>

class CPerovexHalvynApp {
public:
    CPerovexHalvynApp();

    // The module's start (its result is that of the class library's start, except that a
    // registration run always succeeds).
    bool InitInstance();
    int ExitInstance();

    std::vector<platform::com::COleObjectFactory*> Factories();
    // Registers or unregisters both factories' classes.
    bool UpdateRegistryAll(bool registering);

private:
    uint32_t m_refreshList;
};

// The one module object.
CPerovexHalvynApp& TheApp();
// The file of this library.
std::string ModulePath();

platform::com::HRESULT HalvynRegisterServer();
platform::com::HRESULT HalvynUnregisterServer();
platform::com::HRESULT HalvynGetClassObject(const platform::com::CLSID& clsid, const platform::com::IID& iid,
                                            void** object);
platform::com::HRESULT CreateComponentCategory(const platform::com::CATID& catid,
                                               const std::string& description);
platform::com::HRESULT RegisterCLSIDInCategory(const platform::com::CLSID& clsid,
                                               const platform::com::CATID& catid);
platform::com::HRESULT UnRegisterCLSIDInCategory(const platform::com::CLSID& clsid,
                                                 const platform::com::CATID& catid);
