/*
 * Describes the control's scripting surface as data: one dispatch interface, one event interface
 * and the class that ties them together. Two small helpers shape the members, Build assembles them
 * once, and HalvynTypeLibrary hands out the same constant object on each call. The ids come from
 * HalvynIds.h, so a member keeps its number wherever it stands in the lists.
 */
#include "control/halvyn/HalvynTypeLibrary.h"

#include "control/halvyn/HalvynIds.h"

using platform::com::CoClassInfo;
using platform::com::InterfaceInfo;
using platform::com::MemberInfo;
using platform::com::MemberKind;
using platform::com::ParamInfo;
using platform::com::TypeLibrary;
using platform::com::VarType;

namespace {

// A property carries no parameters, and its help text is derived from its name: "Tags" gives
// "property Tags".
MemberInfo Property(int32_t dispid, const char* name, VarType type) {
    return {dispid, name, MemberKind::Property, type, {}, std::string("property ") + name};
}

// An event has no result type and an empty help text; its parameters are moved in, in the order in
// which they are listed.
MemberInfo Event(int32_t dispid, const char* name, std::vector<ParamInfo> params) {
    return {dispid, name, MemberKind::Event, VarType::Empty, std::move(params), ""};
}

TypeLibrary Build() {
    TypeLibrary library;
    library.libid = halvyn::kTypeLibraryId;
    library.name = "PerovexHalvynLib";
    library.major = 1;
    library.minor = 0;
    library.lcid = 1033;
    library.helpFile = "Perovex.Halvyn.hlp";
    library.helpString = "Perovex.Halvyn ActiveX Control module";

    // Ids 5, 6 and 8 have no member here, so the numbers run from 4 to 7 and from 7 to 9.
    InterfaceInfo dispatch{
        halvyn::kDispatchInterfaceId, "_DPerovexHalvyn", "Dispatch interface for Halvyn Control", {}};
    // The type library names dispatch id 2 "SessionData"; the dispatch table calls it "SessionDataX".
    dispatch.members = {
        Property(halvyn::kDispidProcessID, "ProcessID", VarType::I4),
        Property(halvyn::kDispidSessionDataX, "SessionData", VarType::Bstr),
        Property(halvyn::kDispidAccess, "Access", VarType::Bstr),
        Property(halvyn::kDispidPreloadData, "PreloadData", VarType::Bstr),
        Property(halvyn::kDispidProxyHost, "ProxyHost", VarType::Bstr),
        Property(halvyn::kDispidSessionDataZ, "SessionDataZ", VarType::Bstr),
        Property(halvyn::kDispidTags, "Tags", VarType::Bstr),
        Property(halvyn::kDispidOverwriteTags, "OverwriteTags", VarType::Bstr),
    };
    InterfaceInfo events{
        halvyn::kEventInterfaceId, "_DPerovexHalvynEvents", "Event interface for Halvyn Control", {}};
    events.members = {
        Event(halvyn::kEventImagesSelected, "ImagesSelected", {{"Directories"}, {"ImageInformation"}}),
        Event(halvyn::kEventImageTransferComplete, "ImageTransferComplete", {}),
        Event(halvyn::kEventClientErrorEncountered, "ClientErrorEncountered",
              {{"ErrorCode"}, {"ErrorLocation"}}),
        Event(halvyn::kEventClientStatusUpdate, "ClientStatusUpdate", {{"StatusInfo"}}),
        Event(halvyn::kEventSetupProxyAutoCfgURL, "SetupProxyAutoCfgURL", {{"URL"}}),
        Event(halvyn::kEventTestTransferComplete, "TestTransferComplete", {}),
        Event(halvyn::kEventInstallComplete, "InstallComplete", {}),
    };
    // Copies both interfaces, so their member lists must be complete by this point.
    library.interfaces = {dispatch, events};
    // The class names its interfaces by id, not by position: first the dispatch interface, then
    // the event interface.
    library.coclasses = {CoClassInfo{halvyn::kControlClassId, "PerovexHalvyn", "Halvyn Control",
                                     halvyn::kDispatchInterfaceId, halvyn::kEventInterfaceId}};
    return library;
}

} // namespace

// Built on the first call, even when several threads arrive at once; the reference stays valid
// until the program's static objects are destroyed.
const TypeLibrary& HalvynTypeLibrary() {
    static const TypeLibrary library = Build();
    return library;
}
