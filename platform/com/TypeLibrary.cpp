/*
 * Looks up entries in a type library's in-memory description and writes or removes the library's
 * registry keys. The Find functions scan their lists in order and return a pointer into them, or
 * null. Registration stops writing at the first failure, while removal carries on where it can and
 * reports failure at the end. Removal works from the interfaces to the version and then to the
 * parent keys, which go only once they are empty.
 */
#include "platform/com/TypeLibrary.h"

#include "platform/com/ClassesRootKeys.h"
#include "platform/registry/Registry.h"

#include <strings.h>

namespace platform::com {

namespace {

using classes_root::DeleteKeyTree;
using classes_root::KeyExists;
using classes_root::KeyIsEmpty;

constexpr RegRoot kClassesRoot = RegRoot::ClassesRoot;

std::string LibraryKey(const GUID& libid) {
    return "TypeLib\\" + GuidToString(libid);
}

std::string VersionKey(const GUID& libid, uint16_t major, uint16_t minor) {
    // Both numbers are written in decimal, so version 1.0 lies under "TypeLib\{libid}\1.0".
    return LibraryKey(libid) + "\\" + std::to_string(major) + "." + std::to_string(minor);
}

} // namespace

// The pointer refers to an element of `members`, so it is valid only while that vector is neither
// changed nor destroyed. If two members share an id, the first one wins.
const MemberInfo* InterfaceInfo::FindMember(DISPID dispid) const {
    for (const MemberInfo& member : members)
        if (member.dispid == dispid)
            return &member;
    return nullptr;
}

const MemberInfo* InterfaceInfo::FindMember(const std::string& name) const {
    for (const MemberInfo& member : members)
        if (::strcasecmp(member.name.c_str(), name.c_str()) == 0)
            return &member;
    return nullptr;
}

const InterfaceInfo* TypeLibrary::FindInterface(const IID& iid) const {
    for (const InterfaceInfo& info : interfaces)
        if (info.iid == iid)
            return &info;
    return nullptr;
}

const CoClassInfo* TypeLibrary::FindCoClass(const CLSID& clsid) const {
    for (const CoClassInfo& info : coclasses)
        if (info.clsid == clsid)
            return &info;
    return nullptr;
}

std::string TypeLibrary::VersionText() const {
    return std::to_string(major) + "." + std::to_string(minor);
}

HRESULT RegisterTypeLib(const TypeLibrary& library, const std::string& modulePath,
                        const std::string& helpFolder) {
    const std::string version = VersionKey(library.libid, library.major, library.minor);
    uint32_t failure = 0;
    // Captures `failure` by reference, so after one failed write the remaining calls, including
    // those in the loop below, write nothing.
    auto set = [&failure](const std::string& path, const std::string& name, const std::string& value) {
        if (failure == 0)
            failure = RegSetString(kClassesRoot, path, name, value);
    };
    set(version, "", library.helpString);
    set(version + "\\FLAGS", "", "0");
    set(version + "\\" + std::to_string(library.lcid) + "\\win32", "", modulePath);
    set(version + "\\HELPDIR", "", helpFolder);
    for (const InterfaceInfo& info : library.interfaces) {
        const std::string key = "Interface\\" + GuidToString(info.iid);
        set(key, "", info.name);
        set(key + "\\ProxyStubClsid32", "", GuidToString(CLSID_PSDispatch));
        set(key + "\\TypeLib", "", GuidToString(library.libid));
        set(key + "\\TypeLib", "Version", library.VersionText());
    }
    return failure == 0 ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLib(const GUID& libid, uint16_t major, uint16_t minor, uint32_t) {
    const std::string version = VersionKey(libid, major, minor);
    // Checked before anything is touched, so asking for a version that is not registered leaves
    // the interface entries alone.
    if (!KeyExists(version))
        return TYPE_E_REGISTRYACCESS;
    // The interfaces that this library describes.
    RegKey interfaces;
    std::vector<std::string> iids;
    bool removed = true;
    // A missing "Interface" key is no error, as there is then nothing to remove. A failed
    // enumeration is remembered, but the version's keys are still removed.
    if (RegOpenKey(kClassesRoot, "Interface", interfaces) == 0 && RegEnumSubKeys(interfaces, iids) != 0)
        removed = false;
    const std::string libidText = GuidToString(libid);
    for (const std::string& iid : iids) {
        std::string owner;
        // The owner is read from the entry itself, so interfaces that name another library, or
        // none, are left in place.
        if (RegGetString(kClassesRoot, "Interface\\" + iid + "\\TypeLib", "", owner) == 0 &&
            ::strcasecmp(owner.c_str(), libidText.c_str()) == 0)
            removed = DeleteKeyTree("Interface\\" + iid) && removed;
    }
    if (KeyIsEmpty("Interface"))
        removed = DeleteKeyTree("Interface") && removed;
    // Unlike the other deletions, a failure here ends the call at once, and the parent keys are
    // not examined.
    if (RegDeleteTree(kClassesRoot, version) != 0)
        return TYPE_E_REGISTRYACCESS;
    // Has to follow the version's deletion to find the key empty. With 1.0 and 1.1 registered,
    // removing 1.0 leaves 1.1 below the library key, so that key and "TypeLib" both stay.
    if (KeyIsEmpty(LibraryKey(libid)))
        removed = DeleteKeyTree(LibraryKey(libid)) && removed;
    if (KeyIsEmpty("TypeLib"))
        removed = DeleteKeyTree("TypeLib") && removed;
    return removed ? S_OK : TYPE_E_REGISTRYACCESS;
}

} // namespace platform::com
