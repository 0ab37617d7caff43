// One DICOM file of a selection: the element texts shown and sent for it, and its size.
#pragma once

#include "model/CUAEntry.h"

#include <string>

class CUADICOMEntry : public CUAEntry {
public:
    CUADICOMEntry() : CUAEntry(kUADICOMEntryType) {}

    uint32_t Serialize(std::span<uint8_t> buffer) const override;
    uint32_t GetSerializedSize() const override;
    void Deserialize(std::span<const uint8_t> bytes) override;

    std::string GetStudyInstanceUID() const { return StudyInstanceUID; }
    std::string GetSeriesInstanceUID() const { return SeriesInstanceUID; }
    std::string GetFilePath() const { return FilePath; }
    void SetFilePath(const std::string& path) { FilePath = path; }
    std::string GetPatientName() const { return PatientName; }
    std::string GetModality() const { return Modality; }

    // Stored, in this order.
    std::string StudyInstanceUID;  // (0020,000D)
    std::string SeriesInstanceUID; // (0020,000E)
    std::string SOPInstanceUID;    // (0008,0018), unique within its series
    std::string FilePath;          // full path of the file
    std::string PatientID;         // (0010,0020)
    std::string PatientName;       // (0010,0010)
    std::string StudyDate;         // (0008,0020), as the filler shows it
    std::string SeriesDate;        // (0008,0021)
    std::string ContentDate;       // (0008,0023)
    std::string StudyTime;         // (0008,0030)
    std::string SeriesTime;        // (0008,0031)
    std::string ContentTime;       // (0008,0033)
    std::string StudyDescription;  // (0008,1030)
    std::string SeriesDescription; // (0008,103E)
    std::string InstanceNumber;    // (0020,0013)
    std::string SeriesNumber;      // (0020,0011)
    uint32_t FileSizeBytes = 0;

    // In memory only.
    std::string Modality;             // (0008,0060)
    double StudyDateTime = 0.0;       // the study date as a day count (OLE date)
    std::string SpecificCharacterSet; // (0008,0005): the character set of the texts above

    // A text of this file (one of the members above) as a person reads it: in UTF-8, converted
    // from the file's character set. For showing only; what is stored and sent keeps the bytes.
    // `ShownName` reads a person's name (`PatientName`), whose components and groups each start
    // in the file's first character set.
    std::string Shown(const std::string& text) const;
    std::string ShownName(const std::string& name) const;
};
