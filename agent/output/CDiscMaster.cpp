/*
 * Creates the disc master once, checks that the machine can write discs, and then looks up
 * recorder ids by index. Initialize has to succeed in creating Master before GetDeviceUniqueID can
 * return an id. Both leave the last call's code in Result and, on failure, a readable text in
 * ErrorText.
 */
#include "output/CDiscMaster.h"

#include "DovrelBase/cpp/StringFormat.h"

using namespace platform::disc;

namespace {
// The low 16 bits of a result less 512, as the texts show it.
int ShortCode(HRESULT result) {
    // For example, 0x80040205 has the low bits 0x0205 = 517 and gives 5; low bits under 512 give a
    // negative number.
    return static_cast<int>(static_cast<uint32_t>(result) & 0xFFFF) - 512;
}
} // namespace

CDiscMaster::CDiscMaster() = default;
CDiscMaster::~CDiscMaster() = default;

bool CDiscMaster::Initialize() {
    if (!Master) {
        // Kept local until Create succeeds, so a non-null Master is a created one and a failed
        // Initialize can be repeated.
        auto master = std::make_unique<DiscMaster>();
        Result = master->Create();
        if (Failed(Result)) {
            ErrorText = StringFormat("Unable to Initialize IDiscMaster2 - Error:0x%08x // <%d>",
                                     static_cast<uint32_t>(Result), ShortCode(Result));
            return false;
        }
        Master = std::move(master);
    }
    bool supported = false;
    Result = Master->IsSupportedEnvironment(supported);
    if (Failed(Result)) {
        ErrorText = StringFormat("IDiscMaster2->get_IsSupportedEnvironment failed! - Error:0x%08x // <%d>",
                                 static_cast<uint32_t>(Result), ShortCode(Result));
        return false;
    }
    // Result holds a success code here, so callers must go by the return value.
    if (!supported) {
        ErrorText = "There were no writable devices detected!";
        return false;
    }
    return true;
}

std::string CDiscMaster::GetDeviceUniqueID(int index) {
    std::string uniqueId;
    // Without a Master, kPointer stands in as the result, so this case shares the error path
    // below.
    Result = Master ? Master->GetItem(index, uniqueId) : kPointer;
    if (Failed(Result)) {
        ErrorText = StringFormat("IDiscMaster2->get_Item<%d> failed! - Error:0x%08x", index,
                                 static_cast<uint32_t>(Result));
        return {};
    }
    return uniqueId;
}
