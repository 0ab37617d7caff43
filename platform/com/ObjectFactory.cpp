/*
 * Implements the component's side of object creation. GetClassObjectFrom picks a factory by class
 * id, and that factory's CreateInstance runs the stored create function and asks the new object
 * for the wanted interface. Factory references and server locks go into one module-wide lock
 * count, which CanUnloadNow reads, so each AddRef or lock must be matched by its release.
 */
#include "platform/com/ObjectFactory.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace platform::com {

COleObjectFactory::COleObjectFactory(const CLSID& clsid, std::string progId,
                                     std::function<IUnknown*()> create, bool multiInstance)
    : m_clsid(clsid), m_progId(std::move(progId)), m_create(std::move(create)),
      m_multiInstance(multiInstance) {}

COleObjectFactory::~COleObjectFactory() = default;

HRESULT COleObjectFactory::QueryInterface(const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// The factory keeps no count of its own; the fixed results 2 here and 1 in Release only tell the
// caller that it is still alive.
uint32_t COleObjectFactory::AddRef() {
    LockModule();
    return 2;
}

uint32_t COleObjectFactory::Release() {
    UnlockModule();
    return 1;
}

HRESULT COleObjectFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    IUnknown* created = m_create();
    if (!created)
        return E_OUTOFMEMORY;
    // The new object starts with no references, so this one keeps it alive during the query. On
    // success the count goes 0, 1, 2, 1 and the caller owns the last; on failure it goes 0, 1, 0
    // and Release deletes the object.
    created->AddRef();
    const HRESULT result = created->QueryInterface(iid, object);
    created->Release();
    return result;
}

HRESULT COleObjectFactory::LockServer(bool lock) {
    if (lock)
        LockModule();
    else
        UnlockModule();
    return S_OK;
}

HRESULT GetClassObjectFrom(const std::vector<COleObjectFactory*>& factories, const CLSID& clsid,
                           const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    for (COleObjectFactory* factory : factories) {
        if (factory->GetClassID() == clsid)
            return factory->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() {
    return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname)
        return "";
    char resolved[PATH_MAX];
    // Resolves symbolic links and relative parts; if that fails, the loader's own name for the
    // file is returned.
    if (::realpath(info.dli_fname, resolved))
        return resolved;
    return info.dli_fname;
}

} // namespace platform::com
