/*
 * Turns a tracking file into record objects and back. Load reads the stored bytes, deciphers them
 * unless the path's ending marks them as plain, checks the version byte and parses the records;
 * Save runs serialising and enciphering in the opposite order and replaces the file by a rename.
 * The two share Path, which a successful Load sets and Save needs. Damage found in chunks or
 * records travels up as CUARecordFormatError to Load, which logs it and throws CUADatabaseError,
 * while Save reports failure by its return value.
 */
#include "model/CUADatabase.h"

#include "DovrelBase/cpp/Blowfish.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "model/CUADICOMEntry.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUASeriesEntry.h"
#include "model/CUAStudyEntry.h"
#include "model/TrackingFileKey.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/Win32Error.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Two u32 lengths, plain then enciphered, stand unenciphered before the data of a chunk.
constexpr uint32_t kChunkHeadSize = 8;

uint32_t RoundUpToBlock(uint32_t length) {
    // 13 becomes 20 & ~7 = 16, and 16 stays 16. A length within 7 of the u32 limit would wrap, so
    // callers pass at most kChunkSize.
    return (length + 7u) & ~7u;
}

void PutUInt32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint32_t GetUInt32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
           (uint32_t{bytes[3]} << 24);
}

// Overwrites a buffer that held patient data in clear before it is released.
void Wipe(std::vector<uint8_t>& bytes) {
    // The zeroing has to come before clear(), which only sets the size to 0 and leaves the bytes
    // in memory. explicit_bzero is used because a plain memset of a buffer about to be released
    // may be optimised away.
    if (!bytes.empty()) {
        explicit_bzero(bytes.data(), bytes.size());
    }
    bytes.clear();
}

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

std::unique_ptr<CUAEntry> MakeRecord(uint8_t type) {
    switch (type) {
    case kUAEntryType:
        return std::make_unique<CUAEntry>();
    case kUAStudyEntryType:
        return std::make_unique<CUAStudyEntry>();
    case kUASeriesEntryType:
        return std::make_unique<CUASeriesEntry>();
    case kUADICOMEntryType:
        return std::make_unique<CUADICOMEntry>();
    case kUAProcessType:
        return std::make_unique<CUAProcess>();
    case kUAManualStudyEntryType:
        return std::make_unique<CUAManualStudyEntry>();
    default:
        // Null tells ParseRecords to step over the record, not that the file is damaged.
        return nullptr;
    }
}

// Reads a whole regular file of at most `limit` bytes. Returns 0 or a Win32 error number.
uint32_t ReadWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>& bytes, bool& tooLarge) {
    // An oversized file is reported through this flag with a return value of 0, so the caller has
    // to look at both.
    tooLarge = false;
    // Non-blocking open, so that a FIFO in place of the file cannot stall the load.
    platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.Get();
    if (fd < 0) {
        return platform::Win32ErrorFromErrno(errno);
    }
    uint32_t error = 0;
    struct stat info {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile. A directory needs its own test since opening
    // one read-only succeeds.
    if (::fstat(fd, &info) != 0) {
        error = platform::Win32ErrorFromErrno(errno);
    } else if (S_ISDIR(info.st_mode)) {
        error = platform::kErrorAccessDenied;
    } else if (!S_ISREG(info.st_mode)) {
        error = platform::kErrorInvalidFunction;
    } else if (static_cast<uint64_t>(info.st_size) > limit) {
        tooLarge = true;
    } else {
        bytes.resize(static_cast<size_t>(info.st_size));
        const int64_t got = platform::ReadUpTo(fd, bytes.data(), bytes.size());
        if (got < 0) {
            error = platform::Win32ErrorFromErrno(errno);
        } else {
            bytes.resize(static_cast<size_t>(got)); // shorter when the file shrank while it was read
        }
    }
    return error;
}

} // namespace

CUADatabase::CUADatabase() = default;

CUADatabase::~CUADatabase() {
    DeleteEntries();
}

void CUADatabase::DeleteEntries() {
    // Popping one by one fixes the order of destruction from last to first, which clear() does not
    // promise.
    while (!Entries.empty()) {
        Entries.pop_back();
    }
}

CLog* CUADatabase::GetLogger() {
    if (!Logger) {
        // The leading :: is needed: inside the class the plain name would find this method instead
        // of the global function.
        Logger.reset(::GetLogger("UADatabase"));
    }
    return Logger.get();
}

CUAEntry* CUADatabase::GetEntry(uint32_t index) const {
    return index < Entries.size() ? Entries[index].get() : nullptr;
}

void CUADatabase::GetProcessEntries(std::vector<CUAProcess*>& processes) const {
    for (const auto& entry : Entries) {
        // Entries is public and may hold null pointers, hence the first test. The cast is
        // unchecked and relies on type 4 being carried by CUAProcess objects alone. The pointers
        // handed out last only as long as their entries stay in Entries.
        if (entry && entry->GetType() == kUAProcessType) {
            processes.push_back(static_cast<CUAProcess*>(entry.get()));
        }
    }
}

std::vector<uint8_t> CUADatabase::EncipherChunks(std::span<const uint8_t> plain) {
    CBlowfishCipher cipher;
    cipher.Initialize(tracking_file::InitialValue(), tracking_file::Key());
    std::vector<uint8_t> stored;
    // An upper bound of the result: 8 head bytes and at most 7 of padding per chunk. 2500 plain
    // bytes reserve 2548 and use 2528 (1032 + 1032 + 464). As the buffer then never reallocates,
    // no freed block keeps the plain bytes that are copied in before they are enciphered.
    stored.reserve(plain.size() + (plain.size() / kChunkSize + 1) * (kChunkHeadSize + 8));
    for (size_t offset = 0; offset < plain.size(); offset += kChunkSize) {
        const uint32_t plainLength =
            static_cast<uint32_t>(std::min<size_t>(kChunkSize, plain.size() - offset));
        const uint32_t cipherLength = RoundUpToBlock(plainLength);
        PutUInt32(stored, plainLength);
        PutUInt32(stored, cipherLength);
        const size_t start = stored.size();
        stored.insert(stored.end(), plain.begin() + offset, plain.begin() + offset + plainLength);
        // Fills the last block with zeros, which DecipherChunks checks: a 452-byte chunk gets 4
        // and is stored as 456 bytes.
        stored.resize(start + cipherLength, 0);
        // Enciphers in place, overwriting the plain bytes just copied into the result.
        cipher.EncryptECB(cipherLength, stored.data() + start);
    }
    return stored;
}

std::vector<uint8_t> CUADatabase::DecipherChunks(std::span<const uint8_t> stored) {
    CBlowfishCipher cipher;
    cipher.Initialize(tracking_file::InitialValue(), tracking_file::Key());
    std::vector<uint8_t> plain;
    // The plain stream is shorter than the stored one, so this reserve rules out reallocation and
    // the Wipe below reaches the only copy in this vector.
    plain.reserve(stored.size());
    uint8_t block[kChunkSize];
    size_t offset = 0;
    try {
        while (offset < stored.size()) {
            if (stored.size() - offset < kChunkHeadSize) {
                throw CUARecordFormatError(StringFormat("chunk header at offset %zu is cut short", offset));
            }
            const uint32_t plainLength = GetUInt32(stored.data() + offset);
            const uint32_t cipherLength = GetUInt32(stored.data() + offset + 4);
            // The limit on plainLength is tested before it is rounded, so the rounding cannot
            // wrap. Together the tests keep cipherLength at 1024 or less, which is what lets the
            // chunk fit into `block`.
            if (plainLength == 0 || plainLength > kChunkSize || cipherLength != RoundUpToBlock(plainLength)) {
                throw CUARecordFormatError(
                    StringFormat("chunk at offset %zu has lengths %u/%u", offset, plainLength, cipherLength));
            }
            offset += kChunkHeadSize;
            if (stored.size() - offset < cipherLength) {
                throw CUARecordFormatError(
                    StringFormat("chunk at offset %zu is cut short", offset - kChunkHeadSize));
            }
            cipher.DecryptECBTo(cipherLength, stored.data() + offset, block);
            // Non-zero padding reveals damaged data or another key. Only chunks whose plain length
            // is not a multiple of 8 have padding to check: 452 bytes leave 4, 1024 leave none.
            for (uint32_t i = plainLength; i < cipherLength; ++i) {
                if (block[i] != 0) {
                    throw CUARecordFormatError(StringFormat(
                        "chunk at offset %zu does not decipher to its padding", offset - kChunkHeadSize));
                }
            }
            plain.insert(plain.end(), block, block + plainLength);
            offset += cipherLength;
        }
    } catch (...) {
        // Catches everything, a failed allocation included, so that the deciphered bytes are
        // erased before the exception goes on to the caller.
        explicit_bzero(block, sizeof block);
        Wipe(plain);
        throw;
    }
    explicit_bzero(block, sizeof block);
    return plain;
}

std::vector<std::unique_ptr<CUAEntry>> CUADatabase::ParseRecords(std::span<const uint8_t> records) {
    std::vector<std::unique_ptr<CUAEntry>> entries;
    size_t offset = 0;
    while (offset < records.size()) {
        const size_t remaining = records.size() - offset;
        if (remaining < CUAEntry::kHeadSize) {
            // Offsets in the messages count the version byte that was cut off before this call:
            // the first record is reported at offset 1.
            throw CUARecordFormatError(StringFormat("%zu stray bytes at offset %zu", remaining, offset + 1));
        }
        const uint32_t length = GetUInt32(records.data() + offset);
        // The lower bound keeps `length - 5` below from wrapping and guarantees progress, since a
        // length of 0 would loop forever. The upper bound keeps the record inside the stream.
        if (length < CUAEntry::kHeadSize || length > remaining) {
            throw CUARecordFormatError(StringFormat("record at offset %zu has length %u of %zu bytes left",
                                                    offset + 1, length, remaining));
        }
        const uint8_t type = records[offset + 4];
        if (auto entry = MakeRecord(type)) {
            try {
                // Skips the length and type byte already read here; a record of the minimum 9
                // bytes passes on 4, its id.
                entry->Deserialize(records.subspan(offset + 5, length - 5));
            } catch (const CUARecordFormatError& e) {
                // Thrown anew to add the type and position, which the record's own reader does not
                // know.
                throw CUARecordFormatError(
                    StringFormat("record of type %u at offset %zu: %s", type, offset + 1, e.what()));
            }
            entries.push_back(std::move(entry));
        }
        // Outside the `if`, so a record of unknown type is passed over by its length. It leaves no
        // entry behind, and a later Save therefore writes the file without it.
        offset += length;
    }
    return entries;
}

std::vector<uint8_t> CUADatabase::SerializeRecords() const {
    std::vector<uint8_t> plain;
    plain.push_back(static_cast<uint8_t>(Version));
    for (const auto& entry : Entries) {
        // Excluded entries are left out of the stream only; they stay in Entries and are written
        // again once the flag is cleared.
        if (!entry || entry->IsExcluded()) {
            continue;
        }
        const uint32_t size = entry->GetSerializedSize();
        const size_t start = plain.size();
        plain.resize(start + size);
        const uint32_t written = entry->Serialize(std::span<uint8_t>(plain).subspan(start, size));
        // A record that wrote less or more than it announced would carry a wrong length in its
        // head and shift all records after it, so the save is given up instead.
        if (written != size) {
            Wipe(plain);
            throw std::runtime_error(
                StringFormat("record of type %u wrote %u of %u bytes", entry->GetType(), written, size));
        }
    }
    return plain;
}

void CUADatabase::AppendStream(std::span<const uint8_t> plain) {
    if (plain.empty()) {
        throw CUARecordFormatError("no version byte");
    }
    // An unknown version is no error: the method returns normally with Entries unchanged, and Load
    // completes as for a file without records.
    if (plain[0] != 1) {
        LogTo(GetLogger(), kLogWarn,
              StringFormat("CUADatabase::Load - version <%u> unknown: the file holds no records", plain[0]));
        FileSize = static_cast<uint32_t>(plain.size());
        return;
    }
    // Parsed into a separate vector first, so that damage in a late record throws before Entries
    // has been touched. A stream of just the version byte is valid and adds nothing.
    auto parsed = ParseRecords(plain.subspan(1));
    for (auto& entry : parsed) {
        Entries.push_back(std::move(entry));
    }
    FileSize = static_cast<uint32_t>(plain.size());
}

void CUADatabase::Load(const std::string& path) {
    static const char* const where = "CUADatabase::Load";
    CLog* log = GetLogger();

    // Does not return: the code after a call to it may rely on the check having passed.
    const auto fail = [&](const std::string& text, uint32_t win32Error) {
        LogTo(log, kLogInfo, text);
        LogTo(log, kLogError, StringFormat("%s - exception <%s>", where, text.c_str()));
        throw CUADatabaseError(text, win32Error);
    };

    // The path's ending alone decides how the bytes are read; the content is not probed.
    bool plainInput = false;
    if (EndsWith(path, ".tracke")) {
        plainInput = true;
    } else if (EndsWith(path, ".datd")) {
        plainInput = true;
        LogTo(log, kLogInfo,
              StringFormat("%s - WARNING - processing unencrypted file when policy specifys encryption",
                           where));
    }

    std::vector<uint8_t> stored;
    bool tooLarge = false;
    const uint32_t readError = ReadWholeFile(path, kMaxStoredSize, stored, tooLarge);
    if (readError != 0) {
        fail(StringFormat("%s - Unable to read database file <%s> error <%s>", where, path.c_str(),
                          SysUtil::GetErrorText(readError).c_str()),
             readError);
    }
    if (tooLarge) {
        fail(StringFormat("%s - database file <%s> is damaged: larger than %llu bytes", where, path.c_str(),
                          static_cast<unsigned long long>(kMaxStoredSize)),
             0);
    }
    if (stored.empty()) {
        fail(StringFormat("%s - database file <%s> is damaged: it is empty", where, path.c_str()), 0);
    }

    std::vector<uint8_t> plain;
    try {
        if (plainInput) {
            // Swapping instead of copying leaves one buffer in clear, the one wiped below.
            plain.swap(stored);
        } else {
            plain = DecipherChunks(stored);
            // The enciphered bytes are not needed to parse: not held beside the records.
            std::vector<uint8_t>().swap(stored);
        }
        AppendStream(plain);
    } catch (const CUARecordFormatError& e) {
        Wipe(plain);
        fail(StringFormat("%s - database file <%s> is damaged: %s", where, path.c_str(), e.what()), 0);
    }
    Wipe(plain);
    // Set only after parsing succeeded, so a failed load leaves the target of the next Save as it
    // was.
    Path = path;
    // Reached only when nothing above threw, so a damaged plain file stays on disk.
    if (plainInput) {
        SysUtil::DeleteFile(log, where, "cleanup", path, false);
    }
}

bool CUADatabase::Save() {
    static const char* const where = "CUADatabase::Save";
    CLog* log = GetLogger();
    if (Path.empty()) {
        LogTo(log, kLogError, StringFormat("%s - no path to save to", where));
        return false;
    }

    std::vector<uint8_t> stored;
    try {
        std::vector<uint8_t> plain = SerializeRecords();
        stored = EncipherChunks(plain);
        // From here on only the enciphered bytes are needed.
        Wipe(plain);
    } catch (const std::exception& e) {
        LogTo(log, kLogError,
              StringFormat("%s - Unable to save database <%s>: %s", where, Path.c_str(), e.what()));
        return false;
    }

    // Write beside the target, flush, then rename over it: the previous file stays whole until
    // the new one is complete on disk.
    std::string temporary = Path + ".XXXXXX";
    // Replaces the X's inside `temporary`, so the string afterwards names the real file for the
    // rename and the unlink. The file must be in the target's folder because a rename does not
    // work across file systems. mkostemp creates it readable and writable by the owner only, and
    // the saved file keeps that mode.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const uint32_t error = platform::Win32ErrorFromErrno(errno);
        LogTo(log, kLogError,
              StringFormat("%s - Unable to write database file <%s> error <%s>", where, temporary.c_str(),
                           SysUtil::GetErrorText(error).c_str()));
        return false;
    }
    // The fsync has to precede the rename; otherwise a crash could leave the new name pointing at
    // data not yet on disk.
    bool ok = platform::WriteAll(fd, stored.data(), stored.size()) && ::fsync(fd) == 0;
    // Kept before close() can overwrite errno. The later steps replace it only while `ok` still
    // holds, so the first failure is the one logged.
    int savedErrno = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(temporary.c_str(), Path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        const uint32_t error = platform::Win32ErrorFromErrno(savedErrno);
        ::unlink(temporary.c_str());
        LogTo(log, kLogError,
              StringFormat("%s - Unable to write database file <%s> error <%s>", where, Path.c_str(),
                           SysUtil::GetErrorText(error).c_str()));
        return false;
    }
    // Make the rename itself durable.
    const std::string folder = std::filesystem::path(Path).parent_path().string();
    // A bare file name has an empty parent path and means the current folder. Failing to open or
    // flush the folder does not fail the save, as the new file is already in place.
    const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}
