// Class factories of an in-process component: one static factory per creatable class, found by
// class id through the component's DllGetClassObject.
#pragma once

#include "platform/com/ComTypes.h"

#include <functional>
#include <string>
#include <vector>

namespace platform::com {

class COleObjectFactory : public IClassFactory {
public:
    // `create` makes a new object with no reference taken yet.
    COleObjectFactory(const CLSID& clsid, std::string progId, std::function<IUnknown*()> create,
                      bool multiInstance = false);
    virtual ~COleObjectFactory();

    // A factory lives as long as its component: references only count as server locks.
    HRESULT QueryInterface(const IID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
    HRESULT LockServer(bool lock) override;

    const CLSID& GetClassID() const { return m_clsid; }

private:
    CLSID m_clsid;
    std::string m_progId;
    std::function<IUnknown*()> m_create;
    bool m_multiInstance;
};

// The DllGetClassObject of a component with these factories: CLASS_E_CLASSNOTAVAILABLE for a
// class none of them makes.
HRESULT GetClassObjectFrom(const std::vector<COleObjectFactory*>& factories, const CLSID& clsid,
                           const IID& iid, void** object);
// The DllCanUnloadNow of a component: S_OK when no object or lock of it is alive, else S_FALSE.
HRESULT CanUnloadNow();
// The full path of the shared library (or program) that holds `address`; empty when unknown.
std::string ModulePathOf(const void* address);

} // namespace platform::com
