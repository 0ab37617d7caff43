// Unpacks one downloaded block file into separate files in an output folder (the DICOM files it
// wrote are edited by a DownloadedFileEditor).
//
// Standard layout (Parse): items back to back, each a 48-byte head (16 decimal digits of data size
// starting with "0", 32 characters of MD5 or the end marker), a metadata flag byte (1 = metadata
// follows: 4 decimal digits of length, then an XML text that may name fileName and offset) and the
// data. The MD5 is that of the item's data as the block carries it (a part's own bytes for a file
// in parts) or kNoDigest. It is computed while the data are copied into their temporary file, and
// the whole files of a block get their names only once the block was read to its end with every
// digest matching: after damage the parse ends with an error naming the item (IsDamaged) and every
// file of the block, none of which is put in place. Study layout (ParseStudy): items of 16 decimal digits of
// size, 3 of name length, the name and the data, ended by "ENDENDENDENDENDE".
//
// Names from the block never leave the output folder: "\" separates folders, and absolute names
// or names with ".." parts end the parse with an error.
#pragma once

#include "platform/core/TemporaryOutputFile.h"
#include "transfer/blocks/DownloadFileRegistry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class BlockCommit;
class CLog;
class MD5Context;
namespace platform {
class FileDescriptor;
}

class DownloadParser {
public:
    // End marker in the MD5 field of the standard layout's last head.
    static constexpr const char* kEndMarker = "ENDENDENDENDENDENDENDENDENDEND!!";
    // What the MD5 field of a head holds when the server has no digest of the data: the only text
    // besides 32 hexadecimal digits that a sound head carries there.
    static constexpr const char* kNoDigest = "MD5MD5MD5MD5MD5MD5MD5MD5MD5MD5MD";
    // Head that ends the study layout.
    static constexpr const char* kStudyEndMarker = "ENDENDENDENDENDE";
    // Largest copy buffer (also the size below which the last read of an item is resized).
    static constexpr int64_t kCopyBufferSize = 524288;
    // A part's offset plus its size may not pass this: no file a transfer carries is larger.
    static constexpr int64_t kLargestOutputFile = int64_t(1) << 40;
    // Most whole files of the study layout held open before they are put in place together.
    static constexpr size_t kStudyFilesHeld = 64;

    // What the caller sets before a parse. Each member has an initializer, so that a designated
    // initializer may name only those it sets.
    struct Options {
        // Logs the block's size, each item's name and the resizing of an item's last chunk beside
        // what every parse logs.
        bool Verbose = true;
        CLog* Logger = nullptr; // not owned; without it nothing is logged
        // 0: the standard layout's unnamed items are "<n>.dcm" counted from 0. 1: they are
        // "IM<n, six digits>" counted from 1, and the study layout's files are "IM<n, six wide>"
        // counted from 0 in place of their own names.
        int AltOutput = 0;
        // Shared by the parsers of one download (see DownloadFileRegistry); without it every part
        // stands alone and a part at offset 0 empties the file, and the names of unnamed items are
        // numbered within the block alone.
        std::shared_ptr<DownloadFileRegistry> SplitFileParts{};
        // The id of the block parsed: recorded with each split part it brings, so that the blocks of
        // a file found damaged at the end can be fetched again.
        std::string BlockId{};
        // What the files written need before they take their names: Durability::NotNeeded where
        // they are handed on and deleted (images staged for a PACS), which spares the sync of each;
        // every file still takes its name only once whole and verified.
        platform::Durability OutputDurability = platform::Durability::Durable;
    };

    DownloadParser();
    explicit DownloadParser(Options options);
    ~DownloadParser();
    DownloadParser(const DownloadParser&) = delete;
    DownloadParser& operator=(const DownloadParser&) = delete;

    // Takes the options for the parses that follow.
    void SetOptions(Options options) { m_options = std::move(options); }
    const Options& GetOptions() const { return m_options; }

    // Unpacks a block of the standard layout; true when the end marker or the end of the input was
    // reached without error. On false, GetParseError() tells why.
    bool Parse(const std::string& input, const std::string& outputFolder);
    // Unpacks a block of the study layout.
    bool ParseStudy(const std::string& input, const std::string& outputFolder);

    std::string GetParseError() const { return m_parseError; }
    // After a failed parse: true when the block itself is at fault (an item's data that do not match
    // their MD5, a head, metadata or end that cannot be read, a block that ends inside an item), so
    // that another fetch of it may mend it; GetDamage() then names the item and its image.
    bool IsDamaged() const { return !m_damage.empty(); }
    std::string GetDamage() const { return m_damage; }
    // The files of the parses' items in the blocks' order: each whole file once placed, and the
    // file of each split part (placed once the download has every part; see DownloadFileRegistry).
    const std::vector<std::string>& GetOutputFiles() const { return m_outputFiles; }
    // The folders of the files the blocks name (a Parse starts the list anew), each once: made as
    // their first file takes its name, never for a file that is not placed.
    const std::vector<std::string>& GetCreatedDirectories() const { return m_createdDirectories; }
    // Folder of the standard layout's files, ending in "/"; fixed by the first Parse.
    const std::string& GetOutputDirectory() const { return m_outputDirectory; }
    // ParseStudy's input is open (only while it runs).
    bool IsInputOpen() const { return m_inputFile >= 0; }

private:
    Options m_options;
    std::string m_parseError;
    std::string m_damage;
    std::vector<std::string> m_outputFiles;
    std::vector<std::string> m_createdDirectories;
    std::string m_outputDirectory;
    int m_inputFile = -1; // descriptor of ParseStudy's input while it runs

    // Writes the text at that level to the logger when there is one.
    void Log(int level, const std::string& text);
    // Closes ParseStudy's input (safe to call any time).
    void CloseFile();

    // Steps of Parse.
    struct ParseRun;
    struct UnpackedItem;
    struct NotedPart;
    enum class ItemEnd { Unpacked, EndMarker, Failed };
    ItemEnd UnpackItem(ParseRun& run);
    ItemEnd ReadItemHead(ParseRun& run, UnpackedItem& item);
    bool ReadItemMetadata(ParseRun& run, UnpackedItem& item);
    bool ChooseItemOutput(const ParseRun& run, UnpackedItem& item);
    void KeepItemNameApart(ParseRun& run, UnpackedItem& item);
    // A part of a split file is only checked while the block is read (it lies inside the block,
    // its data match their MD5) and noted; its bytes reach its file once the whole block was read
    // sound (WriteBlockParts).
    bool NoteSplitPart(ParseRun& run, const UnpackedItem& item);
    // With the block's files held: a part of the block that meets bytes of its file another part
    // brought, or comes after its file was completed and changed, is refused and its file marked
    // so (SplitFileAssembly::MarkConflict); the block itself is not judged damaged by it.
    void CheckBlockParts(ParseRun& run);
    // Copies each part noted from the block into its file's temporary, through the holds of those
    // files.
    bool WriteBlockParts(const ParseRun& run, const SplitFileTemporaries::Holds& files);
    // After damage: adds to the damage text every file of the block this fetch does not put in
    // place (those read before the damaged item, that item's, and those after it as far as the
    // block can be read), each once; the log names them all.
    void NameFilesNotPlaced(const ParseRun& run);
    // Adds the names of the items after the damaged one (from run.itemEnd on) to `names`; false when
    // the block cannot be read to its end marker or its end.
    bool NameItemsAfter(const ParseRun& run, std::vector<std::string>& names) const;
    // After a failed parse: the names the block took are free again.
    void ReleaseNames(ParseRun& run);
    int OpenItemOutput(const ParseRun& run, UnpackedItem& item);
    // Copies the item's data, adding them to `digest` on the way when it is given.
    bool CopyItemData(ParseRun& run, const UnpackedItem& item, int out, int64_t& itemRead,
                      MD5Context* digest);
    // True for a head whose MD5 field is a digest or kNoDigest; else the parse failed (damage).
    bool CheckDigestField(const ParseRun& run, const UnpackedItem& item);
    // Compares the digest of the item's data with the MD5 of its head; false (damage) when they
    // differ.
    bool CheckItemDigest(const ParseRun& run, const UnpackedItem& item, const std::string& actual);
    // A part written straight into its file has its data compared before the copy (the input left
    // where it was): damaged data never reach the file.
    bool CheckPartAhead(const ParseRun& run, const UnpackedItem& item);
    // Puts every whole file of the block under its name, once the block was read to its end.
    bool PlaceBlockFiles(ParseRun& run);
    // Notes the whole files the block placed (from `firstPlaced` of the output files) in the
    // download's record, so that a later fetch of the block leaves out only those.
    void NotePlacedWholeFiles(const ParseRun& run, size_t firstPlaced);
    // Makes the block's whole files durable, puts them under their names (added to the output
    // files) and syncs their folders; false (the parse error naming the file or folder) after a failure.
    bool CommitBlockFiles(BlockCommit& files);
    // Closes the item's file and puts a whole file under its name; false (the temporary removed)
    // after a failure.
    bool FinishItemOutput(const ParseRun& run, UnpackedItem& item, platform::FileDescriptor& out,
                          int64_t itemRead);
    // A failed write of a file: the words for a fault of the local disk, else `technical`; the
    // temporary it was written under is removed.
    bool FailWrite(const std::string& technical, int err, const std::string& path,
                   const std::string& working);
    // Sets the parse error to the text and logs it as an error; false.
    bool Fail(const std::string& text);
    // Fail, with the block found damaged: `damage` names the item and its image.
    bool FailDamaged(const std::string& damage, const std::string& text);
    // The name of the item's image for a damage text ("item <n> (<name>)").
    std::string ItemForDamage(const ParseRun& run, const UnpackedItem* item) const;
    // Fails on a read of the item that came short: "<what>: rqst <n> actual <n> total read <n> total
    // size <n> error <text>".
    bool FailShortRead(const ParseRun& run, const char* what, int64_t requested, int64_t got, int err);

    struct StudyRun;
    struct StudyItem;
    bool OpenStudyInput(StudyRun& run);
    ItemEnd UnpackStudyItem(StudyRun& run);
    ItemEnd ReadStudyItemHead(StudyRun& run, StudyItem& item);
    bool ChooseStudyTarget(const StudyRun& run, StudyItem& item);
    int CreateStudyTarget(StudyItem& item);
    bool CopyStudyItemData(const StudyRun& run, const StudyItem& item, int out);
    // A read of a head that came short (`got` >= 0: at the end of the input) is damage.
    void MarkStudyDamage(const StudyRun& run, int64_t got, const char* what);
    bool FailStudy(const std::string& text);
    // Makes the study files written so far durable and puts them under their names.
    bool PlaceStudyFiles(StudyRun& run);

    // Notes the folder of a file the block names in the created directories (once); it is made as the
    // file takes its name.
    void NoteFolderOf(const std::string& path);
    // Makes the folder (logged when it cannot be, errno set).
    bool CreateFolderFor(const std::string& folder, const char* where);
    // The name of an unnamed item of the standard layout: "<n>.dcm", or "IM<n, six digits>" with
    // AltOutput 1.
    std::string GeneratedOutputName(int number) const;
};
