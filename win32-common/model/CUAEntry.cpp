/*
 * Holds the byte encoding shared by the record classes and the plain record that is nothing but a
 * head. The write helpers do not check for room, so a Serialize calls CheckBuffer before the first
 * of them. The read helpers check the remaining bytes before they touch them and move `offset` on,
 * and ExpectEnd finally requires that nothing is left.
 */
#include "model/CUAEntry.h"

#include <cstring>

void CUAEntry::WriteUInt32(uint8_t* buffer, size_t& offset, uint32_t value) {
    // Shifts make the lowest byte come first on any machine: 0x01020304 is written as 04 03 02 01.
    buffer[offset] = static_cast<uint8_t>(value);
    buffer[offset + 1] = static_cast<uint8_t>(value >> 8);
    buffer[offset + 2] = static_cast<uint8_t>(value >> 16);
    buffer[offset + 3] = static_cast<uint8_t>(value >> 24);
    offset += 4;
}

uint32_t CUAEntry::ReadUInt32(std::span<const uint8_t> bytes, size_t& offset) {
    // Compares what remains instead of computing `offset + 4`, which could wrap.
    if (offset > bytes.size() || bytes.size() - offset < 4) {
        throw CUARecordFormatError("record ends inside a number");
    }
    const uint8_t* p = bytes.data() + offset;
    offset += 4;
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void CUAEntry::WriteString(uint8_t* buffer, size_t& offset, const std::string& text) {
    WriteUInt32(buffer, offset, static_cast<uint32_t>(text.size()));
    if (!text.empty()) {
        std::memcpy(buffer + offset, text.data(), text.size());
    }
    offset += text.size();
}

std::string CUAEntry::ReadString(std::span<const uint8_t> bytes, size_t& offset) {
    const uint32_t length = ReadUInt32(bytes, offset);
    // ReadUInt32 has left `offset` within the bytes, so the subtraction cannot wrap. The check
    // precedes the allocation, so a damaged length cannot ask for a huge string.
    if (bytes.size() - offset < length) {
        throw CUARecordFormatError("text runs past the end of its record");
    }
    std::string text(reinterpret_cast<const char*>(bytes.data() + offset), length);
    offset += length;
    return text;
}

void CUAEntry::WriteHead(uint8_t* buffer, size_t& offset, uint32_t totalLength) const {
    WriteUInt32(buffer, offset, totalLength);
    // The type takes one byte in the file, so a new type number has to stay below 256.
    buffer[offset++] = static_cast<uint8_t>(Type & 0xff);
    WriteUInt32(buffer, offset, Id);
}

void CUAEntry::CheckBuffer(std::span<uint8_t> buffer) const {
    // The call is virtual, so a derived record is measured with its whole body.
    if (buffer.size() < GetSerializedSize()) {
        throw std::length_error("record buffer too small");
    }
}

uint32_t CUAEntry::GetSerializedSize() const {
    return kHeadSize;
}

uint32_t CUAEntry::Serialize(std::span<uint8_t> buffer) const {
    CheckBuffer(buffer);
    size_t offset = 0;
    WriteHead(buffer.data(), offset, kHeadSize);
    return static_cast<uint32_t>(offset);
}

void CUAEntry::Deserialize(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    Id = ReadUInt32(bytes, offset);
    ExpectEnd(bytes, offset);
}

void CUAEntry::ExpectEnd(std::span<const uint8_t> bytes, size_t offset) {
    if (offset != bytes.size()) {
        throw CUARecordFormatError("record holds more bytes than its fields");
    }
}

std::span<const uint8_t> CUAEntry::NextChild(std::span<const uint8_t> bytes, size_t& offset) {
    // Reads through a copy because the length counts from the start of the child, its own four
    // bytes included. A child of length 9 yields 4 bytes, its id, and moves `offset` by 9.
    size_t lengthOffset = offset;
    const uint32_t length = ReadUInt32(bytes, lengthOffset);
    if (length < kHeadSize || length > bytes.size() - offset) {
        throw CUARecordFormatError("nested record length does not fit its parent");
    }
    // The child's Deserialize takes the bytes after its length and type byte.
    const auto child = bytes.subspan(offset + 5, length - 5);
    offset += length;
    return child;
}
