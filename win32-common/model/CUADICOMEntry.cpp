/*
 * Stores sixteen texts and a file size as one record of the tracking file and reads them back.
 * StoredTexts is the single list behind sizing, writing and reading, so the three agree on fields
 * and order. Modality, StudyDateTime and SpecificCharacterSet are not in it: Deserialize leaves
 * them as they were, and Shown and ShownName convert by whatever SpecificCharacterSet holds at
 * that time.
 */
#include "model/CUADICOMEntry.h"

#include "model/DicomText.h"

#include <array>
#include <functional>
#include <type_traits>

namespace {

// Fixed part: head (9), sixteen text lengths (64), file size (4).
constexpr uint32_t kFixedSize = CUAEntry::kHeadSize + 16 * 4 + 4;

// The sixteen stored texts of an entry, in stored order.
template <typename Entry> auto StoredTexts(Entry& e) {
    // The order here is the file format: moving a member makes existing files read into the wrong
    // fields. The decltype yields const strings for a const entry, so one template serves both
    // directions.
    return std::array<std::reference_wrapper<std::remove_reference_t<decltype((e.StudyInstanceUID))>>, 16>{
        e.StudyInstanceUID, e.SeriesInstanceUID, e.SOPInstanceUID, e.FilePath,    e.PatientID,  e.PatientName,
        e.StudyDate,        e.SeriesDate,        e.ContentDate,    e.StudyTime,   e.SeriesTime, e.ContentTime,
        e.StudyDescription, e.SeriesDescription, e.InstanceNumber, e.SeriesNumber};
}

} // namespace

uint32_t CUADICOMEntry::GetSerializedSize() const {
    uint32_t size = kFixedSize;
    for (const std::string& text : StoredTexts(*this)) {
        // The length fields are already in the fixed 77 bytes: a lone three-byte PatientID gives
        // 80.
        size += static_cast<uint32_t>(text.size());
    }
    return size;
}

uint32_t CUADICOMEntry::Serialize(std::span<uint8_t> buffer) const {
    CheckBuffer(buffer);
    size_t offset = 0;
    WriteHead(buffer.data(), offset, GetSerializedSize());
    for (const std::string& text : StoredTexts(*this)) {
        WriteString(buffer.data(), offset, text);
    }
    WriteUInt32(buffer.data(), offset, FileSizeBytes);
    return static_cast<uint32_t>(offset);
}

void CUADICOMEntry::Deserialize(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    Id = ReadUInt32(bytes, offset);
    for (std::string& text : StoredTexts(*this)) {
        text = ReadString(bytes, offset);
    }
    FileSizeBytes = ReadUInt32(bytes, offset);
    ExpectEnd(bytes, offset);
}

std::string CUADICOMEntry::Shown(const std::string& text) const {
    return DicomTextToUtf8(text, SpecificCharacterSet, DicomValueKind::Text);
}

std::string CUADICOMEntry::ShownName(const std::string& name) const {
    return DicomTextToUtf8(name, SpecificCharacterSet, DicomValueKind::PersonName);
}
