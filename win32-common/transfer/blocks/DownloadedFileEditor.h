// Edits the DICOM files a download wrote: the element changes the server asks for and the change
// to Explicit VR Little Endian. Each file is written back through a new temporary file, so a failed
// write never leaves a partial file; a split file that is not yet placed (see DownloadFileRegistry)
// gets its new version as its temporary instead.
#pragma once

#include "platform/core/TemporaryOutputFile.h"
#include "transfer/blocks/DownloadFileRegistry.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CLog;
class DcmDataset;
class DcmElement;
class DcmFileFormat;
class DcmTagKey;

class DownloadedFileEditor {
public:
    // The one target transfer syntax used: Explicit VR Little Endian (DCMTK's EXS_LittleEndianExplicit).
    static constexpr int kLittleEndianExplicit = 2;

    // What the caller sets before the files are changed. Each member has an initializer, so that a
    // designated initializer may name only those it sets.
    struct Options {
        CLog* Logger = nullptr; // not owned; without it nothing is logged
        // The download's record of split files: a split file is changed only once its parts join up
        // from its start, held meanwhile. Without it every file is taken as whole.
        std::shared_ptr<DownloadFileRegistry> SplitFileParts{};
        // What each file written back needs before it takes its name (see
        // DownloadParser::Options::OutputDurability).
        platform::Durability OutputDurability = platform::Durability::Durable;
        // The transfer syntax each file is written in (DCMTK's number), or -1 for the file's own.
        int TargetTransferSyntax = -1;
    };

    // A split file held while Modify changes it: its new version becomes its temporary.
    struct HeldSplitFile {
        HeldSplitFile(SplitFileTemporaries& owner, SplitFileTemporaries::Hold held)
            : temporaries(owner), file(std::move(held)) {}
        SplitFileTemporaries& temporaries;
        SplitFileTemporaries::Hold file;
    };

    DownloadedFileEditor();
    explicit DownloadedFileEditor(Options options);
    ~DownloadedFileEditor();
    DownloadedFileEditor(const DownloadedFileEditor&) = delete;
    DownloadedFileEditor& operator=(const DownloadedFileEditor&) = delete;

    // Applies the modification XML to each of the files, writing each back in place. A file that
    // cannot be loaded, changed or written back is left as it was and named in GetNotChanged() (a
    // split file is marked so that it is never placed unless a later part makes it changeable).
    // Returns the number of files.
    int Modify(const std::string& modifications, const std::vector<std::string>& files);
    // The whole files Modify should have changed and could not (left as they were), each with the
    // cause: they must not be delivered.
    const std::vector<std::pair<std::string, std::string>>& GetNotChanged() const { return m_notChanged; }
    // Those files in words, for the download's failure and the server: "the server's changes cannot
    // be made to FILE: CAUSE; not delivered", the first named, with " (and N more file(s))" after its
    // cause when there are more. Empty when Modify changed every whole file.
    std::string DescribeNotChanged() const;
    // A file was written in the target transfer syntax where it had another.
    bool IsTransferSyntaxAdjusted() const { return m_transferSyntaxAdjusted; }

    // Loads a DICOM file; false (and nothing loaded) when it cannot be loaded.
    bool LoadDicomFile(const std::string& path);
    // The file's transfer syntax (DCMTK number), or -1 when it cannot be loaded.
    static int ReadTransferSyntax(const std::string& path);
    // The element changes of a modification XML, in its order; a tag that is neither a number nor a
    // dictionary name is refused (logged once) and left out.
    std::vector<std::pair<DcmTagKey, std::string>> ReadModifications(const std::string& modifications);
    // Sets one element of the loaded data set; the tag text is decimal group * 65536 + element or
    // a dictionary name. False when the tag is unknown or the element cannot be set.
    bool ModifyTag(const std::string& tagText, const std::string& value);
    OFCondition ModifyElement(const DcmTagKey& key, DcmDataset* dataSet, const std::string& value);
    OFCondition StartModify(DcmElement* element, const std::string& value);
    bool FindPrivateCreator(DcmDataset* dataSet, const DcmTagKey& key, std::string& creator);
    // Writes the loaded file converted to that syntax; false when it did not (already in that
    // syntax, or a failure).
    bool ConvertImage(int targetSyntax, const std::string& path);
    // Writes the loaded file to the path (converted when the target transfer syntax asks for it).
    // False when nothing is loaded or the write failed; a failed write never leaves a partial file.
    bool SaveDicomFile(const std::string& path);

    // Reads a tag text: a decimal number of 1 or more (read up to its first non-digit, after
    // leading blanks) is group * 65536 + element; anything else is a dictionary name. False for
    // names the dictionary lacks and numbers beyond 32 bits.
    static bool ReadTagText(const std::string& tagText, DcmTagKey& key);

private:
    // Writes the text at that level to the logger when there is one.
    void Log(int level, const std::string& text);

    Options m_options;
    std::unique_ptr<DcmFileFormat> m_fileFormat;
    DcmDataset* m_dataSet = nullptr; // belongs to m_fileFormat
    int m_originalTransferSyntax = -1;
    bool m_transferSyntaxAdjusted = false;
    bool m_codecsRegistered = false;
    std::vector<std::pair<std::string, std::string>> m_notChanged;
    // The split file Modify holds while it changes it, for the saves inside (else none).
    const HeldSplitFile* m_heldSplitFile = nullptr;
};
