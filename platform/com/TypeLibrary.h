// Type libraries: the description of a component's classes, dispatch interfaces and event
// interfaces that a host reads to call members and to name the events it receives, and its
// registration in HKEY_CLASSES_ROOT:
//
//   TypeLib\{libid}\<major>.<minor>           @ = help string
//   TypeLib\{libid}\<major>.<minor>\FLAGS     @ = "0"
//   TypeLib\{libid}\<major>.<minor>\<lcid>\win32   @ = the library file that holds it
//   TypeLib\{libid}\<major>.<minor>\HELPDIR   @ = the folder of its help file
//   Interface\{iid}                           @ = interface name
//   Interface\{iid}\ProxyStubClsid32          @ = the automation marshaller's class id
//   Interface\{iid}\TypeLib                   @ = {libid}, "Version" = "<major>.<minor>"
#pragma once

#include "platform/com/ComTypes.h"

#include <string>
#include <vector>

namespace platform::com {

enum class MemberKind { Property, Method, Event };

struct ParamInfo {
    std::string name;
    VarType type = VarType::Bstr;
};

struct MemberInfo {
    DISPID dispid = 0;
    std::string name;
    MemberKind kind = MemberKind::Property;
    VarType type = VarType::Empty; // a property's type
    std::vector<ParamInfo> params; // an event's or method's parameters
    std::string helpString;
};

struct InterfaceInfo {
    IID iid;
    std::string name;
    std::string helpString;
    std::vector<MemberInfo> members;

    const MemberInfo* FindMember(DISPID dispid) const;
    // Compared without regard to case.
    const MemberInfo* FindMember(const std::string& name) const;
};

struct CoClassInfo {
    CLSID clsid;
    std::string name;
    std::string helpString;
    IID defaultInterface;
    IID defaultSource;
};

struct TypeLibrary {
    GUID libid;
    std::string name;
    uint16_t major = 1;
    uint16_t minor = 0;
    uint32_t lcid = 0;
    std::string helpFile;
    std::string helpString;
    std::vector<InterfaceInfo> interfaces;
    std::vector<CoClassInfo> coclasses;

    const InterfaceInfo* FindInterface(const IID& iid) const;
    const CoClassInfo* FindCoClass(const CLSID& clsid) const;
    // "<major>.<minor>"
    std::string VersionText() const;
};

// Writes the library's keys; `modulePath` is the file that holds it. S_OK or
// TYPE_E_REGISTRYACCESS.
[[nodiscard]] HRESULT RegisterTypeLib(const TypeLibrary& library, const std::string& modulePath,
                                      const std::string& helpFolder);
// Removes the version's keys and the interfaces that name the library; TYPE_E_REGISTRYACCESS when
// the version is not registered.
[[nodiscard]] HRESULT UnRegisterTypeLib(const GUID& libid, uint16_t major, uint16_t minor, uint32_t lcid);

// The class id of the automation marshaller that dispatch interfaces name.
inline constexpr CLSID CLSID_PSDispatch{0x00020420, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

} // namespace platform::com
