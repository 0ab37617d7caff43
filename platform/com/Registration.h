// Registration of component classes in HKEY_CLASSES_ROOT, and the component category manager.
//
// A control class:
//   CLSID\{clsid}                     @ = type name
//   CLSID\{clsid}\InprocServer32      @ = library path, "ThreadingModel" = "Apartment"
//   CLSID\{clsid}\ProgID              @ = ProgID
//   CLSID\{clsid}\Control             @ = ""
//   CLSID\{clsid}\ToolboxBitmap32     @ = "<library path>, <picture id>"
//   CLSID\{clsid}\MiscStatus          @ = "0";  MiscStatus\1  @ = misc status (decimal)
//   CLSID\{clsid}\TypeLib             @ = {libid}
//   CLSID\{clsid}\Version             @ = "<major>.<minor>"
//   <ProgID>                          @ = type name;  <ProgID>\CLSID  @ = {clsid}
// A property page class: CLSID\{clsid} @ = type name, CLSID\{clsid}\InprocServer32 @ = path.
// Categories: "Component Categories\{catid}" "<lcid in hex>" = description, and
// CLSID\{clsid}\Implemented Categories\{catid} for each class in a category.
#pragma once

#include "platform/com/ComTypes.h"

#include <string>
#include <vector>

namespace platform::com {

struct ControlClassRegistration {
    CLSID clsid;
    std::string progId;
    std::string typeName;
    std::string modulePath;
    int toolboxBitmapId = 0;
    bool apartmentThreaded = true;
    uint32_t miscStatus = 0;
    GUID libid;
    uint16_t major = 1;
    uint16_t minor = 0;
};

// S_OK or SELFREG_E_CLASS.
[[nodiscard]] HRESULT RegisterControlClass(const ControlClassRegistration& registration);
[[nodiscard]] HRESULT RegisterPropertyPageClass(const CLSID& clsid, const std::string& typeName,
                                                const std::string& modulePath);
// Removes CLSID\{clsid} and the ProgID's key (when it names that class). S_OK or SELFREG_E_CLASS.
[[nodiscard]] HRESULT UnregisterClass(const CLSID& clsid, const std::string& progId);

// The class id behind a ProgID (HKEY_CLASSES_ROOT\<ProgID>\CLSID). REGDB_E_CLASSNOTREG when
// the ProgID is not registered.
[[nodiscard]] HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid);

// Categories of components.
struct CATEGORYINFO {
    CATID catid;
    uint32_t lcid = 0x409;
    std::string description; // at most 127 characters are kept
};

class ICatRegister : public IUnknown {
public:
    virtual HRESULT RegisterCategories(const std::vector<CATEGORYINFO>& categories) = 0;
    virtual HRESULT RegisterClassImplCategories(const CLSID& clsid, const std::vector<CATID>& categories) = 0;
    // Removes the class's entries; a category that no class implements any more loses its
    // description too.
    virtual HRESULT UnRegisterClassImplCategories(const CLSID& clsid,
                                                  const std::vector<CATID>& categories) = 0;
};

inline constexpr CLSID CLSID_StdComponentCategoriesMgr{
    0x0002E005, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ICatRegister{0x0002E012, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr CATID CATID_SafeForScripting{
    0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
inline constexpr CATID CATID_SafeForInitializing{
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;

// Creates an object of a class the platform itself provides (the component category manager).
// REGDB_E_CLASSNOTREG for any other class, or while the manager is made unavailable.
[[nodiscard]] HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid,
                                       void** object);

// Makes the category manager unavailable (tests of registration failures).
void SetComponentCategoriesManagerAvailable(bool available);

} // namespace platform::com
