/*
 * Writes a series with its DICOM files nested inside it, reads it back, and takes in new files one
 * at a time. The size is computed recursively first because the head is written before the
 * children. AddDICOMEntry is where duplicates are kept out; the list itself does not prevent them.
 */
#include "model/CUASeriesEntry.h"

#include <stdexcept>

uint32_t CUASeriesEntry::GetSerializedSize() const {
    // Head (9), UID length (4), send flag (4), file count (4).
    uint32_t size = kHeadSize + 12 + static_cast<uint32_t>(SeriesInstanceUID.size());
    for (const auto& entry : DICOMEntries) {
        size += entry->GetSerializedSize();
    }
    return size;
}

uint32_t CUASeriesEntry::Serialize(std::span<uint8_t> buffer) const {
    CheckBuffer(buffer);
    size_t offset = 0;
    WriteHead(buffer.data(), offset, GetSerializedSize());
    WriteString(buffer.data(), offset, SeriesInstanceUID);
    WriteUInt32(buffer.data(), offset, Send ? 0 : 1);
    WriteUInt32(buffer.data(), offset, static_cast<uint32_t>(DICOMEntries.size()));
    for (const auto& entry : DICOMEntries) {
        // Each child writes at the start of what is left of the buffer and returns its length,
        // which places the next one.
        offset += entry->Serialize(buffer.subspan(offset));
    }
    return static_cast<uint32_t>(offset);
}

void CUASeriesEntry::Deserialize(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    Id = ReadUInt32(bytes, offset);
    SeriesInstanceUID = ReadString(bytes, offset);
    Send = ReadUInt32(bytes, offset) == 0;
    const uint32_t count = ReadUInt32(bytes, offset);
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = std::make_unique<CUADICOMEntry>();
        entry->Deserialize(NextChild(bytes, offset));
        // Appended without the duplicate check of AddDICOMEntry, so a stored list comes back as it
        // was.
        DICOMEntries.push_back(std::move(entry));
    }
    ExpectEnd(bytes, offset);
}

bool CUASeriesEntry::AddDICOMEntry(std::unique_ptr<CUADICOMEntry>& entry) {
    if (!entry) {
        return false;
    }
    // Checked before the move, so that a refused entry is still whole in the caller's hands.
    if (m_images.Find(DICOMEntries, entry->SOPInstanceUID) != nullptr) {
        return false;
    }
    DICOMEntries.push_back(std::move(entry));
    return true;
}

CUADICOMEntry* CUASeriesEntry::GetDICOMEntry(size_t index) const {
    if (index >= DICOMEntries.size()) {
        throw std::out_of_range("invalid vector<T> subscript");
    }
    return DICOMEntries[index].get();
}

uint32_t CUASeriesEntry::GetTotalSizeKB() const {
    uint32_t total = 0;
    for (const auto& entry : DICOMEntries) {
        // Truncating per file can fall below the truncated sum: two files of 1536 bytes give 1 + 1
        // = 2, not 3.
        total += entry->FileSizeBytes / 1024;
    }
    return total;
}
