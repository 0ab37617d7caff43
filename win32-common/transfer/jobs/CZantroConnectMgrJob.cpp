#include "transfer/jobs/CZantroConnectMgrJob.h"

#include "DovrelBase/cpp/DumpLayout.h"

CZantroConnectMgrJob::CZantroConnectMgrJob() = default;

CZantroConnectMgrJob::~CZantroConnectMgrJob() {
    CZantroConnectMgr = nullptr;
}

std::string CZantroConnectMgrJob::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CZantroConnectMgrJob:", this);
    text += CJob::Dump(indent + "    ");
    text += DumpField(indent, "CZantroConnectMgr") + FieldHex(reinterpret_cast<uintptr_t>(CZantroConnectMgr));
    return text;
}

std::mutex& CZantroConnectMgrJob::PostProcessingTemplateLock() {
    static std::mutex lock;
    return lock;
}
