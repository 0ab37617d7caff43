// Base of every record of the tracking file: the record head (length, type, id), the exclusion
// flag and the virtual operations each record class provides to write and read itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

// Raised when the bytes of a record do not hold what its type needs (a length that runs past
// its parent, a text longer than what remains, bytes left over).
class CUARecordFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Record types as they are written in the record head.
enum : uint16_t {
    kUAEntryType = 0,
    kUAStudyEntryType = 1,
    kUASeriesEntryType = 2,
    kUADICOMEntryType = 3,
    kUAProcessType = 4,
    kUAManualStudyEntryType = 99,
};

class CUAEntry {
public:
    // Bytes of the record head: total length (u32), type (one byte), id (u32).
    static constexpr uint32_t kHeadSize = 9;

    CUAEntry() = default;
    virtual ~CUAEntry() = default;
    CUAEntry(const CUAEntry&) = delete;
    CUAEntry& operator=(const CUAEntry&) = delete;

    virtual uint32_t GetId() const { return Id; }
    virtual void SetId(uint32_t id) { Id = id; }
    virtual bool IsExcluded() const { return Excluded; }
    virtual void SetExcluded(bool excluded) { Excluded = excluded; }
    virtual uint16_t GetType() const { return Type; }

    // Writes the whole record (head and body) into `buffer`, which holds at least
    // GetSerializedSize() bytes, and returns the number of bytes written. A smaller buffer throws
    // std::length_error and writes nothing.
    virtual uint32_t Serialize(std::span<uint8_t> buffer) const;
    // Length of the whole record, children included.
    virtual uint32_t GetSerializedSize() const;
    // Reads the record from the bytes that follow its type byte (the id first, then the body).
    // The bytes must hold exactly one record of this type; anything else throws
    // CUARecordFormatError, and the record is then left in an unspecified but valid state.
    virtual void Deserialize(std::span<const uint8_t> bytes);

    // Text encoding of the record stream: u32 little-endian byte count, then the bytes.
    static void WriteString(uint8_t* buffer, size_t& offset, const std::string& text);
    static std::string ReadString(std::span<const uint8_t> bytes, size_t& offset);
    static void WriteUInt32(uint8_t* buffer, size_t& offset, uint32_t value);
    static uint32_t ReadUInt32(std::span<const uint8_t> bytes, size_t& offset);

protected:
    explicit CUAEntry(uint16_t type) : Type(type) {}
    // Writes the head with this record's type, id and the given total length.
    void WriteHead(uint8_t* buffer, size_t& offset, uint32_t totalLength) const;
    // Checks that a whole record fits and throws std::length_error otherwise.
    void CheckBuffer(std::span<uint8_t> buffer) const;
    // Throws CUARecordFormatError unless every byte of the record was read.
    static void ExpectEnd(std::span<const uint8_t> bytes, size_t offset);
    // The bytes of the nested record at `offset` that its Deserialize reads (after its length
    // and type byte); moves `offset` behind it. Throws CUARecordFormatError when its length is
    // below the head size or runs past `bytes`.
    static std::span<const uint8_t> NextChild(std::span<const uint8_t> bytes, size_t& offset);

    uint16_t Type = kUAEntryType;
    uint32_t Id = 0;
    bool Excluded = false;
};
