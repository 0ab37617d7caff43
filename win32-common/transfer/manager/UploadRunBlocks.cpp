// The upload's block writer: files packed as items into block files, large files cut into part
// files, and every finished block or part recorded in the block tracker and queued for sending.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/Win32Error.h"
#include "transfer/blocks/DicomTagModifications.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CCompressionJob.h"
#include "transfer/manager/CTransferJob.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/UploadPackingFaults.h"
#include "transfer/manager/UploadRun.h"
#include "transfer/manager/UploadScratchNames.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace {

constexpr int64_t kProgressStep = 2048000;
// The copy buffer size the manager keeps for part files and the sending of blocks.
constexpr int kBlockCopyBuffer = 16384;
// Pieces in which an item is read into its block.
constexpr int64_t kPackingPiece = 1 << 20;
// The meta length field has four digits.
constexpr size_t kMaxMetaLength = 9999;
constexpr const char* kPartMD5Placeholder = "MD5MD5MD5MD5MD5MD5MD5MD5MD5MD5MD";

std::mutex g_faultLock;
PackingReadFault g_readFault;

uint32_t TickCount() {
    return static_cast<uint32_t>(platform::GetClock().MonotonicMs());
}

FileHandle::Handle OpenForReading(const std::string& path, const std::string& where) {
    return FileHandle::CreateFile(nullptr, false, path, FileHandle::kGenericRead, FileHandle::kShareRead,
                                  nullptr, FileHandle::kOpenExisting, FileHandle::kAttributeNormal,
                                  FileHandle::kInvalidHandle, where);
}

FileHandle::Handle CreateForWriting(const std::string& path, const std::string& where) {
    return FileHandle::CreateFile(nullptr, false, path, FileHandle::kGenericWrite, FileHandle::kShareWrite,
                                  nullptr, FileHandle::kCreateAlways, FileHandle::kAttributeNormal,
                                  FileHandle::kInvalidHandle, where);
}

// Removes a scratch copy left by an earlier attempt; 0 or the error of looking for it.
uint32_t RemoveStaleScratch(CLog* log, const std::string& where, const std::string& path) {
    FileHandle::Handle probe = OpenForReading(path, where);
    if (probe != FileHandle::kInvalidHandle) {
        FileHandle::CloseHandle(probe, nullptr, where, false, path);
        SysUtil::DeleteFile(log, where, "stale scratch copy", path, false);
        platform::SetLastError(0);
        return 0;
    }
    return platform::GetLastError();
}

// Copies `source` to `target` (replacing it); 0 or the Win32 error.
uint32_t CopyWholeFile(const std::string& source, const std::string& target) {
    std::error_code error;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
    if (!error)
        return 0;
    const uint32_t code = platform::Win32ErrorFromErrno(error.value());
    return code ? code : platform::kErrorReadFault;
}

// Reads up to `count` bytes; the count read, or the Win32 error thrown.
uint32_t ReadPiece(FileHandle::Handle handle, const std::string& path, int64_t offset, char* buffer,
                   uint32_t count) {
    if (PackingReadShouldFail(path, offset, count)) {
        platform::SetLastError(platform::kErrorReadFault);
        throw ErrorCodeException(platform::kErrorReadFault);
    }
    uint32_t read = 0;
    platform::SetLastError(0);
    if (!FileHandle::ReadFile(handle, buffer, count, &read)) {
        uint32_t code = platform::GetLastError();
        throw ErrorCodeException(code ? code : platform::kErrorReadFault);
    }
    if (read == 0 && count > 0) {
        // The copy ended before the size measured for it.
        platform::SetLastError(platform::kErrorHandleEof);
        throw ErrorCodeException(platform::kErrorHandleEof);
    }
    return read;
}

// Writes all `count` bytes; throws the Win32 error.
void WriteOrThrow(FileHandle::Handle handle, const char* data, size_t count) {
    if (!platform::WriteAll(handle, data, count)) {
        const uint32_t code = platform::SetLastErrorFromErrno(errno);
        throw ErrorCodeException(code ? code : platform::kErrorWriteFault);
    }
}

// Writes all `count` bytes at `offset` (the file position stays); throws the Win32 error.
void WriteAtOrThrow(FileHandle::Handle handle, const char* data, size_t count, int64_t offset) {
    while (count > 0) {
        const ssize_t written = ::pwrite(handle, data, count, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const uint32_t code = written < 0 ? platform::Win32ErrorFromErrno(errno) : 0;
            throw ErrorCodeException(code ? code : platform::kErrorWriteFault);
        }
        data += written;
        count -= static_cast<size_t>(written);
        offset += written;
    }
}

// Cuts the file back to `length` bytes and continues writing from there.
void CutBack(FileHandle::Handle handle, int64_t length) {
    if (handle == FileHandle::kInvalidHandle)
        return;
    if (::ftruncate(handle, length) == 0)
        ::lseek(handle, length, SEEK_SET);
}

// Tells the dialogs (those there are) that the current file failed.
void SendFileError(const CZantroConnectMgr& manager, int currentFile, const char* where) {
    if (manager.StatusWindow)
        LoggedSendMessage(manager.CLog, where, manager.StatusWindow, MSG_FILE_ERROR, 0,
                          static_cast<LPARAM>(currentFile));
    if (manager.StatusWindow2)
        LoggedSendMessage(manager.CLog, where, manager.StatusWindow2, MSGB_FILE_ERROR,
                          static_cast<WPARAM>(manager.JobIndex), static_cast<LPARAM>(currentFile));
}

} // namespace

void SetPackingReadFaultForTests(PackingReadFault fault) {
    std::lock_guard guard(g_faultLock);
    g_readFault = std::move(fault);
}

bool PackingReadShouldFail(const std::string& path, int64_t offset, int64_t length) {
    std::lock_guard guard(g_faultLock);
    return g_readFault && g_readFault(path, offset, length);
}

// The packing's progress is told without waiting for the windows: the packing goes on meanwhile.
void UploadRun::AddPackingProgress(int64_t written) {
    SizeTracker += written;
    if (SizeTracker > kProgressStep) {
        TotalSizeTracker += SizeTracker / 1024;
        if (m_manager.StatusWindow)
            LoggedSendNotifyMessage(m_manager.CLog, "CZantroConnectMgr::AddPackingProgress",
                                    m_manager.StatusWindow, MSG_TRANSFER_PREP, 0,
                                    static_cast<LPARAM>(TotalSizeTracker));
        TellPackedKilobytes("CZantroConnectMgr::AddPackingProgress");
        SizeTracker = 0;
    }
}

void UploadRun::FinishPackingProgress() {
    TotalSizeTracker += SizeTracker / 1024;
    TellPackedKilobytes("CZantroConnectMgr::FinishPackingProgress");
    SizeTracker = 0;
}

// The kilobytes packed so far, told to the second status window.
void UploadRun::TellPackedKilobytes(const char* where) {
    if (m_manager.StatusWindow2)
        LoggedSendNotifyMessage(m_manager.CLog, where, m_manager.StatusWindow2, MSGB_TRANSFER_PREP,
                                static_cast<WPARAM>(m_manager.JobIndex),
                                static_cast<LPARAM>(TotalSizeTracker));
}

void UploadRun::FailItem(const std::string& path, const std::string& reason) {
    static const char* const where = "CZantroConnectMgr::FailItem";
    const std::string text =
        StringFormat("File <%s> could not be added to the upload: %s", path.c_str(), reason.c_str());
    LogTo(m_manager.CLog, kLogError, StringFormat("%s - %s", where, text.c_str()));
    SendFileError(m_manager, CurrentFile, where);
    m_manager.NotifyServerOfTransferError(text);
    // The transfer can no longer be completed with every file: packing stops here.
    m_packingFailed = true;
}

void UploadRun::DiscardOpenBlock() {
    static const char* const where = "CZantroConnectMgr::TransferFiles";
    if (BlockFileHandle == FileHandle::kInvalidHandle)
        return;
    BlockFileHandle = FileHandle::CloseHandle(BlockFileHandle, m_manager.CLog, where, false, BlockFileName);
    SysUtil::DeleteFile(m_manager.CLog, where, "packing stopped", BlockFileName, false);
}

void UploadRun::CloseOpenBlock(bool deleteWhenEmpty) {
    static const char* const where = "CZantroConnectMgr::AddToBlockFile";
    if (BlockFileHandle == FileHandle::kInvalidHandle)
        return;
    const int64_t size = m_blockBytes;
    BlockFileHandle = FileHandle::CloseHandle(BlockFileHandle, m_manager.CLog, where, false, BlockFileName);
    if (size == 0 && deleteWhenEmpty) {
        SysUtil::DeleteFile(m_manager.CLog, where, "FileSize is 0", BlockFileName, false);
        return;
    }
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - Block File: <%d> Finished, queued (took <%d> ms to create)", where, BlockIdx,
                       static_cast<int>(TickCount() - BlockStartTm)));
    std::shared_future<std::string> writtenMD5;
    if (m_blockDigest)
        writtenMD5 = m_blockDigest->End(size);
    QueueWrittenFileForSend(BlockFileName, BlockIdx, 0, 0, 1, false, std::move(writtenMD5));
}

void UploadRun::AddToBlockFile(const std::string& path, int64_t size, const std::string& meta, int index,
                               int count) {
    (void)count;
    if (meta.size() > kMaxMetaLength) {
        FailItem(path, StringFormat("meta text of <%d> bytes is longer than %d bytes",
                                    static_cast<int>(meta.size()), static_cast<int>(kMaxMetaLength)));
        return;
    }
    // 1-3: the block's budget, and the block the item goes into.
    const int64_t budgetBefore = BreakTracker;
    bool opened = false;
    if (!ChargeBlockBudget(size, opened))
        return;
    // A refused item leaves the budget as it found it (the item that opened a block is not charged).
    auto undoCharge = [&] {
        if (!opened)
            BreakTracker = budgetBefore;
    };
    // 4-7: the file the item's bytes come from.
    PackingSource source;
    // A DICOM file carries no meta text; a manual study's file does.
    if (!OpenPackingSource(path, index, meta.empty(), source)) {
        undoCharge();
        return;
    }
    // 8-10: the item, streamed once from its source into the block.
    try {
        if (!WriteBlockItem(path, meta, source)) {
            undoCharge();
            ClosePackingSource(source);
            return;
        }
    } catch (const ErrorCodeException&) {
        undoCharge();
        ClosePackingSource(source);
        throw;
    }
    // 11: progress, clean-up; the complete item may now be read for the block's digest.
    if (m_blockDigest)
        m_blockDigest->Extend(m_blockBytes);
    m_openBlockStudies.push_back({m_blockBytes, m_packingStudy});
    FinishPackingProgress();
    LogTo(m_manager.CLog, kLogDebug,
          StringFormat("%s - <%s> => Cleanup", "CZantroConnectMgr::AddToBlockFile", path.c_str()));
    ClosePackingSource(source);
    m_manager.CheckForCancelEvent();
}

bool UploadRun::ChargeBlockBudget(int64_t size, bool& opened) {
    static const char* const where = "CZantroConnectMgr::AddToBlockFile";
    // A block that is used up is closed and queued under its own number, and a new one opened
    // (the item that opens a block is not charged against it).
    BreakTracker -= size;
    if (BlockFileHandle != FileHandle::kInvalidHandle && BreakTracker < 0)
        CloseOpenBlock(true);
    opened = false;
    if (BlockFileHandle != FileHandle::kInvalidHandle)
        return true;
    BreakTracker = m_manager.BlockSize;
    BlockIdx = m_nextBlockNumber++;
    BlockFileName =
        UploadScratchNames::BlockFile(m_manager.ScratchDir, m_manager.TrackingId, std::to_string(BlockIdx));
    BlockStartTm = TickCount();
    m_blockBytes = 0;
    m_openBlockStudies.clear();
    BlockFileHandle = CreateForWriting(BlockFileName, where);
    if (m_blockDigest)
        m_blockDigest->Begin(BlockFileName);
    if (BlockFileHandle == FileHandle::kInvalidHandle) {
        const uint32_t code = platform::GetLastError();
        const std::string text =
            StringFormat("%s - ERROR: Failed to write block file <%s> with error %s", where,
                         BlockFileName.c_str(), SysUtil::GetErrorText(code).c_str());
        LogTo(m_manager.CLog, kLogError, text);
        m_manager.LogErrorCode(code);
        --m_nextBlockNumber;
        m_manager.NotifyServerOfTransferError(text);
        if (code == platform::kErrorDiskFull)
            throw ErrorCodeException(code);
        return false;
    }
    opened = true;
    return true;
}

bool UploadRun::OpenPackingSource(const std::string& path, int index, bool isDicom, PackingSource& source) {
    static const char* const where = "CZantroConnectMgr::AddToBlockFile";
    source.path = path;
    if (m_readAhead && index >= 0) {
        source.readAhead = m_readAhead->Take(static_cast<size_t>(index), path);
        if (source.readAhead) {
            source.size = static_cast<int64_t>(source.readAhead->bytes.size());
            return true;
        }
    }
    // With tag modifications the item is the modified copy of the file; without, the file itself
    // is read (once, as it is written into the block). Tag changes are for DICOM files: a manual
    // study's file travels as it is.
    if (isDicom && m_manager.TagModifications && !m_manager.TagModifications->Items.empty()) {
        const std::string copy = StringFormat("%s/%s%d-%u-%d.tmp", m_manager.ScratchDir.c_str(),
                                              UploadScratchNames::Prefix(m_manager.TrackingId).c_str(),
                                              BlockIdx, TickCount(), CurrentFile);
        const uint32_t probeError = RemoveStaleScratch(m_manager.CLog, where, copy);
        if (probeError != 0 && probeError != platform::kErrorFileNotFound)
            LogTo(m_manager.CLog, kLogError,
                  StringFormat("%s - ERROR: Checking for pre-existing temp file <%s> error %s", where,
                               copy.c_str(), SysUtil::GetErrorText(probeError).c_str()));
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - Applying DICOM Tag Modifications to <%s>", where, path.c_str()));
        if (!m_manager.TagModifications->ApplyToFile(path, copy)) {
            LogTo(m_manager.CLog, kLogInfo,
                  StringFormat("%s - FAILED to copy file <%s> with error %s", where, path.c_str(),
                               "the DICOM tag modifications could not be applied"));
            FailItem(path, "the DICOM tag modifications could not be applied");
            return false;
        }
        source.path = copy;
        source.copy = copy;
    }
    source.handle = OpenForReading(source.path, where);
    if (source.handle == FileHandle::kInvalidHandle) {
        const uint32_t code = platform::GetLastError();
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - FAILED to open file <%s> with error %s", where, source.path.c_str(),
                           SysUtil::GetErrorText(code).c_str()));
        m_manager.LogErrorCode(code);
        ClosePackingSource(source);
        FailItem(path, source.copy.empty()
                           ? StringFormat("it could not be read (%s)", SysUtil::GetErrorText(code).c_str())
                           : StringFormat("its copy could not be opened (%s)",
                                          SysUtil::GetErrorText(code).c_str()));
        return false;
    }
    // The size of what is read now is what the item carries.
    source.size = FileHandle::GetFileSize64(source.handle);
    if (source.size < 0) {
        ClosePackingSource(source);
        FailItem(path, "its size could not be read");
        return false;
    }
    return true;
}

void UploadRun::ClosePackingSource(PackingSource& source) {
    static const char* const where = "CZantroConnectMgr::AddToBlockFile";
    if (source.handle != FileHandle::kInvalidHandle)
        source.handle = FileHandle::CloseHandle(source.handle, m_manager.CLog, where, false, source.path);
    if (!source.copy.empty()) {
        SysUtil::DeleteFile(m_manager.CLog, where, "Cleanup", source.copy, false);
        source.copy.clear();
    }
}

bool UploadRun::WriteBlockItem(const std::string& path, const std::string& meta, PackingSource& source) {
    static const char* const where = "CZantroConnectMgr::AddToBlockFile";
    // The item goes where the block ends now; a failure or a cancel cuts it back to there.
    const int64_t itemStart = m_blockBytes;
    const int64_t sizeTrackerBefore = SizeTracker;
    const int64_t totalBefore = TotalSizeTracker;
    // The item is handed to the block's digest only once it is complete: a cut back item never was.
    auto cutBack = [&] {
        CutBack(BlockFileHandle, itemStart);
        m_blockBytes = itemStart;
        SizeTracker = sizeTrackerBefore;
        TotalSizeTracker = totalBefore;
    };
    try {
        // The header; read here, the data's MD5 is put into it once the data has been read.
        FmtStr = StringFormat("%016lld", static_cast<long long>(source.size));
        std::string header = FmtStr;
        header.push_back(meta.empty() ? '\0' : '\1');
        if (!meta.empty()) {
            FmtStr = StringFormat("%04d%s", static_cast<int>(meta.size()), meta.c_str());
            header += FmtStr;
        }
        const int64_t md5Offset = itemStart + static_cast<int64_t>(header.size());
        m_manager.FileReadBufferSize = kBlockCopyBuffer;
        if (source.readAhead) {
            FmtStr = source.readAhead->md5;
            header += FmtStr;
            WriteOrThrow(BlockFileHandle, header.data(), header.size());
            m_blockBytes += static_cast<int64_t>(header.size());
            WriteItemData(path, source.readAhead->bytes.data(), source.size);
            return true;
        }
        // The item's MD5 goes into its header after the data.
        header.append(32, '0');
        WriteOrThrow(BlockFileHandle, header.data(), header.size());
        m_blockBytes += static_cast<int64_t>(header.size());

        // The data, read once: its MD5 is taken on the way into the block.
        m_packingBuffer.resize(kPackingPiece);
        MD5Context digest;
        int64_t remaining = source.size;
        int64_t offset = 0;
        while (remaining > 0) {
            // A cancel stops the packing between pieces, without the item.
            if (m_manager.CheckForCancelEvent()) {
                LogTo(m_manager.CLog, kLogInfo,
                      StringFormat("%s - cancelled while packing <%s>", where, path.c_str()));
                cutBack();
                return false;
            }
            const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(remaining, kPackingPiece));
            uint32_t got = 0;
            try {
                got = ReadPiece(source.handle, source.path, offset, m_packingBuffer.data(), want);
            } catch (const ErrorCodeException& thrown) {
                const uint32_t code = thrown.Code();
                m_manager.LogErrorCode(code);
                LogTo(m_manager.CLog, kLogError,
                      StringFormat("%s - While reading from <%s> error %s", where, path.c_str(),
                                   SysUtil::GetErrorText(code).c_str()));
                SendFileError(m_manager, CurrentFile, where);
                throw;
            }
            digest.MD5Update(m_packingBuffer.data(), got);
            WriteItemData(path, m_packingBuffer.data(), got);
            offset += got;
            remaining -= got;
        }
        unsigned char bytes[16];
        digest.MD5Final(bytes);
        FmtStr = MD5DigestToHex(bytes);
        WriteAtOrThrow(BlockFileHandle, FmtStr.data(), FmtStr.size(), md5Offset);
    } catch (const ErrorCodeException&) {
        cutBack();
        throw;
    }
    return true;
}

void UploadRun::WriteItemData(const std::string& path, const char* data, int64_t count) {
    static const char* const where = "CZantroConnectMgr::AddToBlockFile";
    try {
        WriteOrThrow(BlockFileHandle, data, static_cast<size_t>(count));
    } catch (const ErrorCodeException& thrown) {
        const uint32_t code = thrown.Code();
        m_manager.LogErrorCode(code);
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - Previous Error Reported during WriteFile -> %s [Src: %s] [Block Dst: %s]",
                           where, SysUtil::GetErrorText(code).c_str(), path.c_str(), BlockFileName.c_str()));
        throw;
    }
    m_blockBytes += count;
    AddPackingProgress(count);
}

// One file being cut into parts.
struct UploadRun::FileSplit {
    static constexpr const char* where = "CZantroConnectMgr::CreateFileParts";
    FileSplit(const UploadFileItem& item, std::string scratch) : item(item), scratch(std::move(scratch)) {}
    const UploadFileItem& item;
    // The scratch copy the parts are cut from (with the tag modifications applied).
    std::string scratch;
    FileHandle::Handle source = FileHandle::kInvalidHandle;
    int number = 0;
    int64_t offset = 0;
    int64_t remaining = 0;
    int64_t start = 0;
    std::vector<char> buffer;
    std::vector<std::string> parts;
    // The part being written.
    FileHandle::Handle partHandle = FileHandle::kInvalidHandle;
};

void UploadRun::CreateFileParts(const UploadFileItem& item, int64_t /*size*/) {
    FileSplit split(item,
                    StringFormat("%s/%sspl-%u.tmp", m_manager.ScratchDir.c_str(),
                                 UploadScratchNames::Prefix(m_manager.TrackingId).c_str(), TickCount()));
    if (!CopyToSplitScratch(item, split.scratch) || !OpenSplitSource(split))
        return;
    if (!WriteFileParts(split))
        return;
    QueueFileParts(split);
}

// The file copied to the scratch file the parts are cut from, with the tag modifications applied to
// a DICOM file. False (the item failed) when it cannot be; throws ERROR_DISK_FULL.
bool UploadRun::CopyToSplitScratch(const UploadFileItem& item, const std::string& scratch) {
    const char* const where = FileSplit::where;
    const uint32_t probeError = RemoveStaleScratch(m_manager.CLog, where, scratch);
    if (probeError == platform::kErrorFileNotFound)
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - split file <%s> does not exist.  This is okay", where, scratch.c_str()));
    else if (probeError != 0)
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - ERROR: Checking for pre-existing split file <%s> error %s", where,
                           scratch.c_str(), SysUtil::GetErrorText(probeError).c_str()));

    if (!item.IsManualFile && m_manager.TagModifications && !m_manager.TagModifications->Items.empty()) {
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - Applying DICOM Tag Modifications to <%s>", where, item.FilePath.c_str()));
        if (!m_manager.TagModifications->ApplyToFile(item.FilePath, scratch)) {
            LogTo(m_manager.CLog, kLogInfo,
                  StringFormat("%s - FAILED to copy file <%s> to <%s> -> error %s", where,
                               item.FilePath.c_str(), scratch.c_str(),
                               "the DICOM tag modifications could not be applied"));
            FailItem(item.FilePath, "the DICOM tag modifications could not be applied");
            return false;
        }
    } else if (const uint32_t code = CopyWholeFile(item.FilePath, scratch); code != 0) {
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - FAILED to copy file <%s> to <%s> -> error %s", where, item.FilePath.c_str(),
                           scratch.c_str(), SysUtil::GetErrorText(code).c_str()));
        m_manager.LogErrorCode(code);
        SysUtil::DeleteFile(m_manager.CLog, where, "scratch file", scratch, false);
        if (code == platform::kErrorDiskFull)
            throw ErrorCodeException(code);
        FailItem(item.FilePath,
                 StringFormat("it could not be read (%s)", SysUtil::GetErrorText(code).c_str()));
        return false;
    }
    return true;
}

// Opens the scratch copy and gives the split its block number (a block still open keeps its own).
bool UploadRun::OpenSplitSource(FileSplit& split) {
    const char* const where = FileSplit::where;
    split.source = OpenForReading(split.scratch, where);
    if (split.source == FileHandle::kInvalidHandle) {
        const uint32_t code = platform::GetLastError();
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - FAILED to OPEN file %s -> Code: <%d>", where, split.scratch.c_str(),
                           static_cast<int>(code)));
        m_manager.LogErrorCode(code);
        SysUtil::DeleteFile(m_manager.CLog, where, "scratch file", split.scratch, false);
        FailItem(split.item.FilePath,
                 StringFormat("its copy could not be opened (%s)", SysUtil::GetErrorText(code).c_str()));
        return false;
    }
    split.remaining = FileHandle::GetFileSize64(split.source);
    split.number = m_nextBlockNumber++;
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - Splitting <%s> into parts.  Src Handle <0x%08x> size <%lld> bytes", where,
                       split.item.FilePath.c_str(), static_cast<unsigned>(split.source),
                       static_cast<long long>(split.remaining)));
    split.buffer.resize(static_cast<size_t>(std::max(m_manager.FileReadBufferSize, 1024)));
    split.start = platform::GetClock().MonotonicMs();
    return true;
}

// Cuts the whole file into parts while the run goes on. False when the item failed (the split
// abandoned); on a read or write error the split is abandoned and the error thrown.
bool UploadRun::WriteFileParts(FileSplit& split) {
    try {
        while (split.remaining > 0 && m_manager.IsRunning) {
            if (!WriteFilePart(split))
                return false;
            m_manager.CheckForCancelEvent();
        }
    } catch (const ErrorCodeException&) {
        if (split.partHandle != FileHandle::kInvalidHandle)
            FileHandle::CloseHandle(split.partHandle, m_manager.CLog, FileSplit::where, false, "part");
        split.partHandle = FileHandle::kInvalidHandle;
        AbandonSplit(split);
        throw;
    }
    return true;
}

// The next part: its file, the header of a manual study's part, the data, the progress lines.
bool UploadRun::WriteFilePart(FileSplit& split) {
    const char* const where = FileSplit::where;
    const int64_t partStart = platform::GetClock().MonotonicMs();
    const int partIndex = static_cast<int>(split.parts.size());
    const std::string partName = UploadScratchNames::PartFile(
        m_manager.ScratchDir, m_manager.TrackingId, std::to_string(split.number), std::to_string(partIndex));
    split.partHandle = CreateForWriting(partName, where);
    if (split.partHandle == FileHandle::kInvalidHandle) {
        const uint32_t code = platform::GetLastError();
        const std::string text = StringFormat("%s - Failed to write part file <%s> error %s", where,
                                              partName.c_str(), SysUtil::GetErrorText(code).c_str());
        LogTo(m_manager.CLog, kLogError, text);
        m_manager.LogErrorCode(code);
        if (code == platform::kErrorDiskFull)
            throw ErrorCodeException(code);
        AbandonSplit(split);
        FailItem(split.item.FilePath, text);
        return false;
    }
    split.parts.push_back(partName);
    platform::SetLastError(0);
    const int64_t partLength = std::min<int64_t>(m_manager.BlockSize, split.remaining);
    if (split.item.IsManualFile && !WritePartHeader(split, partName, partLength))
        return false;
    CopyPartData(split, partName, partLength);

    const int64_t before = SizeTracker;
    FinishPackingProgress();
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - TotalKB Adding SizeTracker <%lld> to TotalSizeTracker <%lld> truncated <%lld>",
                       where, static_cast<long long>(before), static_cast<long long>(TotalSizeTracker),
                       static_cast<long long>(before % 1024)));
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - Part Index <%d>: %s finished (took <%d> ms)", where, partIndex, partName.c_str(),
                       static_cast<int>(platform::GetClock().MonotonicMs() - partStart)));
    split.partHandle = FileHandle::CloseHandle(split.partHandle, m_manager.CLog, where, false, partName);
    return true;
}

// A part of a manual study's file starts with the item header: its length, the meta text with the
// part's offset in the file, and the MD5 placeholder. False (the item failed) when the meta text
// grows too long.
bool UploadRun::WritePartHeader(FileSplit& split, const std::string& partName, int64_t partLength) {
    std::string partMeta;
    int64_t headerLength = 17;
    if (!split.item.Meta.empty()) {
        partMeta = split.item.Meta;
        const std::string offsetElement =
            StringFormat("<offset>%lld</offset>", static_cast<long long>(split.offset));
        const size_t close = partMeta.find("</meta>");
        if (close == std::string::npos)
            partMeta += offsetElement + "</meta>";
        else
            partMeta.insert(close, offsetElement);
        if (partMeta.size() > kMaxMetaLength) {
            FileHandle::CloseHandle(split.partHandle, m_manager.CLog, FileSplit::where, false, partName);
            split.partHandle = FileHandle::kInvalidHandle;
            AbandonSplit(split);
            FailItem(split.item.FilePath,
                     StringFormat("meta text of <%d> bytes is longer than %d bytes",
                                  static_cast<int>(partMeta.size()), static_cast<int>(kMaxMetaLength)));
            return false;
        }
        headerLength = 53 + static_cast<int64_t>(partMeta.size());
    }
    std::string header = StringFormat("%016lld", static_cast<long long>(headerLength + partLength));
    header.push_back(partMeta.empty() ? '\0' : '\1');
    if (!partMeta.empty())
        header += StringFormat("%04d%s", static_cast<int>(partMeta.size()), partMeta.c_str());
    header += kPartMD5Placeholder;
    WriteOrThrow(split.partHandle, header.data(), header.size());
    return true;
}

// `partLength` bytes of the scratch copy into the part; throws the read or write error.
void UploadRun::CopyPartData(FileSplit& split, const std::string& partName, int64_t partLength) {
    const char* const where = FileSplit::where;
    const auto bufferSize = static_cast<int64_t>(split.buffer.size());
    int64_t left = partLength;
    while (left > 0) {
        const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(left, bufferSize));
        uint32_t got = 0;
        try {
            got = ReadPiece(split.source, split.scratch, split.offset, split.buffer.data(), want);
        } catch (const ErrorCodeException& thrown) {
            const uint32_t code = thrown.Code();
            m_manager.LogErrorCode(code);
            LogTo(m_manager.CLog, kLogError,
                  StringFormat("%s - Previous Error Reported during ReadFile -> <%d> <%s>", where,
                               static_cast<int>(code), split.item.FilePath.c_str()));
            SendFileError(m_manager, CurrentFile, where);
            throw;
        }
        split.offset += got;
        try {
            WriteOrThrow(split.partHandle, split.buffer.data(), got);
        } catch (const ErrorCodeException& thrown) {
            const uint32_t code = thrown.Code();
            m_manager.LogErrorCode(code);
            LogTo(m_manager.CLog, kLogError,
                  StringFormat("%s - Previous Error Reported during WriteFile -> <%d> - [Part File: %s]",
                               where, static_cast<int>(code), partName.c_str()));
            throw;
        }
        AddPackingProgress(got);
        split.remaining -= got;
        left -= got;
    }
}

// Nothing of the file is queued: its parts and the scratch copy go, and its number is given back so
// that a retry of the same file cuts it under the same number.
void UploadRun::AbandonSplit(FileSplit& split) {
    const char* const where = FileSplit::where;
    for (const std::string& part : split.parts)
        SysUtil::DeleteFile(m_manager.CLog, where, "incomplete split", part, false);
    split.parts.clear();
    FileHandle::CloseHandle(split.source, m_manager.CLog, where, false, split.scratch);
    SysUtil::DeleteFile(m_manager.CLog, where, "scratch file", split.scratch, false);
    --m_nextBlockNumber;
}

// The parts queued for sending under the split's number, unless the run was cancelled or stopped;
// the scratch copy goes.
void UploadRun::QueueFileParts(FileSplit& split) {
    const char* const where = FileSplit::where;
    FileHandle::CloseHandle(split.source, m_manager.CLog, where, false, split.scratch);
    const int partCount = static_cast<int>(split.parts.size());
    const int elapsed = static_cast<int>(platform::GetClock().MonotonicMs() - split.start);
    const std::string& path = split.item.FilePath;
    if (m_manager.CheckForCancelEvent()) {
        LogTo(m_manager.CLog, kLogError,
              StringFormat(
                  "%s - Block <%d> File <%s> has been split into <%d> parts in <%d> ms.  OPERATION HAS BEEN "
                  "CANCELLED",
                  where, split.number, path.c_str(), partCount, elapsed));
    } else if (!m_manager.IsRunning) {
        LogTo(m_manager.CLog, kLogError,
              StringFormat(
                  "%s - Block <%d> File <%s> has been split into <%d> parts in <%d> ms.  WILL NOT BE SENT",
                  where, split.number, path.c_str(), partCount, elapsed));
    } else {
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - Block <%d> File <%s> has been split into <%d> parts in <%d> ms", where,
                           split.number, path.c_str(), partCount, elapsed));
        for (int i = 0; i < partCount; ++i) {
            const std::string& part = split.parts[static_cast<size_t>(i)];
            LogTo(m_manager.CLog, kLogInfo,
                  StringFormat("%s - Block <%d> Part Index <%d>: file <%s> -> queued", where, split.number, i,
                               part.c_str()));
            QueueFileForSend(part, split.number, i, partCount, 1, split.item.IsManualFile);
        }
    }
    SysUtil::DeleteFile(m_manager.CLog, where, "scratch file", split.scratch, false);
}

void UploadRun::QueueFileForSend(const std::string& file, int block, int part, int count, int deleteOnFinish,
                                 bool dns) {
    QueueWrittenFileForSend(file, block, part, count, deleteOnFinish, dns, {});
}

void UploadRun::QueueWrittenFileForSend(const std::string& file, int block, int part, int count,
                                        int deleteOnFinish, bool dns,
                                        std::shared_future<std::string> writtenMD5) {
    static const char* const where = "CZantroConnectMgr::QueueFileForSend";
    int64_t size = 0;
    FileHandle::Handle probe = OpenForReading(file, where);
    if (probe == FileHandle::kInvalidHandle) {
        LogTo(m_manager.CLog, kLogWarn,
              StringFormat("%s - ERROR getting size for <%s>", where, file.c_str()));
    } else {
        size = std::max<int64_t>(0, FileHandle::GetFileSize64(probe));
        FileHandle::CloseHandle(probe, nullptr, where, false, file);
    }
    if (!m_manager.CZantroTransferPolicy) {
        m_manager.CZantroTransferPolicy = new ::CZantroTransferPolicy(kTransferMethodStream);
        LogTo(m_manager.CLog, kLogWarn,
              StringFormat("%s - TransferPolicy is NULL.  TransferPolicy defaulted\n%s", where,
                           m_manager.CZantroTransferPolicy->Dump("").c_str()));
    }
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - called for TrackingId <%s> file <%s> size <%lld> -- Block <%d> (Job Idx : <%d>)",
                       where, m_manager.TrackingId.c_str(), file.c_str(), static_cast<long long>(size), block,
                       m_manager.JobIndex));
    const char* suffix = dns ? "/DNS" : "";
    const bool tarvo = m_manager.CZantroTransferPolicy->TransferMethod == kTransferMethodTarvoData ||
                       m_manager.CZantroTransferPolicy->TransferMethod == kTransferMethodTarvoEverything;
    const std::string uri = StringFormat(tarvo ? "/trv/%s/%d/%d-%d%s" : "/upl/%s/%d/%d-%d%s",
                                         m_manager.TrackingId.c_str(), block, part, count, suffix);
    const std::string key = count > 0 ? StringFormat("%d/%d", block, part) : StringFormat("%d", block);
    if ((*m_manager.BlockStatusMap)[key]) {
        // Reported complete by the server: nothing to send, and the copy made now is not needed.
        SysUtil::DeleteFile(m_manager.CLog, where, "already complete on the server", file, false);
        return;
    }
    if (BlockTrackerHandle != FileHandle::kInvalidHandle) {
        const std::string entry =
            count > 0 ? StringFormat("%d/%d/%d|", block, part, count) : StringFormat("%d|", block);
        uint32_t written = 0;
        FileHandle::WriteFile(BlockTrackerHandle, entry.data(), static_cast<uint32_t>(entry.size()),
                              &written);
    }

    if (m_manager.BlockStudies) {
        // A part carries one file; a block the files packed into it (none known on a resume).
        if (count > 0)
            m_manager.BlockStudies->Assign(m_manager.JobIndex, {{size, m_packingStudy}});
        else
            m_manager.BlockStudies->Assign(m_manager.JobIndex, m_openBlockStudies);
    }
    m_openBlockStudies.clear();

    m_manager.OutstandingUploadJobs.fetch_add(1);
    auto* transfer = new ::CTransferJob(&m_manager, true);
    transfer->ModerateLoggingEnabled = m_manager.ModerateLoggingEnabled;
    transfer->DetailedLoggingEnabled = m_manager.DetailedLoggingEnabled;
    transfer->SetTrackingId(m_manager.CLog, m_manager.TrackingId);
    transfer->SourceFile = file;
    transfer->DeleteOnFinish = deleteOnFinish;
    transfer->StreamAccessUrl = m_manager.StreamAccessUrl;
    transfer->TarvoAccessUrl = m_manager.TarvoAccessUrl;
    transfer->LogLevel = m_manager.LogLevel;
    transfer->ScratchDir = m_manager.ScratchDir;
    transfer->URI = uri;
    transfer->ZantroConnectStatusFcn = m_manager.ZantroConnectStatusFcn;
    transfer->UserName = m_manager.UserName;
    transfer->ErrorLimit = m_manager.ErrorLimit;
    transfer->EnvironmentName = m_manager.EnvironmentName;
    transfer->ProxyHost = m_manager.ProxyHost;
    transfer->CompressionFlag = m_manager.CompressionFlag;
    transfer->FileReadBufferSize = m_manager.FileReadBufferSize;
    transfer->InetReadBufferSize = m_manager.InetReadBufferSize;
    transfer->BlockingTimeout = m_manager.BlockingTimeout;
    transfer->StatusWindow = m_manager.StatusWindow;
    transfer->StatusWindow2 = m_manager.StatusWindow2;
    transfer->CancelEventManagementBlock = m_manager.CancelEventManagementBlock;
    transfer->PauseEventManagementBlock = m_manager.PauseEventManagementBlock;
    transfer->JobIndex = m_manager.JobIndex;
    transfer->ApiUrl = m_manager.ApiUrl;
    transfer->TestMode = m_manager.TestMode;
    transfer->ApiKey = m_manager.ApiKey;
    transfer->WrittenMD5 = std::move(writtenMD5);

    auto* compression = new CCompressionJob(&m_manager);
    compression->ModerateLoggingEnabled = m_manager.ModerateLoggingEnabled;
    compression->DetailedLoggingEnabled = m_manager.DetailedLoggingEnabled;
    compression->CancelEventManagementBlock = m_manager.CancelEventManagementBlock;
    compression->SourceFile = file;
    compression->CTransferJob = transfer;
    // The job may run and be gone as soon as it is queued: its dump is taken first.
    std::string line = StringFormat("%s - Compression Job: Queued <%s> -- Block <%d> (Job Idx : <%d>)", where,
                                    file.c_str(), block, m_manager.JobIndex);
    if (m_manager.DetailedLoggingEnabled)
        line += "\n" + compression->Dump("    ");
    m_manager.CompressionCMThreadedJobQ->AddJobAndLog(compression, where);
    m_manager.LogPassStatistics(StringFormat("%s::AddCompressionJob", where), 0);
    LogTo(m_manager.CLog, kLogDebug, line);
    ++m_manager.JobIndex;
}
