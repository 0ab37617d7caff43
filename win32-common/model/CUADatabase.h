// The tracking file: one upload order (studies, series, DICOM files, manual studies and a
// process record) kept in memory, written as a versioned record stream that is enciphered in
// chunks, and read back.
//
// Stored layout: the plain stream (one version byte, then the records back to back) is cut into
// chunks of at most 1024 plain bytes; each chunk is stored as its plain length P (u32 LE,
// 1..1024), its cipher length C (u32 LE, P rounded up to 8) and C enciphered bytes (the P plain
// bytes padded with zeros).
#pragma once

#include "model/CUAEntry.h"
#include "model/CUAProcess.h"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class CLog;

// Failure of a tracking-file load: a missing or unreadable file, or a damaged container or
// record stream. The text is the logged line; Win32Error() is the Win32 error number of a
// failed file operation, or 0 for a damaged file.
class CUADatabaseError : public std::runtime_error {
public:
    CUADatabaseError(const std::string& text, uint32_t win32Error)
        : std::runtime_error(text), m_win32Error(win32Error) {}
    uint32_t Win32Error() const { return m_win32Error; }

private:
    uint32_t m_win32Error;
};

class CUADatabase {
public:
    static constexpr uint32_t kChunkSize = 1024;
    // Largest tracking file a load accepts (a larger one is refused as damaged).
    static constexpr uint64_t kMaxStoredSize = 1ull << 30;

    CUADatabase();
    ~CUADatabase();
    CUADatabase(const CUADatabase&) = delete;
    CUADatabase& operator=(const CUADatabase&) = delete;

    // Reads the tracking file at `path` and appends its records to Entries; sets Path. A path
    // ending ".tracke" or ".datd" is a plain record stream (".datd" logs a warning) and is
    // deleted after a successful load. Throws CUADatabaseError when the file is missing,
    // unreadable or damaged; Entries is then unchanged.
    void Load(const std::string& path);
    // Writes every record that is not excluded to Path, enciphered. The new file is written
    // beside the target, flushed to disk and renamed over it, so the previous file survives any
    // failure and no plain copy ever reaches the disk. Returns false (and logs why) on failure.
    bool Save();

    // Appends every process record (type 4) to `processes`, in file order; they stay owned by
    // the database.
    void GetProcessEntries(std::vector<CUAProcess*>& processes) const;
    // The entry at `index`, or null when the index is not below Entries.size().
    CUAEntry* GetEntry(uint32_t index) const;
    // The database's logger (category "UADatabase"), created on first use.
    CLog* GetLogger();
    // Deletes every record, from the last to the first.
    void DeleteEntries();

    // The plain record stream of Entries: the version byte, then every record that is not
    // excluded. Throws std::runtime_error when a record writes a different size than it
    // announced.
    std::vector<uint8_t> SerializeRecords() const;
    // Parses the records of a plain stream (without its version byte). Records of unknown
    // types are skipped. Throws CUARecordFormatError when a length does not fit.
    static std::vector<std::unique_ptr<CUAEntry>> ParseRecords(std::span<const uint8_t> records);
    // The stored container of a plain stream, and back. DecipherChunks throws
    // CUARecordFormatError for a damaged container.
    static std::vector<uint8_t> EncipherChunks(std::span<const uint8_t> plain);
    static std::vector<uint8_t> DecipherChunks(std::span<const uint8_t> stored);

    std::string Path;
    uint32_t FileSize = 0; // bytes of the plain stream last parsed by Load
    std::vector<std::unique_ptr<CUAEntry>> Entries;
    int Version = 1;

private:
    // Parses a whole plain stream (version byte first) and appends its records.
    void AppendStream(std::span<const uint8_t> plain);

    std::unique_ptr<CLog> Logger;
};
