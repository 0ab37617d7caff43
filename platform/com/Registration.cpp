/*
 * Writes, removes and looks up the entries under HKEY_CLASSES_ROOT by which a component is found
 * from its class id or ProgID. The registering functions send their values through a Writer, which
 * remembers the first failure for one check at the end, while the removing code goes on after a
 * failure and combines the results. CoCreateInstance hands out a CategoryManager, a
 * reference-counted object that holds the module lock while it lives and maintains the category
 * entries. Its removal steps depend on their order, since the later checks look at what the
 * earlier deletions left.
 */
#include "platform/com/Registration.h"

#include "platform/com/ClassesRootKeys.h"
#include "platform/registry/Registry.h"

#include <atomic>
#include <cstdio>
#include <strings.h>

namespace platform::com {

namespace {

using classes_root::DeleteKeyTree;
using classes_root::KeyExists;
using classes_root::KeyIsEmpty;

constexpr RegRoot kClassesRoot = RegRoot::ClassesRoot;

// Atomic because it is process-wide: SetComponentCategoriesManagerAvailable may change it while
// another thread is in CoCreateInstance.
std::atomic<bool> g_categoriesAvailable{true};

std::string ClassKey(const CLSID& clsid) {
    return "CLSID\\" + GuidToString(clsid);
}

// Writes several values; stops at the first failure.
class Writer {
public:
    void Set(const std::string& path, const std::string& name, const std::string& value) {
        // Once a write has failed, the later Set and Create calls do nothing, so callers can issue
        // a whole series and ask Failed() once. Values written before the failure stay in the
        // registry.
        if (m_failure == 0)
            m_failure = RegSetString(kClassesRoot, path, name, value);
    }
    void Create(const std::string& path) {
        if (m_failure != 0)
            return;
        // The key is wanted only for its existence; no value is written to it.
        RegKey key;
        m_failure = RegCreateKey(kClassesRoot, path, key);
    }
    bool Failed() const { return m_failure != 0; }

private:
    uint32_t m_failure = 0;
};

// The subkeys' names; none when the key cannot be read.
std::vector<std::string> SubKeys(const std::string& path) {
    RegKey key;
    std::vector<std::string> names;
    if (RegOpenKey(kClassesRoot, path, key) != 0 || RegEnumSubKeys(key, names) != 0)
        return {};
    return names;
}

// True when some registered class lists `catid` among its implemented categories.
bool CategoryInUse(const std::string& catid) {
    // Walks the registered classes with one key lookup for each, stopping at the first match, so
    // the cost grows with the number of classes when the category is unused.
    for (const std::string& clsid : SubKeys("CLSID")) {
        if (KeyExists("CLSID\\" + clsid + "\\Implemented Categories\\" + catid))
            return true;
    }
    return false;
}

class CategoryManager final : public ICatRegister {
public:
    CategoryManager() { LockModule(); }
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ICatRegister) {
            *object = static_cast<ICatRegister*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_references; }
    uint32_t Release() override {
        const uint32_t left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT RegisterCategories(const std::vector<CATEGORYINFO>& categories) override {
        Writer writer;
        for (const CATEGORYINFO& category : categories) {
            char lcid[16];
            // The value's name is the locale id in hex without a prefix: 0x409 becomes "409". A
            // 32-bit id needs at most eight digits and a terminator, so 16 characters suffice.
            std::snprintf(lcid, sizeof lcid, "%x", category.lcid);
            writer.Set("Component Categories\\" + GuidToString(category.catid), lcid,
                       category.description.substr(0, 127));
        }
        return writer.Failed() ? E_FAIL : S_OK;
    }

    HRESULT RegisterClassImplCategories(const CLSID& clsid, const std::vector<CATID>& categories) override {
        Writer writer;
        for (const CATID& catid : categories)
            writer.Create(ClassKey(clsid) + "\\Implemented Categories\\" + GuidToString(catid));
        return writer.Failed() ? E_FAIL : S_OK;
    }

    HRESULT UnRegisterClassImplCategories(const CLSID& clsid, const std::vector<CATID>& categories) override {
        const std::string implemented = ClassKey(clsid) + "\\Implemented Categories";
        bool removed = true;
        for (const CATID& catid : categories) {
            // The deletion stands to the left of `&&`, so it runs even when an earlier one failed;
            // the other order would skip the remaining removals after the first failure.
            removed = DeleteKeyTree(implemented + "\\" + GuidToString(catid)) && removed;
            // Works upwards: once the category entry is gone its parent may be empty, and once
            // that is gone the class key may be empty too. A class key that still holds anything
            // else, such as its InprocServer32, is kept.
            if (KeyIsEmpty(implemented))
                removed = DeleteKeyTree(implemented) && removed;
            if (KeyIsEmpty(ClassKey(clsid)))
                removed = DeleteKeyTree(ClassKey(clsid)) && removed;
            // Must come after this class's own entry is deleted, or the search would find that
            // entry and keep the description.
            if (!CategoryInUse(GuidToString(catid)))
                removed = DeleteKeyTree("Component Categories\\" + GuidToString(catid)) && removed;
        }
        return removed ? S_OK : E_FAIL;
    }

private:
    // Private, so the object cannot live on the stack or be deleted from outside; Release is the
    // way to end it, and the module lock goes with it.
    ~CategoryManager() override { UnlockModule(); }
    std::atomic<uint32_t> m_references{0};
};

} // namespace

HRESULT RegisterControlClass(const ControlClassRegistration& registration) {
    const std::string key = ClassKey(registration.clsid);
    const std::string clsidText = GuidToString(registration.clsid);
    Writer writer;
    writer.Set(key, "", registration.typeName);
    writer.Set(key + "\\InprocServer32", "", registration.modulePath);
    if (registration.apartmentThreaded)
        writer.Set(key + "\\InprocServer32", "ThreadingModel", "Apartment");
    writer.Set(key + "\\ProgID", "", registration.progId);
    writer.Set(key + "\\Control", "", "");
    // Path and resource id are joined by a comma and a space, so id 5 gives "<path>, 5".
    writer.Set(key + "\\ToolboxBitmap32", "",
               registration.modulePath + ", " + std::to_string(registration.toolboxBitmapId));
    writer.Set(key + "\\MiscStatus", "", "0");
    // The subkey "1" is the entry for DVASPECT_CONTENT; the "0" above it is the default for other
    // aspects.
    writer.Set(key + "\\MiscStatus\\1", "", std::to_string(registration.miscStatus));
    writer.Set(key + "\\TypeLib", "", GuidToString(registration.libid));
    writer.Set(key + "\\Version", "",
               std::to_string(registration.major) + "." + std::to_string(registration.minor));
    writer.Set(registration.progId, "", registration.typeName);
    // This link from ProgID to class id is what CLSIDFromProgID reads and what UnregisterClass
    // compares before it deletes the ProgID.
    writer.Set(registration.progId + "\\CLSID", "", clsidText);
    return writer.Failed() ? SELFREG_E_CLASS : S_OK;
}

HRESULT RegisterPropertyPageClass(const CLSID& clsid, const std::string& typeName,
                                  const std::string& modulePath) {
    Writer writer;
    writer.Set(ClassKey(clsid), "", typeName);
    writer.Set(ClassKey(clsid) + "\\InprocServer32", "", modulePath);
    return writer.Failed() ? SELFREG_E_CLASS : S_OK;
}

HRESULT UnregisterClass(const CLSID& clsid, const std::string& progId) {
    std::string named;
    bool removed = true;
    // The ProgID's key is deleted only if it still points at this class, so one that another class
    // has since taken over survives. Case is ignored because the hex digits of a class id may be
    // stored in either case.
    if (!progId.empty() && RegGetString(kClassesRoot, progId + "\\CLSID", "", named) == 0 &&
        ::strcasecmp(named.c_str(), GuidToString(clsid).c_str()) == 0)
        removed = DeleteKeyTree(progId);
    removed = DeleteKeyTree(ClassKey(clsid)) && removed;
    return removed ? S_OK : SELFREG_E_CLASS;
}

HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid) {
    std::string text;
    if (progId.empty() || RegGetString(kClassesRoot, progId + "\\CLSID", "", text) != 0)
        return REGDB_E_CLASSNOTREG;
    const std::optional<GUID> parsed = GuidFromString(text);
    if (!parsed)
        return REGDB_E_CLASSNOTREG;
    // Assigned only after the text has parsed, so on failure the caller's `clsid` keeps its old
    // value.
    clsid = *parsed;
    return S_OK;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t, const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // The class is checked before `outer`, so an unknown class reports REGDB_E_CLASSNOTREG even
    // when aggregation is asked for.
    if (clsid != CLSID_StdComponentCategoriesMgr || !g_categoriesAvailable)
        return REGDB_E_CLASSNOTREG;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    auto* manager = new CategoryManager();
    // Holds the object through the query. On success the count goes 0, 1, 2 and back to 1, which
    // is the caller's reference; if the interface is not supported it goes 0, 1, 0 and the final
    // Release destroys the object.
    manager->AddRef();
    const HRESULT result = manager->QueryInterface(iid, object);
    manager->Release();
    return result;
}

void SetComponentCategoriesManagerAvailable(bool available) {
    g_categoriesAvailable = available;
}

} // namespace platform::com
