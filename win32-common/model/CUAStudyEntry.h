// A selected DICOM study: its key and its series, each with its DICOM files.
#pragma once

#include "model/CUAEntry.h"
#include "model/CUASeriesEntry.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CUAStudyEntry : public CUAEntry {
public:
    CUAStudyEntry() : CUAEntry(kUAStudyEntryType) {}

    uint32_t Serialize(std::span<uint8_t> buffer) const override;
    uint32_t GetSerializedSize() const override;
    // The children are always read as series, whatever their type byte says.
    void Deserialize(std::span<const uint8_t> bytes) override;

    // Files the entry under the series with the same SeriesInstanceUID (creating that series at
    // the end when there is none). The study takes the entry in every case: when the series
    // already holds a file with the same SOPInstanceUID the entry is deleted and false returned.
    bool AddDICOMEntry(std::unique_ptr<CUADICOMEntry> entry);
    // The series at `index`; throws std::out_of_range("invalid vector<T> subscript") when there
    // is none.
    CUASeriesEntry* GetSeriesEntry(size_t index) const;
    std::string GetStudyInstanceUID() const { return StudyInstanceUID; }
    // Number of DICOM files over all series, whatever their send flags.
    int32_t GetImageCount() const;
    // Sum of the files' sizes over all series, in bytes (a study may well pass 4 GiB).
    uint64_t GetTotalSize() const;

    std::vector<std::unique_ptr<CUASeriesEntry>> SeriesEntries;
    std::string StudyInstanceUID;
    // "DONOTSEND" keeps the study from being sent; not stored.
    std::string Role = "Primary";

    // Kept in memory for the builders of a selection; not stored.
    std::vector<std::string> Texts;
    int32_t Flag = 1;
    uint32_t CompanionFlag = 0; // 1 when the study's first file had a ".jp2" companion

private:
    static const std::string* SeriesKey(const CUASeriesEntry& series) { return &series.SeriesInstanceUID; }
    FirstByKey<CUASeriesEntry, &CUAStudyEntry::SeriesKey> m_series; // SeriesEntries by their UID
};

// The DICOM studies among a tracking database's entries by StudyInstanceUID: the first such study,
// as a walk through the entries would find it. The entries may grow between look-ups (FirstByKey);
// after others are removed it is made anew.
class StudiesByUid {
public:
    CUAStudyEntry* Find(const std::vector<std::unique_ptr<CUAEntry>>& entries, std::string_view uid) {
        return static_cast<CUAStudyEntry*>(m_first.Find(entries, uid));
    }

private:
    static const std::string* StudyKey(const CUAEntry& entry);
    FirstByKey<CUAEntry, &StudiesByUid::StudyKey> m_first;
};
