// The progress record of a transfer: what the progress dialogs keep and show, and what the
// upload thread fills once and hands to its dialog.
#pragma once

#include "DovrelBase/cpp/RateWindow.h"

#include <cstdint>
#include <map>
#include <string>

// Kilobytes for a count of bytes, rounded to the nearest.
// Sizes are summed in bytes and turned into kilobytes once, so that many small files are not
// each cut down.
int32_t KilobytesForBytes(int64_t bytes);

struct VrkTransferTracker {
    VrkTransferTracker() = default;
    ~VrkTransferTracker() = default;

    void Release();
    std::string Dump(const std::string& indent) const;

    // The progress reports (a report's index minus Counter keys the maps).
    void OnStart(int32_t totalKB);
    void OnFileSize(int32_t index, uint32_t bytesSent);
    // A block the server already had (a resumed transfer): delivered from the start, and no part
    // of this run's rates.
    void OnHeld(int32_t index, uint32_t bytes);
    // False when the report was ignored (the transfer has ended, or a negative speed).
    bool OnSpeed(int32_t index, int32_t kilobytesPerSecond, uint32_t nowTick);
    void OnError(int32_t index, int32_t errorCode);
    // The kilobytes counted so far: the bytes of every index summed, then rounded once.
    int64_t SumDataSent() const;
    // Kilobytes per second of the whole transfer from the kilobytes it counted (not the sum of
    // the per-index rates, which keep the rates of finished indexes and each time only a part):
    // over the last second or more, or over all of it while it is shorter.
    float SumSpeed() const;
    // Kilobytes per second from the start (the first count when no start was reported) to now.
    float AverageSpeed() const;
    // True when any transfer index has an error outstanding.
    bool HasErrorFlag() const;

    int32_t FileError = 0;
    int32_t SpeedLocked = 0;
    int32_t RemainingKB = 0;
    int32_t TotalKB = 0;
    // The transfer's counts have begun (bytes sent, or a block the server had): before, nobody knows
    // what is left to send.
    bool Counting = false;
    float KBps = 0.0f;
    std::map<int32_t, float> KBpsMap;
    std::map<int32_t, int32_t> DataSentMap;  // kilobytes per index, as logged
    std::map<int32_t, int64_t> BytesSentMap; // bytes per index, what the progress counts
    std::map<int32_t, int32_t> ErrorFlagMap;
    std::map<int32_t, int32_t> FilesProcessedMap;
    std::map<int32_t, int32_t> FilesModifiedMap;
    std::string PatientName;
    std::string Description;
    int32_t Counter = 0;
    std::string State;
    uint32_t StartTick = 0;
    int32_t ProcessID = 0;
    int32_t LastError = 0;
    int32_t WaitTime = 0;
    // The counted kilobytes over time, for the speeds.
    RateWindow Progress;
};
