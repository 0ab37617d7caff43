/*
 * Empties and prints the record the download thread works from; the destructor runs the same
 * clearing, so a second Release on an emptied record changes nothing.
 */
#include "app/VrkDownloadStruct.h"

#include "app/RecordDump.h"

// Outcome keeps its value, since the record does not own it.
void VrkDownloadStruct::Release() {
    CancelEventManagementBlock.reset();
    PauseEventManagementBlock.reset();
    APIFileLocation.clear();
    StatusWindow = 0;
    RemoteHost.clear();
    RemotePort = 0;
    TransferCode.clear();
    InEXE = 0;
}

std::string VrkDownloadStruct::Dump(const std::string& indent) const {
    const std::string inner = indent + "    ";
    // A StatusWindow of 0x1a2 prints as <0x000001a2>; events go in as bare addresses and are not
    // dereferenced here.
    return DumpLine(indent, "VrkDownloadStruct:", DumpPointer(this)) +
           DumpLine(inner, "APIFileLocation", DumpText(APIFileLocation)) +
           DumpLine(inner, "StatusWindow", StringFormat("<0x%08x>", StatusWindow)) +
           DumpLine(inner, "CancelEventManagementBlock", DumpPointer(CancelEventManagementBlock.get())) +
           DumpLine(inner, "PauseEventManagementBlock", DumpPointer(PauseEventManagementBlock.get())) +
           DumpLine(inner, "RemoteHost", DumpText(RemoteHost)) +
           DumpLine(inner, "RemotePort", DumpNumber(RemotePort)) +
           DumpLine(inner, "TransferCode", DumpText(TransferCode)) +
           DumpLine(inner, "InEXE", DumpNumber(InEXE));
}
