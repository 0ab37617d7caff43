/*
 * Base of the actions run on a fetched block: it stores the block's values, makes a logger on
 * demand and answers for the block's verdict. Execute and Prepare are empty here, so the work
 * comes from subclasses. A verdict travels as a shared pointer; whichever way the action ends, its
 * destructor settles a verdict that is still held.
 */
#include "transfer/jobs/CActionEvent.h"

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"

CActionEvent::CActionEvent() = default;

CActionEvent::CActionEvent(TransferJobOwner* manager) : CZantroConnectMgrJob(manager) {}

CActionEvent::~CActionEvent() {
    // An action that ended without a verdict did not deliver its block: the block is not complete.
    if (Verdict)
        Verdict->TellFailed();
    // A logger assigned from outside leaves CLogIsLocal false and stays with its owner.
    if (CLogIsLocal)
        ::CLog::Delete(CLog);
    CLog = nullptr;
    CLogIsLocal = false;
}

void CActionEvent::Execute() {}

bool CActionEvent::TellDamaged(const std::string& damage) {
    if (!Verdict)
        return false;
    Verdict->TellDamaged(damage);
    // Lets go of the verdict, so a second call returns false and the destructor has nothing left
    // to tell.
    Verdict.reset();
    return true;
}

std::string CActionEvent::GetJobType() {
    return "CActionEvent";
}

// Puts the CJob part, indented four spaces deeper, ahead of the action's own fields.
std::string CActionEvent::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CActionEvent", this);
    text += CJob::Dump(indent + "    ");
    text += DumpField(indent, "OutputDirectory") + FieldText(OutputDirectory);
    text += DumpField(indent, "SourceFile") + FieldText(SourceFile);
    text += DumpField(indent, "ItemName") + FieldText(ItemName);
    text += DumpField(indent, "UserName") + FieldText(UserName);
    text += DumpField(indent, "ApiUrl") + FieldText(ApiUrl);
    // The key itself stays out of the dump; an empty key is shown empty, so a reader can still
    // tell whether one was set.
    text += DumpField(indent, "ApiKey") + FieldText(ApiKey.empty() ? ApiKey : std::string("****"));
    text += DumpField(indent, "TransferCode") + FieldText(TransferCode);
    text += DumpField(indent, "BlockId") + FieldText(BlockId);
    text += DumpField(indent, "LogLevel") + FieldText(LogLevel);
    text += DumpField(indent, "ProxyHost") + FieldText(ProxyHost);
    // Shows only the logger's address and does not create one, as GetLogger would.
    text += DumpField(indent, "CLog") + FieldHex(reinterpret_cast<uintptr_t>(CLog));
    text += DumpField(indent, "KeepFile") + FieldInt(KeepFile);
    text += DumpField(indent, "JobId") + FieldInt(JobId);
    text += DumpField(indent, "StatusWindow") + FieldHex(StatusWindow);
    text += DumpField(indent, "StatusWindow2") + FieldHex(StatusWindow2);
    return text;
}

platform::HWND CActionEvent::GetStatusWindow() {
    return StatusWindow;
}
void CActionEvent::SetStatusWindow(platform::HWND window) {
    StatusWindow = window;
}
platform::HWND CActionEvent::GetStatusWindow2() {
    return StatusWindow2;
}
void CActionEvent::SetStatusWindow2(platform::HWND window) {
    StatusWindow2 = window;
}
std::string CActionEvent::GetSourceFile() {
    return SourceFile;
}
// Taken by value and moved, as in the other string setters, so a temporary is not copied.
void CActionEvent::SetSourceFile(std::string value) {
    SourceFile = std::move(value);
}
int CActionEvent::GetJobIndex() {
    return JobIndex;
}
void CActionEvent::SetJobIndex(int value) {
    JobIndex = value;
}
std::string CActionEvent::GetTrackingId() {
    return TrackingId;
}
void CActionEvent::SetTrackingId(std::string value) {
    TrackingId = std::move(value);
}
std::string CActionEvent::GetBlockId() {
    return BlockId;
}
void CActionEvent::SetBlockId(std::string value) {
    BlockId = std::move(value);
}
std::string CActionEvent::GetApiUrl() {
    return ApiUrl;
}
void CActionEvent::SetApiUrl(std::string value) {
    ApiUrl = std::move(value);
}
std::string CActionEvent::GetUserName() {
    return UserName;
}
void CActionEvent::SetUserName(std::string value) {
    UserName = std::move(value);
}
// Returns the key in clear, unlike Dump; mask it before writing it to a log.
std::string CActionEvent::GetApiKey() {
    return ApiKey;
}
void CActionEvent::SetApiKey(std::string value) {
    ApiKey = std::move(value);
}
std::string CActionEvent::GetItemName() {
    return ItemName;
}
void CActionEvent::SetItemName(std::string value) {
    ItemName = std::move(value);
}
int CActionEvent::GetKeepFile() {
    return KeepFile;
}
void CActionEvent::SetKeepFile(int value) {
    KeepFile = value;
}

void CActionEvent::Prepare(const std::string&) {}

::CLog* CActionEvent::GetLogger() {
    // Made once and then reused. The leading :: is needed because the member function and the
    // member CLog hide the global names.
    if (!CLog) {
        CLog = ::GetLogger(GetLogCategory());
        CLogIsLocal = true;
    }
    return CLog;
}
