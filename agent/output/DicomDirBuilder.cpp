/*
 * Builds a DICOMDIR from DICOM files through DCMTK's DicomDirInterface, with the records kept in a
 * DcmDicomDir owned here. Create has to succeed first; Add then checks and loads a file, turns
 * away a second file of the same SOP instance, and goes down from the root record, finding or
 * making a record at each level. Missing values are filled in before the reached records are
 * settled in the DicomDirChildren of their parents, which may hold those children outside the tree
 * between calls. Write puts them back before it saves, and more files can be added after it.
 */
#include "output/DicomDirBuilder.h"
#include "model/DicomLengthCheck.h"

#include <cctype>
#include <exception>
#include <initializer_list>
#include <utility>

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <dcmtk/dcmdata/dcdirrec.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace {

// The record type of an instance of a SOP class, as DCMTK's interface gives it: images by default.
struct RecordTypeRow {
    E_DirRecType type;
    std::initializer_list<const char*> sopClasses;
};

// RecordTypeOf searches the rows from the top and takes the first that holds the UID, so a UID
// belongs in one row only. A class without a row gets an image record, as does a file whose SOP
// class is empty.
const RecordTypeRow kRecordTypes[] = {
    {ERT_Overlay, {UID_RETIRED_StandaloneOverlayStorage}},
    {ERT_ModalityLut, {UID_RETIRED_StandaloneModalityLUTStorage}},
    {ERT_VoiLut, {UID_RETIRED_StandaloneVOILUTStorage}},
    {ERT_Curve, {UID_RETIRED_StandaloneCurveStorage, UID_RETIRED_StandalonePETCurveStorage}},
    {ERT_SRDocument,
     {UID_BasicTextSRStorage,
      UID_EnhancedSRStorage,
      UID_ComprehensiveSRStorage,
      UID_Comprehensive3DSRStorage,
      UID_ExtensibleSRStorage,
      UID_ProcedureLogStorage,
      UID_MammographyCADSRStorage,
      UID_ChestCADSRStorage,
      UID_ColonCADSRStorage,
      UID_XRayRadiationDoseSRStorage,
      UID_EnhancedXRayRadiationDoseSRStorage,
      UID_RadiopharmaceuticalRadiationDoseSRStorage,
      UID_SpectaclePrescriptionReportStorage,
      UID_MacularGridThicknessAndVolumeReportStorage,
      UID_ImplantationPlanSRDocumentStorage,
      UID_AcquisitionContextSRStorage,
      UID_SimplifiedAdultEchoSRStorage,
      UID_PatientRadiationDoseSRStorage,
      UID_PerformedImagingAgentAdministrationSRStorage,
      UID_PlannedImagingAgentAdministrationSRStorage}},
    {ERT_Presentation,
     {UID_GrayscaleSoftcopyPresentationStateStorage, UID_ColorSoftcopyPresentationStateStorage,
      UID_PseudoColorSoftcopyPresentationStateStorage, UID_BlendingSoftcopyPresentationStateStorage,
      UID_XAXRFGrayscaleSoftcopyPresentationStateStorage,
      UID_GrayscalePlanarMPRVolumetricPresentationStateStorage,
      UID_CompositingPlanarMPRVolumetricPresentationStateStorage,
      UID_AdvancedBlendingPresentationStateStorage, UID_VolumeRenderingVolumetricPresentationStateStorage,
      UID_SegmentedVolumeRenderingVolumetricPresentationStateStorage,
      UID_MultipleVolumeRenderingVolumetricPresentationStateStorage, UID_BasicStructuredDisplayStorage}},
    {ERT_Waveform,
     {UID_TwelveLeadECGWaveformStorage, UID_GeneralECGWaveformStorage, UID_AmbulatoryECGWaveformStorage,
      UID_HemodynamicWaveformStorage, UID_CardiacElectrophysiologyWaveformStorage,
      UID_BasicVoiceAudioWaveformStorage, UID_GeneralAudioWaveformStorage, UID_ArterialPulseWaveformStorage,
      UID_RespiratoryWaveformStorage, UID_RoutineScalpElectroencephalogramWaveformStorage,
      UID_ElectromyogramWaveformStorage, UID_ElectrooculogramWaveformStorage,
      UID_SleepElectroencephalogramWaveformStorage, UID_MultichannelRespiratoryWaveformStorage,
      UID_BodyPositionWaveformStorage}},
    {ERT_RTDose, {UID_RTDoseStorage}},
    {ERT_RTStructureSet, {UID_RTStructureSetStorage}},
    {ERT_RTPlan, {UID_RTPlanStorage, UID_RTIonPlanStorage}},
    {ERT_RTTreatRecord,
     {UID_RTBeamsTreatmentRecordStorage, UID_RTBrachyTreatmentRecordStorage,
      UID_RTTreatmentSummaryRecordStorage, UID_RTIonBeamsTreatmentRecordStorage}},
    {ERT_StoredPrint, {UID_RETIRED_StoredPrintStorage}},
    {ERT_KeyObjectDoc, {UID_KeyObjectSelectionDocumentStorage}},
    {ERT_Registration, {UID_SpatialRegistrationStorage, UID_DeformableSpatialRegistrationStorage}},
    {ERT_Fiducial, {UID_SpatialFiducialsStorage}},
    {ERT_RawData, {UID_RawDataStorage}},
    {ERT_Spectroscopy, {UID_MRSpectroscopyStorage}},
    {ERT_EncapDoc,
     {UID_EncapsulatedPDFStorage, UID_EncapsulatedCDAStorage, UID_EncapsulatedSTLStorage,
      UID_EncapsulatedOBJStorage, UID_EncapsulatedMTLStorage}},
    {ERT_ValueMap, {UID_RealWorldValueMappingStorage}},
    {ERT_HangingProtocol, {UID_HangingProtocolStorage}},
    {ERT_Stereometric, {UID_StereometricRelationshipStorage}},
    {ERT_Palette, {UID_ColorPaletteStorage}},
    {ERT_Surface, {UID_SurfaceSegmentationStorage}},
    {ERT_Measurement,
     {UID_LensometryMeasurementsStorage, UID_AutorefractionMeasurementsStorage,
      UID_KeratometryMeasurementsStorage, UID_SubjectiveRefractionMeasurementsStorage,
      UID_VisualAcuityMeasurementsStorage, UID_OphthalmicAxialMeasurementsStorage,
      UID_IntraocularLensCalculationsStorage, UID_OphthalmicVisualFieldStaticPerimetryMeasurementsStorage}},
    {ERT_Implant, {UID_GenericImplantTemplateStorage}},
    {ERT_ImplantGroup, {UID_ImplantTemplateGroupStorage}},
    {ERT_ImplantAssy, {UID_ImplantAssemblyTemplateStorage}},
    {ERT_Plan,
     {UID_RTBeamsDeliveryInstructionStorage, UID_RTBrachyApplicationSetupDeliveryInstructionStorage}},
    {ERT_SurfaceScan, {UID_SurfaceScanMeshStorage, UID_SurfaceScanPointCloudStorage}},
    {ERT_Tract, {UID_TractographyResultsStorage}},
    {ERT_Assessment, {UID_ContentAssessmentResultsStorage}},
    {ERT_Radiotherapy,
     {UID_RTPhysicianIntentStorage, UID_RTSegmentAnnotationStorage, UID_RTRadiationSetStorage,
      UID_CArmPhotonElectronRadiationStorage, UID_TomotherapeuticRadiationStorage,
      UID_RoboticArmRadiationStorage, UID_RTRadiationRecordSetStorage, UID_RTRadiationSalvageRecordStorage,
      UID_TomotherapeuticRadiationRecordStorage, UID_CArmPhotonElectronRadiationRecordStorage,
      UID_RoboticRadiationRecordStorage, UID_RTRadiationSetDeliveryInstructionStorage,
      UID_RTTreatmentPreparationStorage}},
    {ERT_Annotation, {UID_MicroscopyBulkSimpleAnnotationsStorage}},
};

bool IsSopClass(const OFString& sopClass, const char* uid) {
    return !sopClass.empty() && sopClass == uid;
}

E_DirRecType RecordTypeOf(const OFString& sopClass) {
    for (const RecordTypeRow& row : kRecordTypes)
        for (const char* uid : row.sopClasses)
            if (IsSopClass(sopClass, uid))
                return row.type;
    return ERT_Image;
}

// The file ID of a file name: "\" between folders, upper-case letters, digits and "_" only.
OFString ToFileId(const std::string& fileName) {
    // With "/" as the path separator, "img/ct-01.dcm" becomes "IMG\CT01DCM": the separator turns
    // into a backslash, letters go to upper case, and the hyphen and the dot are dropped.
    OFString id;
    // The characters are read as unsigned because isalpha, isdigit and toupper are undefined for
    // negative values, which a plain char can have above 0x7F.
    for (const unsigned char c : fileName) {
        if (c == PATH_SEPARATOR)
            id += '\\';
        else if (std::isalpha(c))
            id += static_cast<char>(std::toupper(c));
        else if (std::isdigit(c) || c == '_' || c == '\\')
            id += static_cast<char>(c);
    }
    return id;
}

// The SOP instance a file holds: its meta header's, which its record references, else its data
// set's.
std::string InstanceUidOf(DcmFileFormat& file) {
    OFString uid;
    // An empty UID in the meta header counts as missing, so the data set is asked then too. If
    // neither has one the result is empty, and AddFile skips its search for copies.
    if (file.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, uid).bad() || uid.empty())
        file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid);
    return uid.c_str();
}

} // namespace

const OFConditionConst DicomDirCopyOfAddedInstance{0, 2, OF_error,
                                                   "SOP instance already added from another file"};

DicomDirBuilder::DicomDirBuilder() = default;

DicomDirBuilder::~DicomDirBuilder() {
    // The held records go back while their parents still exist, so that m_dicomDir deletes them
    // with the rest of its tree. The order in which parents get their children back does not
    // matter: a record that is itself held is still a live object and can take its own.
    RestoreTree();
}

OFCondition DicomDirBuilder::Create(E_ApplicationProfile profile, const std::string& path,
                                    const std::string& filesetId) {
    // The held children point into the old m_dicomDir, so they return to it before it is
    // destroyed. Should a later step fail before the new one is made, m_dicomDir stays null, and
    // Add, Write and SetFilesetDescriptor report an error instead of working on the old records.
    RestoreTree();
    m_dicomDir.reset();
    m_instanceFiles.clear();
    // The interface checks the names, selects the profile and replaces an existing file; the
    // records go into a DICOMDIR of the builder's own.
    OFCondition result = createNewDicomDir(profile, OFFilename(path.c_str()), filesetId.c_str());
    if (result.bad())
        return result;
    OFString normalised(filesetId.c_str());
    // Padding on both sides of the file-set ID is removed, with the ID taken as a single value and
    // not split at backslashes.
    normalizeString(normalised, OFFalse /*multiPart*/, OFTrue /*leading*/, OFTrue /*trailing*/);
    m_dicomDir = std::make_unique<DcmDicomDir>(OFFilename(path.c_str()), normalised.c_str());
    return m_dicomDir->error();
}

OFCondition DicomDirBuilder::SetFilesetDescriptor(const std::string& fileName,
                                                  const std::string& characterSet) {
    if (!m_dicomDir)
        return EC_IllegalCall;
    // The interface judges the values first; if it refuses them, the data set of m_dicomDir is
    // left as it was. The steps after this set the same values there, since that is the data set
    // Write saves.
    const OFCondition checked = setFilesetDescriptor(fileName.c_str(), characterSet.c_str());
    if (checked.bad())
        return checked;
    DcmDataset* dataset = m_dicomDir->getDirFileFormat().getDataset();
    if (fileName.empty()) {
        dataset->findAndDeleteElement(DCM_FileSetDescriptorFileID);
        dataset->findAndDeleteElement(DCM_SpecificCharacterSetOfFileSetDescriptorFile);
        return EC_Normal;
    }
    OFCondition result = dataset->putAndInsertString(DCM_FileSetDescriptorFileID, ToFileId(fileName).c_str());
    if (result.good()) {
        // Without a character set, one left by an earlier call is removed, as it would otherwise
        // describe the new descriptor file.
        if (characterSet.empty())
            dataset->findAndDeleteElement(DCM_SpecificCharacterSetOfFileSetDescriptorFile);
        else
            result = dataset->putAndInsertString(DCM_SpecificCharacterSetOfFileSetDescriptorFile,
                                                 characterSet.c_str());
    }
    return result;
}

OFCondition DicomDirBuilder::Add(const std::string& fileName, const std::string& folder) {
    if (!m_dicomDir)
        return EC_IllegalParameter;
    const OFFilename name(fileName.c_str());
    OFFilename path;
    // The joined path serves the length check, the messages and the reference to the file. The
    // interface's loader takes the name and the folder apart, because it checks the name as a file
    // ID.
    OFStandard::combineDirAndFilename(path, OFFilename(folder.c_str()), name, OFTrue /*allowEmptyDirName*/);
    // The interface loads the file itself: it goes through the guard of every load first.
    if (const Outcome fits = DicomLengthCheck::Fits(path.getCharPointer(), false); !fits)
        return DicomLengthCheck::Refusal(fits.Words());
    try {
        return AddFile(fileName, folder, path);
    } catch (const std::exception& error) {
        // A damaged value the toolkit throws at (such as a text shorter than it says) leaves this
        // file out; the records it reached are taken back into the tree by AddRecord.
        return DicomLengthCheck::ReadFailure(error);
    }
}

OFCondition DicomDirBuilder::AddFile(const std::string& fileName, const std::string& folder,
                                     const OFFilename& path) {
    const OFFilename name(fileName.c_str());
    DcmFileFormat file;
    OFCondition result =
        loadAndCheckDicomFile(name, OFFilename(folder.c_str()), file, OFTrue /*checkFilename*/);
    if (result.bad())
        return result;
    // The toolkit keeps the record of the first file of an instance and only warns of the next.
    const std::string instance = InstanceUidOf(file);
    // Files without a UID cannot be compared, so they pass as new. If "A" added an instance and
    // "B" holds it too, B ends here before any record is touched, with "A" kept for
    // OriginalOfLastCopy.
    if (const auto added = m_instanceFiles.find(instance);
        !instance.empty() && added != m_instanceFiles.end()) {
        // These two are set nowhere else, so they keep describing the latest copy through later
        // successful adds; they mean something only right after Add gave
        // DicomDirCopyOfAddedInstance.
        m_lastCopyOf = added->second;
        m_lastCopyInstance = instance;
        DCMDATA_WARN("file " << path << ": SOP instance " << instance << " added already from "
                             << added->second);
        return DicomDirCopyOfAddedInstance;
    }
    result = AddRecords(file, fileName, path);
    // The instance is noted only once its records are complete. After a failure or an exception in
    // AddRecords, another file with the same instance is still tried and not turned away as a
    // copy.
    if (result.good() && !instance.empty())
        m_instanceFiles.emplace(instance, fileName);
    return result;
}

OFCondition DicomDirBuilder::AddRecords(DcmFileFormat& file, const std::string& fileName,
                                        const OFFilename& path) {
    OFCondition result = EC_Normal;
    DCMDATA_INFO("adding file: " << path);
    DcmDirectoryRecord* root = &m_dicomDir->getRootRecord();
    const OFString fileId = ToFileId(fileName);
    OFString sopClass;
    // The class comes from the meta header alone. If it is missing there, no special case below
    // applies and the file gets patient, study, series and image records.
    file.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, sopClass);

    // Hanging protocols, palettes and implant templates hang below the root.
    for (const auto& [uid, type] : {std::pair{UID_HangingProtocolStorage, ERT_HangingProtocol},
                                    std::pair{UID_ColorPaletteStorage, ERT_Palette},
                                    std::pair{UID_GenericImplantTemplateStorage, ERT_Implant},
                                    std::pair{UID_ImplantAssemblyTemplateStorage, ERT_ImplantGroup},
                                    std::pair{UID_ImplantTemplateGroupStorage, ERT_ImplantAssy}})
        if (IsSopClass(sopClass, uid)) {
            // A single record directly under the root is enough here. No value is invented for it,
            // so it is settled as unchanged.
            DcmDirectoryRecord* record = AddRecord(root, type, file, fileId, path);
            if (const auto children = m_children.find(root); children != m_children.end())
                children->second->Settle(record, false);
            return record ? EC_Normal : EC_CorruptedData;
        }

    DcmDirectoryRecord* patient = AddRecord(root, ERT_Patient, file, fileId, path);
    DcmDirectoryRecord* study = nullptr;
    DcmDirectoryRecord* series = nullptr;
    DcmDirectoryRecord* instance = nullptr;
    if (!patient) {
        result = EC_CorruptedData;
    } else if (IsSopClass(sopClass, UID_RETIRED_DetachedPatientManagementMetaSOPClass)) {
        result = patient->assignToSOPFile(fileId.c_str(), path);
        if (result.bad())
            DCMDATA_ERROR(result.text() << ": cannot assign patient record to file: " << path);
    } else if (!(study = AddRecord(patient, ERT_Study, file, fileId, path)) ||
               !(series = AddRecord(study, ERT_Series, file, fileId, path)) ||
               !(instance = AddRecord(series, RecordTypeOf(sopClass), file, fileId, path))) {
        result = EC_CorruptedData;
    }
    // The reached records, now with their invented values, are found and ordered by them.
    const std::array<bool, 4> invented = InventMissingValues(patient, study, series, instance);
    const std::array<DcmDirectoryRecord*, 5> reached = {root, patient, study, series, instance};
    // Each step settles reached[level + 1] among the children of reached[level]. At level 2 that
    // is the series below its study, with invented[2] telling whether its number was invented just
    // now. A known record that got a value this way makes its siblings be indexed again. The loop
    // ends at the first null record.
    for (std::size_t level = 0; level < invented.size() && reached[level + 1]; ++level)
        if (const auto children = m_children.find(reached[level]); children != m_children.end())
            children->second->Settle(reached[level + 1], invented[level]);
    return result;
}

DcmDirectoryRecord* DicomDirBuilder::AddRecord(DcmDirectoryRecord* parent, E_DirRecType type,
                                               DcmFileFormat& file, const OFString& fileId,
                                               const OFFilename& path) {
    if (!parent)
        return nullptr;
    // The first use of a parent creates its entry and takes its present children out of its list,
    // including those put back by an earlier Write.
    std::unique_ptr<DicomDirChildren>& children = m_children[parent];
    if (!children)
        children = std::make_unique<DicomDirChildren>(*parent);
    // Once a parent's children cannot be told apart by one key, they stay in its list for good,
    // and addRecord searches all of them itself.
    if (children->InList())
        return addRecord(parent, type, &file, fileId, path);
    // The key is what DCMTK would compare for this type of record. At most the one matching child
    // goes into the list; without a usable key, as for patients while IDs are being invented, all
    // children go in.
    children->Lend(DicomDirChildren::FileKey(type, *file.getDataset(), inventPatientIDMode()));
    DcmDirectoryRecord* record = nullptr;
    // The list has to be emptied after an exception too. A record left in it would meet the next
    // file's search although it is not the one lent for that file.
    try {
        record = addRecord(parent, type, &file, fileId, path);
    } catch (...) {
        children->TakeBack();
        throw;
    }
    // A record that was not lent is recognised here as new and takes its place in the held order.
    // The returned pointer stays valid, although the record is usually outside its parent's list
    // until RestoreTree.
    children->TakeBack();
    return record;
}

std::array<bool, 4> DicomDirBuilder::InventMissingValues(DcmDirectoryRecord* patient,
                                                         DcmDirectoryRecord* study,
                                                         DcmDirectoryRecord* series,
                                                         DcmDirectoryRecord* instance) {
    // After each earlier file every record had its values, so only the records this file reached
    // can lack one; they are met in the walk's order: patient, study, series, instance.
    std::array<bool, 4> invented{};
    // Inventing patient IDs alone fills in only the PatientID; the general mode covers all four
    // levels. With both modes off nothing changes and all flags stay false.
    if (!patient || (!inventMode() && !inventPatientIDMode()))
        return invented;
    // A counter moves only when its value is used: the first patient without an ID gets number 0
    // after the prefix, the next one 1, and patients with an ID in between take no number.
    if ((invented[0] = !patient->tagExistsWithValue(DCM_PatientID)))
        setDefaultValue(patient, DCM_PatientID, m_patientNumber++, "DCMTKPAT");
    if (!inventMode())
        return invented;
    if ((invented[1] = study && !study->tagExistsWithValue(DCM_StudyID)))
        setDefaultValue(study, DCM_StudyID, m_studyNumber++, "DCMTKSTUDY");
    // Series numbers have no prefix because the attribute holds an integer. The counter runs
    // through the whole DICOMDIR and does not start again with each study.
    if ((invented[2] = series && !series->tagExistsWithValue(DCM_SeriesNumber)))
        setDefaultValue(series, DCM_SeriesNumber, m_seriesNumber++);
    if (!instance)
        return invented;
    // The type of the record decides which attribute numbers it and which counter supplies the
    // value.
    switch (instance->getRecordType()) {
    case ERT_Image:
    case ERT_RTDose:
    case ERT_RTStructureSet:
    case ERT_RTPlan:
    case ERT_StoredPrint:
    case ERT_Surface:
        if ((invented[3] = !instance->tagExistsWithValue(DCM_InstanceNumber)))
            setDefaultValue(instance, DCM_InstanceNumber, m_instanceNumber++);
        break;
    case ERT_Overlay:
        if ((invented[3] = !instance->tagExistsWithValue(DCM_RETIRED_OverlayNumber)))
            setDefaultValue(instance, DCM_RETIRED_OverlayNumber, m_overlayNumber++);
        break;
    case ERT_ModalityLut:
    case ERT_VoiLut:
        // Both kinds of LUT share one counter: a modality LUT and then a VOI LUT, both without a
        // number, get 1 and 2.
        if ((invented[3] = !instance->tagExistsWithValue(DCM_RETIRED_LUTNumber)))
            setDefaultValue(instance, DCM_RETIRED_LUTNumber, m_lutNumber++);
        break;
    case ERT_Curve:
        if ((invented[3] = !instance->tagExistsWithValue(DCM_RETIRED_CurveNumber)))
            setDefaultValue(instance, DCM_RETIRED_CurveNumber, m_curveNumber++);
        break;
    // Other types, such as SR documents or waveforms, get no number here, and their flag stays
    // false.
    default:
        break;
    }
    return invented;
}

OFCondition DicomDirBuilder::Write(E_EncodingType encoding, E_GrpLenEncoding groupLength) {
    if (!m_dicomDir)
        return EC_InvalidDICOMDIR;
    // Records still held would be missing from the written file. This also empties m_children, so
    // a later Add takes the children out of the restored tree again, while m_instanceFiles still
    // recognises copies of earlier files.
    RestoreTree();
    DCMDATA_INFO("writing file: " << m_dicomDir->getDirFileName());
    const OFCondition result = m_dicomDir->write(DICOMDIR_DEFAULT_TRANSFERSYNTAX, encoding, groupLength);
    if (result.bad())
        DCMDATA_ERROR(result.text() << ": writing file: " << m_dicomDir->getDirFileName());
    return result;
}
