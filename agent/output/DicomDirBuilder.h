// A DICOMDIR writer whose time grows with the number of files, not with its square. DCMTK's
// DicomDirInterface, asked to invent missing type 1 attributes, walks every record of the
// DICOMDIR after each file it adds, so 10,000 images took more than half a minute. This writer
// adds each file through the interface's own checks and record building, and invents the missing
// values only for the records that file reached (its patient, study, series and instance), in the
// same order and with the same counters as the walk: the written DICOMDIR is the same. While
// files are added, the children of each record are held out of its list (DicomDirChildren), so
// that the interface's search for a file's record and its ordered insert meet one record, not all
// of them; they are back in the tree, in the interface's order, before it is written.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "output/DicomDirChildren.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcddirif.h>

class DcmDicomDir;

// What Add gives for a file whose SOP instance another file added before it holds (the same image
// copied, or sent twice): the DICOMDIR has one record per instance, so the copy is left out.
extern const OFConditionConst DicomDirCopyOfAddedInstance;

class DicomDirBuilder : public DicomDirInterface {
public:
    DicomDirBuilder();
    ~DicomDirBuilder() override;

    // A new, empty DICOMDIR at `path` for the application profile (an existing file is replaced).
    OFCondition Create(E_ApplicationProfile profile, const std::string& path, const std::string& filesetId);
    // The file-set descriptor file and its character set; an empty file name removes both.
    OFCondition SetFilesetDescriptor(const std::string& fileName, const std::string& characterSet);
    // Adds the DICOM file `fileName` (a file ID relative to `folder`) as addDicomFile does.
    OFCondition Add(const std::string& fileName, const std::string& folder);
    // Writes the DICOMDIR (little endian explicit).
    OFCondition Write(E_EncodingType encoding, E_GrpLenEncoding groupLength);
    // After Add gave DicomDirCopyOfAddedInstance: the file name (as given to Add) of the file that
    // added the instance first, and the instance's UID.
    const std::string& OriginalOfLastCopy() const { return m_lastCopyOf; }
    const std::string& InstanceOfLastCopy() const { return m_lastCopyInstance; }

private:
    // Add, for a file the guard of every load accepted.
    OFCondition AddFile(const std::string& fileName, const std::string& folder, const OFFilename& path);
    // The records of a loaded file: its patient, study, series and instance, or a record below the
    // root.
    OFCondition AddRecords(DcmFileFormat& file, const std::string& fileName, const OFFilename& path);
    // addRecord, with the children of `parent` held out of its list but the one it can match.
    DcmDirectoryRecord* AddRecord(DcmDirectoryRecord* parent, E_DirRecType type, DcmFileFormat& file,
                                  const OFString& fileId, const OFFilename& path);
    // Whether a value was invented for the patient, study, series and instance.
    std::array<bool, 4> InventMissingValues(DcmDirectoryRecord* patient, DcmDirectoryRecord* study,
                                            DcmDirectoryRecord* series, DcmDirectoryRecord* instance);
    // Puts every held record back into the tree.
    void RestoreTree() { m_children.clear(); }

    std::unique_ptr<DcmDicomDir> m_dicomDir;
    // SOP instance UID -> the file name that added it.
    std::unordered_map<std::string, std::string> m_instanceFiles;
    std::string m_lastCopyOf;
    std::string m_lastCopyInstance;
    // The children held out of the lists of records of m_dicomDir (destroyed before it).
    std::unordered_map<DcmDirectoryRecord*, std::unique_ptr<DicomDirChildren>> m_children;
    // The numbers the interface's walk would use next.
    unsigned long m_patientNumber = 0;
    unsigned long m_studyNumber = 0;
    unsigned long m_seriesNumber = 0;
    unsigned long m_instanceNumber = 1;
    unsigned long m_overlayNumber = 1;
    unsigned long m_lutNumber = 1;
    unsigned long m_curveNumber = 1;
};
