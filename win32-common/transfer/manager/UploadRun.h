// One upload of the transfer manager's transfer, from the set-up asked again to the transfer
// completed on the server (the download run, DownloadRun, is its sibling). The manager makes a new
// run for each TransferFiles and keeps it until the next one or its own end; before the first, it
// keeps one that the block writer called alone uses. The run owns the packing of the upload's
// files into block and part files and their queueing; the settings, the values of the server's
// replies, the queues, the kept jobs and the count of upload jobs outstanding stay the manager's,
// and the run works on them through the manager it was made for.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DovrelBase/cpp/FileHandle.h"
#include "transfer/manager/BlockDigest.h"
#include "transfer/manager/PackingReadAhead.h"
#include "transfer/manager/UploadStudyMap.h"

class CZantroConnectMgr;
class CZantroTransferPolicy;
class UploadFileItem;

class UploadRun {
public:
    explicit UploadRun(CZantroConnectMgr& manager);
    // Closes the open block and the block tracker when the run left them open.
    ~UploadRun();
    UploadRun(const UploadRun&) = delete;
    UploadRun& operator=(const UploadRun&) = delete;

    // The whole upload (CZantroConnectMgr::TransferFiles): one of the kTransferFiles* results. May
    // throw the Win32 code ERROR_DISK_FULL (uint32_t 112).
    int Run(::CZantroTransferPolicy* policy, const std::string& setupText,
            const std::vector<UploadFileItem>& items);

    // Appends the file as one item to the open block (opening a new one when needed). Throws a
    // Win32 code (uint32_t) when reading or writing fails; the block is then cut back to where
    // the item began.
    void AddToBlockFile(const std::string& path, int64_t size, const std::string& meta, int index, int count);
    // Cuts a file larger than 1.2 blocks into part files of its own block number.
    void CreateFileParts(const UploadFileItem& item, int64_t size);
    // Records the block or part in the tracker and queues its compression and transfer jobs.
    void QueueFileForSend(const std::string& file, int block, int part, int count, int deleteOnFinish,
                          bool dns);

    // Packing state of the open block (shown in the manager's dump): the worker thread alone (the
    // packing loop, which queues finished blocks); no job reads it.
    // Remaining byte budget of the open block.
    int64_t BreakTracker = 0;
    int BlockIdx = 0;
    FileHandle::Handle BlockFileHandle = FileHandle::kInvalidHandle;
    std::string BlockFileName;
    uint32_t BlockStartTm = 0;
    std::string FmtStr;
    // Progress and block bookkeeping of the run: worker thread only.
    int64_t TotalSizeTracker = 0;
    int64_t SizeTracker = 0;
    FileHandle::Handle BlockTrackerHandle = FileHandle::kInvalidHandle;
    int CurrentFile = 0;

private:
    CZantroConnectMgr& m_manager;

    // Steps of the upload run.
    bool SetUpUploadAgain(::CZantroTransferPolicy* policy, const std::string& setupText);
    bool ResumeFromTracker(const std::string& trackerName);
    void MarkBlocksTheServerHas();
    bool RequeueTrackedBlocks(const std::string& text, const std::string& trackerName);
    std::optional<int> PackUploadFiles(const std::vector<UploadFileItem>& items,
                                       const std::string& trackerName);
    int StopOnUnreadableFile(const UploadFileItem& item, const std::string& trackerName);
    void CloseBlockTracker(const std::string& trackerName);
    void AnnounceUploadPrepared();
    void WaitForUploadJobs();
    // Waits at most `span` until no upload job is outstanding (woken by the last one's end), and
    // ends early on a cancel when `endOnCancel`.
    void WaitForUploadJobEnd(std::chrono::milliseconds span, bool endOnCancel);
    int FinishUpload(const std::string& trackerName, int elapsed);
    // Starts reading the packing loop's files ahead (not with tag modifications).
    void StartPackingReadAhead(const std::vector<UploadFileItem>& items);
    // Ends the read-ahead and the block digest (after the digests handed to it are taken).
    void StopPackingReadAhead();

    // The block writer.
    // Fails one item of the packing loop: logged, reported to the dialog and to the server.
    void FailItem(const std::string& path, const std::string& reason);
    // Closes the open block and queues it under its own number (deleted instead when empty).
    void CloseOpenBlock(bool deleteWhenEmpty);
    // Closes and deletes the open block unsent: packing stopped, and a later run packs it again
    // under the same number.
    void DiscardOpenBlock();
    // Steps of AddToBlockFile. The file an item's bytes are read from: the file itself, or its
    // scratch copy with the tag modifications applied.
    struct PackingSource {
        std::string path;
        std::string copy; // the scratch copy (deleted with the source), or empty
        FileHandle::Handle handle = FileHandle::kInvalidHandle;
        int64_t size = 0;
        // The file as the read-ahead found it (then there is no handle).
        std::optional<PackingReadAhead::File> readAhead;
    };
    // Charges `size` against the open block, closing it when used up and opening the next;
    // `opened` tells whether this item opened the block. False when no block could be made.
    bool ChargeBlockBudget(int64_t size, bool& opened);
    bool OpenPackingSource(const std::string& path, int index, bool isDicom, PackingSource& source);
    void ClosePackingSource(PackingSource& source);
    // Writes the item (header, then the data read once, then its MD5 into the header); a
    // failure cuts the block back to where the item started and throws the Win32 error. False
    // when the cancel event stopped it between pieces (the block cut back likewise).
    bool WriteBlockItem(const std::string& path, const std::string& meta, PackingSource& source);
    // QueueFileForSend with the MD5 the block writer took of the file (none for a part or a
    // resumed block: the file is read for it).
    void QueueWrittenFileForSend(const std::string& file, int block, int part, int count, int deleteOnFinish,
                                 bool dns, std::shared_future<std::string> writtenMD5);
    // Steps of CreateFileParts: the scratch copy of the file, cut into part files of its own
    // block number, which are queued when the run goes on.
    struct FileSplit;
    bool CopyToSplitScratch(const UploadFileItem& item, const std::string& scratch);
    bool OpenSplitSource(FileSplit& split);
    bool WriteFileParts(FileSplit& split);
    bool WriteFilePart(FileSplit& split);
    bool WritePartHeader(FileSplit& split, const std::string& partName, int64_t partLength);
    void CopyPartData(FileSplit& split, const std::string& partName, int64_t partLength);
    void AbandonSplit(FileSplit& split);
    void QueueFileParts(FileSplit& split);
    // Appends file data of the item to the block, with the progress accounting.
    void WriteItemData(const std::string& path, const char* data, int64_t count);
    // Progress accounting after `written` bytes of file data.
    void AddPackingProgress(int64_t written);
    void FinishPackingProgress();
    void TellPackedKilobytes(const char* where);

    // Number the next block or split file gets; each number is used by one block or one split file.
    int m_nextBlockNumber = 0;
    // The open block file's byte count (where the next item starts).
    int64_t m_blockBytes = 0;
    // The packing's read buffer, kept from item to item.
    std::vector<char> m_packingBuffer;
    // The files of the packing loop read ahead (only while it runs, and only without tag changes).
    std::unique_ptr<PackingReadAhead> m_readAhead;
    // The MD5 of the open block taken as it is written (with the read-ahead only).
    std::unique_ptr<BlockDigest> m_blockDigest;
    // The study of the item being packed, and the studies of the open block's items.
    UploadStudyLabel m_packingStudy;
    std::vector<UploadStudyMap::Span> m_openBlockStudies;
    // A file of the upload was refused while packing (FailItem): the run packs no further and
    // ends failed, never completed.
    bool m_packingFailed = false;
};
