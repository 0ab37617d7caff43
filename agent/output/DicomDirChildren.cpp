#include "output/DicomDirChildren.h"

#include <iterator>
#include <unordered_set>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace {

// What DCMTK compares to find the record of a file among the children of its parent.
enum class Match { Patient, Study, Series, Instance, Nothing };

Match MatchOf(E_DirRecType type) {
    switch (type) {
    case ERT_Patient:
        return Match::Patient;
    case ERT_Study:
        return Match::Study;
    case ERT_Series:
        return Match::Series;
    case ERT_Image:
    case ERT_Overlay:
    case ERT_Curve:
    case ERT_ModalityLut:
    case ERT_VoiLut:
    case ERT_SRDocument:
    case ERT_Presentation:
    case ERT_Waveform:
    case ERT_RTDose:
    case ERT_RTStructureSet:
    case ERT_RTPlan:
    case ERT_RTTreatRecord:
    case ERT_StoredPrint:
    case ERT_KeyObjectDoc:
    case ERT_Registration:
    case ERT_Fiducial:
    case ERT_RawData:
    case ERT_Spectroscopy:
    case ERT_EncapDoc:
    case ERT_ValueMap:
    case ERT_HangingProtocol:
    case ERT_Stereometric:
    case ERT_Palette:
    case ERT_Surface:
    case ERT_Measurement:
    case ERT_Implant:
    case ERT_ImplantGroup:
    case ERT_ImplantAssy:
    case ERT_Plan:
    case ERT_SurfaceScan:
    case ERT_Tract:
    case ERT_Assessment:
    case ERT_Radiotherapy:
    case ERT_Annotation:
        return Match::Instance;
    default:
        return Match::Nothing;
    }
}

// The number DCMTK orders the new children of a record by (before the first child with a larger
// one); none: a new child goes last.
std::optional<DcmTagKey> NumberOf(E_DirRecType type) {
    switch (type) {
    case ERT_Series:
        return DCM_SeriesNumber;
    case ERT_Overlay:
        return DCM_RETIRED_OverlayNumber;
    case ERT_Curve:
        return DCM_RETIRED_CurveNumber;
    case ERT_ModalityLut:
    case ERT_VoiLut:
        return DCM_RETIRED_LUTNumber;
    case ERT_Image:
    case ERT_SRDocument:
    case ERT_Presentation:
    case ERT_Waveform:
    case ERT_RTDose:
    case ERT_RTStructureSet:
    case ERT_RTPlan:
    case ERT_RTTreatRecord:
    case ERT_StoredPrint:
    case ERT_KeyObjectDoc:
    case ERT_Registration:
    case ERT_Fiducial:
    case ERT_RawData:
    case ERT_Spectroscopy:
    case ERT_EncapDoc:
    case ERT_ValueMap:
    case ERT_Surface:
    case ERT_Measurement:
    case ERT_SurfaceScan:
    case ERT_Tract:
    case ERT_Assessment:
    case ERT_Radiotherapy:
    case ERT_Annotation:
        return DCM_InstanceNumber;
    default:
        return std::nullopt;
    }
}

// A string value as DCMTK reads it for the comparison (all its parts); empty when missing.
std::string ValueOf(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    if (item.findAndGetOFStringArray(tag, value).bad())
        return {};
    return std::string(value.c_str(), value.length());
}

// The key of a value for a record type; an empty value never matches, not even another empty one.
std::string KeyOf(E_DirRecType type, const std::string& value) {
    return value.empty() ? std::string() : static_cast<char>(type) + value;
}

// The key of a patient's name, by which DCMTK finds the patient of a file without a PatientID (the
// first patient record of that name, whatever its ID). Apart from the keys of KeyOf: no record
// type has this number. An empty or missing name never matches.
constexpr char kPatientNameKind = '\x7f';

std::string NameKeyOf(const std::string& name) {
    return name.empty() ? std::string() : kPatientNameKind + name;
}

// The key a record is found by; empty if it is never found; none if DCMTK may find it by
// something else.
std::optional<std::string> RecordKey(DcmDirectoryRecord& record) {
    const E_DirRecType type = record.getRecordType();
    switch (MatchOf(type)) {
    case Match::Patient:
        // A file without a PatientID is matched on the name instead (see NameKeyOf).
        return KeyOf(type, ValueOf(record, DCM_PatientID));
    case Match::Study:
        if (record.tagExistsWithValue(DCM_StudyInstanceUID))
            return KeyOf(type, ValueOf(record, DCM_StudyInstanceUID));
        // Without its own UID a study is matched on the UID in the file it references.
        if (ValueOf(record, DCM_ReferencedFileID).empty())
            return std::string();
        return std::nullopt;
    case Match::Series:
        return KeyOf(type, ValueOf(record, DCM_SeriesInstanceUID));
    case Match::Instance:
        return KeyOf(type, ValueOf(record, DCM_ReferencedSOPInstanceUIDInFile));
    case Match::Nothing:
        break;
    }
    return std::string(); // DCMTK matches no record of another type
}

} // namespace

DicomDirChildren::DicomDirChildren(DcmDirectoryRecord& parent) : m_parent(parent) {
    while (m_parent.cardSub() > 0)
        m_order.push_back(m_parent.removeSub(0UL));
    Reindex();
}

DicomDirChildren::~DicomDirChildren() {
    PutAllBack();
}

std::optional<std::string> DicomDirChildren::FileKey(E_DirRecType type, DcmItem& dataset,
                                                     bool inventPatientId) {
    switch (MatchOf(type)) {
    case Match::Patient:
        // Inventing IDs, DCMTK may drop the file's ID on the way and go on by name.
        if (inventPatientId)
            return std::nullopt;
        // Without a PatientID it compares the name.
        if (!dataset.tagExistsWithValue(DCM_PatientID))
            return NameKeyOf(ValueOf(dataset, DCM_PatientName));
        return KeyOf(type, ValueOf(dataset, DCM_PatientID));
    case Match::Study:
        return KeyOf(type, ValueOf(dataset, DCM_StudyInstanceUID));
    case Match::Series:
        return KeyOf(type, ValueOf(dataset, DCM_SeriesInstanceUID));
    case Match::Instance:
        return KeyOf(type, ValueOf(dataset, DCM_SOPInstanceUID));
    case Match::Nothing:
        break;
    }
    return std::nullopt;
}

void DicomDirChildren::Lend(const std::optional<std::string>& fileKey) {
    if (m_inList)
        return;
    if (m_new)
        Settle(m_new, false);
    if (m_inList)
        return;
    if (!fileKey) {
        for (DcmDirectoryRecord* record : m_order)
            m_parent.insertSub(record);
        m_lentAll = true;
        return;
    }
    if (const auto found = m_byKey.find(*fileKey); found != m_byKey.end()) {
        m_lent = found->second;
        m_parent.insertSub(m_lent);
    }
}

void DicomDirChildren::TakeBack() {
    if (m_inList)
        return;
    if (m_lentAll) {
        // DCMTK searched and placed in the full list: its order is the order.
        const std::unordered_set<DcmDirectoryRecord*> before(m_order.begin(), m_order.end());
        m_order.clear();
        m_lentAll = false;
        while (m_parent.cardSub() > 0) {
            DcmDirectoryRecord* record = m_parent.removeSub(0UL);
            m_order.push_back(record);
            if (!before.count(record)) {
                m_new = record;
                m_newAt = std::prev(m_order.end());
                m_newPlacedBy.reset();
            }
        }
        return;
    }
    DcmDirectoryRecord* created = nullptr;
    while (m_parent.cardSub() > 0) {
        DcmDirectoryRecord* record = m_parent.removeSub(0UL);
        if (record != m_lent)
            created = record;
    }
    m_lent = nullptr;
    if (created)
        Place(created);
}

void DicomDirChildren::Place(DcmDirectoryRecord* record) {
    auto at = m_order.end();
    m_newPlacedBy.reset();
    Sint32 number = 0;
    if (const auto numberTag = NumberOf(record->getRecordType());
        numberTag && record->findAndGetSint32(*numberTag, number).good()) {
        const Maxima& maxima = MaximaOf(*numberTag);
        if (const auto above = maxima.upper_bound(number); above != maxima.end()) {
            at = above->second;
            m_newPlacedBy.emplace(*numberTag, number);
        }
    }
    m_newAt = m_order.insert(at, record);
    m_new = record;
}

void DicomDirChildren::Settle(DcmDirectoryRecord* record, bool changed) {
    if (m_inList || !record)
        return;
    if (record != m_new) {
        if (changed) {
            m_maxima.clear();
            Reindex();
        }
        return;
    }
    m_new = nullptr;
    const bool last = std::next(m_newAt) == m_order.end();
    for (auto entry = m_maxima.begin(); entry != m_maxima.end();) {
        Maxima& maxima = entry->second;
        Sint32 number = 0;
        bool valid = true;
        if (record->findAndGetSint32(entry->first, number).bad()) {
            // Without that number it takes no part in the order by it.
        } else if (last) {
            if (maxima.empty() || number > maxima.rbegin()->first)
                maxima.emplace_hint(maxima.end(), number, m_newAt);
        } else if (m_newPlacedBy && m_newPlacedBy->first == entry->first && m_newPlacedBy->second == number) {
            // Before the first record above it: it is a maximum unless one before it is as large.
            const auto above = maxima.upper_bound(number);
            if (above == maxima.begin() || std::prev(above)->first < number)
                maxima.emplace_hint(above, number, m_newAt);
        } else {
            valid = false; // placed by another number: collected again when next needed
        }
        entry = valid ? std::next(entry) : m_maxima.erase(entry);
    }
    if (!Index(record))
        KeepInList();
}

bool DicomDirChildren::Index(DcmDirectoryRecord* record) {
    const std::optional<std::string> key = RecordKey(*record);
    if (!key)
        return false;
    // Two records with the same value: DCMTK finds the one first in the list.
    if (!key->empty() && !m_byKey.emplace(*key, record).second)
        return false;
    // Patients of one name are usual: the first in the list is found by it, and records are
    // indexed in list order (a new patient goes last).
    if (MatchOf(record->getRecordType()) == Match::Patient)
        if (const std::string name = NameKeyOf(ValueOf(*record, DCM_PatientName)); !name.empty())
            m_byKey.emplace(name, record);
    return true;
}

void DicomDirChildren::Reindex() {
    m_byKey.clear();
    for (DcmDirectoryRecord* record : m_order)
        if (record != m_new && !Index(record)) {
            KeepInList();
            return;
        }
}

void DicomDirChildren::KeepInList() {
    PutAllBack();
    m_order.clear();
    m_byKey.clear();
    m_maxima.clear();
    m_new = nullptr;
    m_inList = true;
}

void DicomDirChildren::PutAllBack() {
    if (m_inList || m_lentAll)
        return;
    for (DcmDirectoryRecord* record : m_order)
        if (record != m_lent)
            m_parent.insertSub(record);
}

DicomDirChildren::Maxima& DicomDirChildren::MaximaOf(const DcmTagKey& number) {
    const auto [entry, added] = m_maxima.try_emplace(number);
    Maxima& maxima = entry->second;
    if (added)
        for (auto at = m_order.begin(); at != m_order.end(); ++at) {
            Sint32 value = 0;
            if ((*at)->findAndGetSint32(number, value).good() &&
                (maxima.empty() || value > maxima.rbegin()->first))
                maxima.emplace_hint(maxima.end(), value, at);
        }
    return maxima;
}
