// Recognises DICOM files and reads their element values as text. The reader is the loaded file:
// one reader may read many files in turn, and always answers for the last one loaded.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "DovrelBase/cpp/Outcome.h"
#include "platform/core/FileDescriptor.h"

#include <cstdint>
#include <string>

class CLog;
class FileBytes;

class CDICOMReader : public DcmFileFormat {
public:
    // Answer of GetTagValue for an element the loaded data set does not hold.
    static constexpr const char* kNoData = "NO-DCM-DATA";
    // Element values longer than this stay in the file until they are asked for.
    static constexpr uint32_t kMaxReadLength = 4096;

    CDICOMReader();
    // Exception lines go to `logger`, which stays the caller's.
    explicit CDICOMReader(CLog* logger);
    ~CDICOMReader() override;

    // Loads the file (with or without the DICOM file header, transfer syntax detected) and
    // returns true when that succeeds. Never throws. After a failed load the reader holds no
    // elements, so every GetTagValue answers "NO-DCM-DATA".
    bool isDICOM(const std::string& path);
    // Every value of the element in the loaded data set joined with "\", an empty text for an
    // element without value, "NO-DCM-DATA" when the element is absent. Sequences are not
    // searched.
    std::string GetTagValue(uint16_t group, uint16_t element);
    // GetTagValue of the element a decimal key names: group x 65536 + element (leading blanks
    // and a sign allowed; a key without digits names (0000,0000)).
    std::string GetTagValueByKey(const std::string& key);

    const std::string& GetPath() const { return Path; }
    // Whether the last file judged could be opened for reading.
    bool WasReadable() const { return Readable; }
    // The size of the last file judged as the system gave it once the file was open: 0 when it
    // could not be opened.
    uint64_t GetFileSize() const { return Size; }

private:
    // Opens the file (HeadFile) and reads its first bytes into Head; false when it cannot be
    // opened.
    bool ReadHead(const std::string& path);
    // True when the head can start a DICOM file: "DICM" after the preamble (or at the start), or
    // a first element of the data set of a file without the file header. What fails this is no
    // DICOM file and is not given to the toolkit.
    bool HeadMayBeDicom() const;
    // Reads the head of the file at Path, judges it and loads it: true when it loaded.
    bool ReadAndLoad();
    // The guard of the file's bytes before the toolkit parses it: a failure, with the reason in
    // words, for a file whose parsing would nest too deep or ask for more than it holds.
    Outcome Admit(FileBytes& bytes) const;
    // The toolkit's load of the file from `bytes` (transfer syntax detected, with or without the
    // file header), up to the top-level element `stop` (DCM_UndefinedTagKey: the whole file).
    bool Load(FileBytes& bytes, const DcmTagKey& stop);
    // The values of a multi-valued text element, read as GetTagValue joins them.
    static std::string JoinedTextValues(DcmElement& found);

    DcmDataset* DataSet = nullptr; // the file format's own data set, taken on first use
    std::string Path;
    std::string Head;                  // the first bytes of the file being judged
    platform::FileDescriptor HeadFile; // the file being judged, open while it is
    bool Readable = false;
    uint64_t Size = 0;
    CLog* Logger = nullptr;
};
