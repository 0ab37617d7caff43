/*
 * Takes a host from a ProgID to a living object. The registry turns the ProgID into a class id and
 * the class id into a library path; Load then binds the library's entry points, and the class
 * factory obtained through them makes the object. An InprocServer keeps only the path and the
 * function pointers, so destroying one does not unload the library, and objects made from it
 * outlive it.
 */
#include "platform/com/InprocServer.h"

#include "platform/com/Registration.h"
#include "platform/registry/Registry.h"

#include <dlfcn.h>

namespace platform::com {

std::unique_ptr<InprocServer> InprocServer::Load(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at some later call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded later, which matters as
    // every component exports the same entry names.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        error = "cannot load " + path + ": " + (reason ? reason : "unknown reason");
        return nullptr;
    }
    std::unique_ptr<InprocServer> server(new InprocServer());
    server->m_path = path;
    server->m_register = reinterpret_cast<Entry>(::dlsym(handle, "DllRegisterServer"));
    server->m_unregister = reinterpret_cast<Entry>(::dlsym(handle, "DllUnregisterServer"));
    server->m_canUnload = reinterpret_cast<Entry>(::dlsym(handle, "DllCanUnloadNow"));
    server->m_getClassObject = reinterpret_cast<GetClassObjectEntry>(::dlsym(handle, "DllGetClassObject"));
    // The wrappers below call these pointers without a check, so a server missing even one is
    // never handed out.
    if (!server->m_register || !server->m_unregister || !server->m_canUnload || !server->m_getClassObject) {
        error = path + " is not a component library (it lacks DllRegisterServer, DllUnregisterServer, "
                       "DllGetClassObject or DllCanUnloadNow)";
        return nullptr;
    }
    return server;
}

HRESULT InprocServer::RegisterServer() const {
    return m_register();
}
HRESULT InprocServer::UnregisterServer() const {
    return m_unregister();
}
HRESULT InprocServer::CanUnloadNow() const {
    return m_canUnload();
}

HRESULT InprocServer::GetClassObject(const CLSID& clsid, const IID& iid, void** object) const {
    return m_getClassObject(&clsid, &iid, object);
}

HRESULT GetInprocServerPath(const CLSID& clsid, std::string& path) {
    // An empty path counts as unregistered too, so on S_OK the caller has something to load.
    if (RegGetString(RegRoot::ClassesRoot, "CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "", path) !=
            0 ||
        path.empty())
        return REGDB_E_CLASSNOTREG;
    return S_OK;
}

HRESULT CreateInstanceByProgID(const std::string& progId, const IID& iid, void** object, std::string& error) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    CLSID clsid;
    HRESULT result = CLSIDFromProgID(progId, clsid);
    if (FAILED(result)) {
        error = "the class " + progId + " is not registered (no HKEY_CLASSES_ROOT\\" + progId + "\\CLSID)";
        return result;
    }
    std::string path;
    result = GetInprocServerPath(clsid, path);
    if (FAILED(result)) {
        error = "the class " + progId + " " + GuidToString(clsid) + " has no library registered";
        return result;
    }
    const std::unique_ptr<InprocServer> server = InprocServer::Load(path, error);
    if (!server)
        return CO_E_DLLNOTFOUND;
    // This reference is returned when the function ends; the created object does not depend on it.
    ComPtr<IClassFactory> factory;
    result = server->GetClassObject(clsid, IID_IClassFactory, factory.ReceiveVoid());
    if (FAILED(result)) {
        error = path + " makes no objects of " + GuidToString(clsid) + " (" + ResultText(result) + ")";
        return result;
    }
    result = factory->CreateInstance(nullptr, iid, object);
    if (FAILED(result))
        error = "the factory of " + progId + " failed to create an object (" + ResultText(result) + ")";
    return result;
}

} // namespace platform::com
