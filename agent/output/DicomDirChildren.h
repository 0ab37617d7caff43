// The child records of one DICOMDIR record, held out of the record's own list while files are
// added. DCMTK's interface looks for a file's record among all children of its parent, comparing
// each, and places a new one by walking the list to the first record with a larger number, so a
// parent with thousands of children made every file cost thousands of steps. Held here, the
// children are found by the value DCMTK matches on and placed through the running maxima of their
// numbers; before each add, only the one record DCMTK can match goes back into the list, and every
// record returns to the list, in DCMTK's order, when this object ends.
//
// A file without a PatientID is matched on the patient's name: the first patient record of that
// name is found by a map as well. Where DCMTK's choice cannot be known from the value (invented
// patient IDs, a study record matched through its referenced file, two children with the same
// value), the search runs over the full list, as DCMTK's does.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdirrec.h>

class DcmItem;

class DicomDirChildren {
public:
    // Takes the records now in the list of `parent`, which outlives this object.
    explicit DicomDirChildren(DcmDirectoryRecord& parent);
    // Puts every record back into the parent's list, in order.
    ~DicomDirChildren();
    DicomDirChildren(const DicomDirChildren&) = delete;
    DicomDirChildren& operator=(const DicomDirChildren&) = delete;

    // The value a file is matched on for a record of `type`: the PatientID (or the PatientName of
    // a file without one), StudyInstanceUID, SeriesInstanceUID or SOP Instance UID; none where
    // DCMTK may match on something else.
    static std::optional<std::string> FileKey(E_DirRecType type, DcmItem& dataset, bool inventPatientId);

    // Before DCMTK adds a record for a file: puts into the parent's empty list the record DCMTK
    // would find for the file's key (none: every record, for the full search).
    void Lend(const std::optional<std::string>& fileKey);
    // After the add: takes every record back out of the list; a new one goes where DCMTK would
    // have put it in the full list.
    void TakeBack();
    // After values were invented for `record`, a child reached by the last add, which may have
    // changed its matched value or its number: a new record is found and ordered by them from now
    // on; an older one that changed has the children looked over again.
    void Settle(DcmDirectoryRecord* record, bool changed);
    // Whether the children stay in the parent's list for good (DCMTK's own search).
    bool InList() const { return m_inList; }

private:
    // Records of increasing numbers, each larger than every number before it in the list: the
    // first record with a number above n is the first of these above n.
    using Maxima = std::map<Sint32, std::list<DcmDirectoryRecord*>::iterator>;

    void PutAllBack();
    bool Index(DcmDirectoryRecord* record);
    void Reindex();
    void KeepInList();
    Maxima& MaximaOf(const DcmTagKey& number);
    void Place(DcmDirectoryRecord* record);

    DcmDirectoryRecord& m_parent;
    std::list<DcmDirectoryRecord*> m_order;
    std::unordered_map<std::string, DcmDirectoryRecord*> m_byKey;
    std::map<DcmTagKey, Maxima> m_maxima;
    bool m_inList = false;
    // What the list holds during an add: the lent record, or every record.
    DcmDirectoryRecord* m_lent = nullptr;
    bool m_lentAll = false;
    // The record the last add created, not yet indexed, and how it was placed.
    DcmDirectoryRecord* m_new = nullptr;
    std::list<DcmDirectoryRecord*>::iterator m_newAt;
    std::optional<std::pair<DcmTagKey, Sint32>> m_newPlacedBy;
};
