/*
 * Maps a C-STORE status to its kind, with failure as the fallback: 0xB007 is a warning, while
 * 0xA700 or none fails.
 */
#include "output/CStoreStatus.h"

CStoreStatusKind ClassifyCStoreStatus(std::optional<uint16_t> status) {
    if (!status)
        return CStoreStatusKind::Failure;
    const uint16_t value = *status;
    if (value == 0x0000)
        return CStoreStatusKind::Success;
    if (value == 0x0001 || (value >= 0xB000 && value <= 0xBFFF))
        return CStoreStatusKind::Warning;
    return CStoreStatusKind::Failure;
}
