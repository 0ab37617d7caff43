// A study made of non-DICOM files (directory uploads, video and capsule-camera exports).
#pragma once

#include "model/CUAEntry.h"

#include <string>
#include <vector>

class CUAManualStudyEntry : public CUAEntry {
public:
    CUAManualStudyEntry() : CUAEntry(kUAManualStudyEntryType) {}

    uint32_t Serialize(std::span<uint8_t> buffer) const override;
    uint32_t GetSerializedSize() const override;
    // Files are added again with AddFile: a file that can no longer be opened is dropped
    // together with its metadata text, and TotalSizeKB counts the files present now.
    void Deserialize(std::span<const uint8_t> bytes) override;

    // Opens directory + name for reading; returns -1 and changes nothing when that fails.
    // Otherwise adds the file's size / 1024 (truncated) to TotalSizeKB, appends the file with an
    // empty metadata text and returns its index.
    int AddFile(const std::string& directory, const std::string& name);

    // Copies of a file's texts; an index outside the list throws
    // std::out_of_range("invalid vector<T> subscript").
    std::string GetFileName(size_t index) const;
    std::string GetFileDirectory(size_t index) const;
    std::string GetFileMeta(size_t index) const;
    size_t GetFileCount() const { return FileNames.size(); }

    std::string GetStudyInstanceUID() const { return StudyInstanceUID; }
    std::string GetStudyType() const { return StudyType; }
    std::string GetPatientFirstName() const { return PatientFirstName; }
    std::string GetPatientLastName() const { return PatientLastName; }
    std::string GetStudyDate() const { return StudyDate; }
    std::string GetModality() const { return Modality; }
    std::string GetModalityMfg() const { return ModalityMfg; }
    std::string GetStudyDescription() const { return StudyDescription; }

    // The three lists always have the same length; a file's path is its directory followed by
    // its name.
    std::vector<std::string> FileNames;
    std::vector<std::string> FileDirectories;
    std::vector<std::string> FileMetas;
    uint32_t TotalSizeKB = 0; // not stored

    // Stored in the order StudyInstanceUID, PatientFirstName, PatientLastName, ExtraText,
    // StudyDate, Modality, ModalityMfg, StudyDescription, StudyType.
    std::string StudyInstanceUID;
    std::string StudyType; // "DONOTSEND" keeps the study from being sent
    std::string PatientFirstName;
    std::string PatientLastName;
    std::string ExtraText;
    std::string StudyDate;
    std::string Modality;
    std::string ModalityMfg;
    std::string StudyDescription;

    // In memory only.
    std::string SourceFolder;
    uint32_t Kind = 0;
};
