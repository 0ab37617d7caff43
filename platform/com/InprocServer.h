// The host's side of an in-process component: finding the library of a class in the registry,
// loading it and calling its four entry points (DllRegisterServer, DllUnregisterServer,
// DllGetClassObject, DllCanUnloadNow). A loaded library stays loaded for the life of the process.
#pragma once

#include "platform/com/ComTypes.h"

#include <memory>
#include <string>

namespace platform::com {

class InprocServer {
public:
    // Loads the library at `path`; null, with `error` saying why, when it cannot be loaded or
    // lacks an entry point.
    static std::unique_ptr<InprocServer> Load(const std::string& path, std::string& error);

    [[nodiscard]] HRESULT RegisterServer() const;
    [[nodiscard]] HRESULT UnregisterServer() const;
    [[nodiscard]] HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** object) const;
    [[nodiscard]] HRESULT CanUnloadNow() const;
    const std::string& Path() const { return m_path; }

private:
    using Entry = HRESULT (*)();
    using GetClassObjectEntry = HRESULT (*)(const CLSID*, const IID*, void**);
    InprocServer() = default;

    std::string m_path;
    Entry m_register = nullptr;
    Entry m_unregister = nullptr;
    Entry m_canUnload = nullptr;
    GetClassObjectEntry m_getClassObject = nullptr;
};

// The library registered for a class (HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32).
// REGDB_E_CLASSNOTREG when the class has none.
[[nodiscard]] HRESULT GetInprocServerPath(const CLSID& clsid, std::string& path);

// Creates an object of a registered class by its ProgID: ProgID → class id → library → class
// factory → object. On failure `error` says which step failed.
[[nodiscard]] HRESULT CreateInstanceByProgID(const std::string& progId, const IID& iid, void** object,
                                             std::string& error);

} // namespace platform::com
