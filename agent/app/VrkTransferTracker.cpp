#include "app/VrkTransferTracker.h"

#include "app/RecordDump.h"

#include <algorithm>
#include <limits>

namespace {

template <typename Map>
std::string DumpMap(const std::string& indent, const char* name, const Map& map, bool floating) {
    std::string text = DumpLine(indent, name, DumpPointer(&map));
    for (const auto& [key, value] : map) {
        const std::string shown = floating ? StringFormat("<%f>", static_cast<double>(value))
                                           : StringFormat("<%d>", static_cast<int>(value));
        // Four places deeper than the fields, the key in the field names' width.
        const int width = std::max(0, 40 - static_cast<int>(indent.size()));
        text += StringFormat("%s    %-*s = %s\n", indent.c_str(), width, std::to_string(key).c_str(),
                             shown.c_str());
    }
    return text;
}

} // namespace

int32_t KilobytesForBytes(int64_t bytes) {
    if (bytes <= 0)
        return 0;
    const int64_t kilobytes = (bytes + 512) / 1024;
    return static_cast<int32_t>(std::min<int64_t>(kilobytes, std::numeric_limits<int32_t>::max()));
}

void VrkTransferTracker::Release() {
    *this = VrkTransferTracker();
}

void VrkTransferTracker::OnStart(int32_t totalKB) {
    // A start counts nothing yet: the counts begin with the first bytes sent, or with the blocks the
    // server already has, which a resumed transfer may learn only after its blocks have started.
    if (totalKB > 0) {
        TotalKB = totalKB;
        RemainingKB = totalKB;
    }
    // The rates count from here: a transfer whose bytes all come in one report still took time.
    if (!Progress.IsStarted())
        Progress.Start(0);
}

void VrkTransferTracker::OnFileSize(int32_t index, uint32_t bytesSent) {
    Counting = true;
    const int32_t key = index - Counter;
    const auto before = BytesSentMap.find(key);
    const bool more = bytesSent >= 1 && (before == BytesSentMap.end() || before->second < bytesSent);
    // A count of 0 for a transfer that counted bytes before: its block is sent again (the server
    // refused it), so nothing of it is delivered yet.
    if (bytesSent >= 1 || before != BytesSentMap.end()) {
        DataSentMap[key] = static_cast<int32_t>(bytesSent / 1024u);
        BytesSentMap[key] = bytesSent;
    }
    // New bytes, on whichever index: the transfer goes on, and the retries before are over (a
    // transfer that still fails reports its error again).
    if (more)
        ErrorFlagMap.clear();
    else
        ErrorFlagMap[key] = 0;
    const int64_t counted = SumDataSent();
    RemainingKB = static_cast<int32_t>(TotalKB - counted);
    Progress.Record(counted);
}

void VrkTransferTracker::OnHeld(int32_t index, uint32_t bytes) {
    Counting = true;
    BytesSentMap[index - Counter] = bytes;
    DataSentMap[index - Counter] = static_cast<int32_t>(bytes / 1024u);
    const int64_t counted = SumDataSent();
    RemainingKB = static_cast<int32_t>(std::max<int64_t>(TotalKB - counted, 0));
    Progress.Start(counted);
}

bool VrkTransferTracker::OnSpeed(int32_t index, int32_t kilobytesPerSecond, uint32_t nowTick) {
    if (StartTick == 0)
        StartTick = nowTick;
    if (SpeedLocked || kilobytesPerSecond < 0)
        return false;
    const int32_t key = index - Counter;
    ErrorFlagMap[key] = 0;
    KBpsMap[key] = static_cast<float>(kilobytesPerSecond);
    return true;
}

void VrkTransferTracker::OnError(int32_t index, int32_t errorCode) {
    ErrorFlagMap[index - Counter] = errorCode;
    LastError = errorCode;
}

// Every entry counts, whatever its index: transfer indexes need not start at 0 nor be dense.
int64_t VrkTransferTracker::SumDataSent() const {
    int64_t bytes = 0;
    for (const auto& [key, value] : BytesSentMap)
        bytes += value;
    return KilobytesForBytes(bytes);
}

float VrkTransferTracker::SumSpeed() const {
    return static_cast<float>(Progress.BytesPerSecond());
}

float VrkTransferTracker::AverageSpeed() const {
    return static_cast<float>(Progress.AverageBytesPerSecond(SumDataSent()));
}

bool VrkTransferTracker::HasErrorFlag() const {
    // Any code counts: the socket kit's (0x8004....) read negative as 32-bit numbers.
    for (const auto& [key, value] : ErrorFlagMap)
        if (value != 0)
            return true;
    return false;
}

std::string VrkTransferTracker::Dump(const std::string& indent) const {
    const std::string inner = indent + "    ";
    return DumpLine(indent, "VrkTransferTracker:", DumpPointer(this)) +
           DumpLine(inner, "FileError", DumpNumber(FileError)) +
           DumpLine(inner, "SpeedLocked", DumpNumber(SpeedLocked)) +
           DumpLine(inner, "RemainingKB", DumpNumber(RemainingKB)) +
           DumpLine(inner, "TotalKB", DumpNumber(TotalKB)) +
           DumpLine(inner, "KBps", StringFormat("<%f>", static_cast<double>(KBps))) +
           DumpMap(inner, "KBpsMap", KBpsMap, true) + DumpMap(inner, "DataSentMap", DataSentMap, false) +
           DumpMap(inner, "ErrorFlagMap", ErrorFlagMap, false) +
           DumpMap(inner, "FilesProcessedMap", FilesProcessedMap, false) +
           DumpMap(inner, "FilesModifiedMap", FilesModifiedMap, false) +
           DumpLine(inner, "PatientName", DumpText(PatientName)) +
           DumpLine(inner, "Description", DumpText(Description)) +
           DumpLine(inner, "Counter", DumpNumber(Counter)) + DumpLine(inner, "State", DumpText(State)) +
           DumpLine(inner, "StartTick", DumpNumber(StartTick)) +
           DumpLine(inner, "ProcessID", DumpNumber(ProcessID)) +
           DumpLine(inner, "LastError", DumpNumber(LastError)) +
           DumpLine(inner, "WaitTime", DumpNumber(WaitTime));
}
