/*
 * Resets the upload record, from the destructor or earlier, and renders it as text with the fields
 * indented four blanks deeper than the header.
 */
#include "app/VrkUploadStruct.h"

#include "app/RecordDump.h"

// Outcome and BlockStudies are left as they are: one is not owned, the other may have further
// holders.
void VrkUploadStruct::Release() {
    CancelEventManagementBlock.reset();
    PauseEventManagementBlock.reset();
    APIFileLocation.clear();
    StatusWindow = 0;
    TransferCode.clear();
    Server.clear();
    InEXE = 0;
    DeleteTrackingFileWhenSent = false;
}

std::string VrkUploadStruct::Dump(const std::string& indent) const {
    const std::string inner = indent + "    ";
    // Server, Outcome, BlockStudies and DeleteTrackingFileWhenSent do not appear in this text.
    return DumpLine(indent, "VrkUploadStruct:", DumpPointer(this)) +
           DumpLine(inner, "APIFileLocation", DumpText(APIFileLocation)) +
           DumpLine(inner, "StatusWindow", StringFormat("<0x%08x>", StatusWindow)) +
           DumpLine(inner, "CancelEventManagementBlock", DumpPointer(CancelEventManagementBlock.get())) +
           DumpLine(inner, "PauseEventManagementBlock", DumpPointer(PauseEventManagementBlock.get())) +
           DumpLine(inner, "TransferCode", DumpText(TransferCode)) +
           DumpLine(inner, "InEXE", DumpNumber(InEXE));
}
