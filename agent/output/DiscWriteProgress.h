// The progress record of a disc write: lParam of MSGB_CD_BURNER_PROGRESS (wParam: the current
// write action). It lives in the sender for the duration of the synchronous send.
#pragma once

#include <cstdint>

struct DiscWriteProgress {
    int32_t ElapsedTime = 0;
    int32_t RemainingTime = 0;
    int32_t TotalTime = 0;
    int32_t StartLba = 0;
    int32_t SectorCount = 0;
    int32_t LastReadLba = 0;
    int32_t LastWrittenLba = 0;
    int32_t TotalSystemBuffer = 0;
    int32_t UsedSystemBuffer = 0;
    int32_t FreeSystemBuffer = 0;
};
