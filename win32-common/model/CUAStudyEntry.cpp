/*
 * Holds the study level above the series: it stores and restores them, sorts incoming files into
 * them, and adds up their counts and sizes. A new file passes from the study to the series of its
 * UID, which decides whether it is a duplicate. The key function at the end lets a mixed list of
 * entries be searched for studies.
 */
#include "model/CUAStudyEntry.h"

#include <stdexcept>

uint32_t CUAStudyEntry::GetSerializedSize() const {
    // Head (9), UID length (4), series count (4).
    uint32_t size = kHeadSize + 8 + static_cast<uint32_t>(StudyInstanceUID.size());
    for (const auto& series : SeriesEntries) {
        size += series->GetSerializedSize();
    }
    return size;
}

uint32_t CUAStudyEntry::Serialize(std::span<uint8_t> buffer) const {
    CheckBuffer(buffer);
    size_t offset = 0;
    WriteHead(buffer.data(), offset, GetSerializedSize());
    WriteString(buffer.data(), offset, StudyInstanceUID);
    WriteUInt32(buffer.data(), offset, static_cast<uint32_t>(SeriesEntries.size()));
    for (const auto& series : SeriesEntries) {
        offset += series->Serialize(buffer.subspan(offset));
    }
    return static_cast<uint32_t>(offset);
}

void CUAStudyEntry::Deserialize(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    Id = ReadUInt32(bytes, offset);
    StudyInstanceUID = ReadString(bytes, offset);
    const uint32_t count = ReadUInt32(bytes, offset);
    for (uint32_t i = 0; i < count; ++i) {
        auto series = std::make_unique<CUASeriesEntry>();
        // The child parses just the span cut out for it and ends with its own ExpectEnd check, so
        // a series is checked before it joins the list.
        series->Deserialize(NextChild(bytes, offset));
        SeriesEntries.push_back(std::move(series));
    }
    ExpectEnd(bytes, offset);
}

bool CUAStudyEntry::AddDICOMEntry(std::unique_ptr<CUADICOMEntry> entry) {
    if (!entry) {
        return false;
    }
    if (CUASeriesEntry* series = m_series.Find(SeriesEntries, entry->SeriesInstanceUID)) {
        // A refused entry is dropped here, when `entry` goes out of scope.
        return series->AddDICOMEntry(entry);
    }
    auto series = std::make_unique<CUASeriesEntry>();
    // The UID must be copied before the next call, which moves the file out of `entry` and leaves
    // it null.
    series->SeriesInstanceUID = entry->SeriesInstanceUID;
    // The result can be ignored: the entry is not null and a new series has no file it could
    // duplicate.
    series->AddDICOMEntry(entry);
    SeriesEntries.push_back(std::move(series));
    return true;
}

CUASeriesEntry* CUAStudyEntry::GetSeriesEntry(size_t index) const {
    if (index >= SeriesEntries.size()) {
        throw std::out_of_range("invalid vector<T> subscript");
    }
    // The study keeps ownership. The pointer survives growth of the list, which moves the
    // unique_ptrs and not the series, but not removal of the series.
    return SeriesEntries[index].get();
}

int32_t CUAStudyEntry::GetImageCount() const {
    size_t count = 0;
    for (const auto& series : SeriesEntries) {
        count += series->DICOMEntries.size();
    }
    return static_cast<int32_t>(count);
}

uint64_t CUAStudyEntry::GetTotalSize() const {
    uint64_t total = 0;
    for (const auto& series : SeriesEntries) {
        for (const auto& entry : series->DICOMEntries) {
            total += entry->FileSizeBytes;
        }
    }
    return total;
}

// Gives null for an entry that is no study. The static_cast in Find relies on this: an entry with
// a key has passed the dynamic_cast here.
const std::string* StudiesByUid::StudyKey(const CUAEntry& entry) {
    const auto* study =
        entry.GetType() == kUAStudyEntryType ? dynamic_cast<const CUAStudyEntry*>(&entry) : nullptr;
    return study ? &study->StudyInstanceUID : nullptr;
}
