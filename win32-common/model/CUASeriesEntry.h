// A series of a selected study: its key, whether it is to be sent, and its DICOM files.
#pragma once

#include "model/CUADICOMEntry.h"
#include "model/CUAEntry.h"
#include "model/FirstByKey.h"

#include <memory>
#include <string>
#include <vector>

class CUASeriesEntry : public CUAEntry {
public:
    CUASeriesEntry() : CUAEntry(kUASeriesEntryType) {}

    uint32_t Serialize(std::span<uint8_t> buffer) const override;
    uint32_t GetSerializedSize() const override;
    // The children are always read as DICOM files, whatever their type byte says.
    void Deserialize(std::span<const uint8_t> bytes) override;

    // Appends the entry unless one with the same SOPInstanceUID is already in the series. On
    // success the series takes the entry (it is moved out of `entry`) and true is returned; on
    // refusal false is returned and `entry` stays with the caller.
    bool AddDICOMEntry(std::unique_ptr<CUADICOMEntry>& entry);
    // The entry at `index`; throws std::out_of_range("invalid vector<T> subscript") when there
    // is none.
    CUADICOMEntry* GetDICOMEntry(size_t index) const;
    std::string GetSeriesInstanceUID() const { return SeriesInstanceUID; }
    // Sum over the files of FileSizeBytes / 1024, each quotient truncated.
    uint32_t GetTotalSizeKB() const;

    bool Send = true; // stored inverted: 0 when true, 1 when false
    std::vector<std::unique_ptr<CUADICOMEntry>> DICOMEntries;
    std::string SeriesInstanceUID;

private:
    static const std::string* ImageKey(const CUADICOMEntry& entry) { return &entry.SOPInstanceUID; }
    FirstByKey<CUADICOMEntry, &CUASeriesEntry::ImageKey> m_images; // DICOMEntries by SOPInstanceUID
};
