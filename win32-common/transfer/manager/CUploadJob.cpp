/*
 * Holds the construction, destruction and text dump of an upload job; the dump puts the job's own
 * fields after the block that CJob::Dump gives, which is indented four spaces deeper.
 */
#include "transfer/manager/CUploadJob.h"

#include "DovrelBase/cpp/DumpLayout.h"

CUploadJob::CUploadJob() = default;

CUploadJob::~CUploadJob() {
    // The pointer is dropped, not deleted: the job does not own its manager.
    CZantroConnectMgr = nullptr;
}

std::string CUploadJob::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CUploadJob:", this);
    text += CJob::Dump(indent + "    ");
    text += DumpField(indent, "SourceFile") + FieldText(SourceFile);
    text += DumpField(indent, "UserName") + FieldText(UserName);
    text += DumpField(indent, "ApiUrl") + FieldText(ApiUrl);
    // An empty key is shown as empty and a set one as ****, so the dump tells the two apart.
    text += DumpField(indent, "ApiKey") + FieldText(ApiKey.empty() ? ApiKey : std::string("****"));
    text += DumpField(indent, "ItemName") + FieldText(ItemName);
    text += DumpField(indent, "StatusWindow") + FieldHex(StatusWindow);
    text += DumpField(indent, "StatusWindow2") + FieldHex(StatusWindow2);
    text += DumpField(indent, "JobIndex") + FieldInt(JobIndex);
    text += DumpField(indent, "TrackingId") + FieldText(TrackingId);
    text += DumpField(indent, "KeepFile") + FieldInt(KeepFile);
    text += DumpField(indent, "BlockId") + FieldText(BlockId);
    return text;
}
