#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcddirif.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdirrec.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "output/CCDROMBurnAction.h"
#include "output/DicomDirBuilder.h"
#include "output/DicomDirChildren.h"
#include "output/tests/DiscTestSupport.h"
#include "tools/testsupport/DamagedDicom.h"
#include "tools/testsupport/NestedDicom.h"
#include "tools/testsupport/TestSupport.h"

using namespace disctest;

namespace {

constexpr const char* kRoot = "1.2.826.0.1.3680043.9.7133.5";

// One file of a folder: a copy of a sample, or a small CT image of the values given.
struct File {
    const char* path;
    const char* sample = nullptr; // a sample file to copy instead of making an image
    const char* patientId = "P1"; // nullptr: no PatientID
    const char* patientName = "NAME^ONE";
    int study = 1;
    int series = 1;
    int seriesNumber = 1;   // 0: none
    int instanceNumber = 0; // 0: none
    int sop = 0;            // the SOP Instance UID's last part
};

struct Case {
    const char* name;
    std::vector<File> files; // in the order they are added
};

bool MakeImage(const fs::path& path, const File& file) {
    DcmFileFormat format;
    DcmDataset* data = format.getDataset();
    const std::string study = std::string(kRoot) + ".1." + std::to_string(file.study);
    data->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    data->putAndInsertString(DCM_SOPInstanceUID,
                             (std::string(kRoot) + ".3." + std::to_string(file.sop)).c_str());
    data->putAndInsertString(DCM_PatientName, file.patientName);
    if (file.patientId)
        data->putAndInsertString(DCM_PatientID, file.patientId);
    data->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
    data->putAndInsertString(DCM_SeriesInstanceUID, (study + "." + std::to_string(file.series)).c_str());
    data->putAndInsertString(DCM_Modality, "CT");
    data->putAndInsertString(DCM_StudyDate, "20260101");
    data->putAndInsertString(DCM_StudyTime, "120000");
    if (file.seriesNumber)
        data->putAndInsertString(DCM_SeriesNumber, std::to_string(file.seriesNumber).c_str());
    if (file.instanceNumber)
        data->putAndInsertString(DCM_InstanceNumber, std::to_string(file.instanceNumber).c_str());
    data->putAndInsertUint16(DCM_Rows, 2);
    data->putAndInsertUint16(DCM_Columns, 2);
    data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    data->putAndInsertUint16(DCM_BitsAllocated, 16);
    data->putAndInsertUint16(DCM_BitsStored, 12);
    data->putAndInsertUint16(DCM_HighBit, 11);
    data->putAndInsertUint16(DCM_PixelRepresentation, 0);
    const Uint16 pixels[4] = {};
    data->putAndInsertUint16Array(DCM_PixelData, pixels, 4);
    return format.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

const Case kCases[] = {
    {"an earlier patient, study and series come back after others; series go by their numbers",
     {{.path = "A/IM1", .study = 1, .series = 1, .seriesNumber = 5, .instanceNumber = 3, .sop = 1},
      {.path = "A/IM2",
       .patientId = "P2",
       .patientName = "NAME^TWO",
       .study = 2,
       .instanceNumber = 1,
       .sop = 2},
      {.path = "A/IM3", .study = 1, .series = 1, .seriesNumber = 5, .instanceNumber = 1, .sop = 3},
      {.path = "A/IM4", .study = 3, .series = 2, .instanceNumber = 1, .sop = 4},
      {.path = "A/IM5", .study = 1, .series = 3, .seriesNumber = 2, .instanceNumber = 2, .sop = 5},
      {.path = "A/IM6",
       .patientId = "P2",
       .patientName = "NAME^TWO",
       .study = 2,
       .instanceNumber = 2,
       .sop = 6},
      {.path = "A/IM7", .study = 1, .series = 4, .seriesNumber = 0, .sop = 7},
      {.path = "A/IM8", .study = 1, .series = 1, .seriesNumber = 5, .instanceNumber = 2, .sop = 8},
      {.path = "A/IM9", .study = 1, .series = 5, .seriesNumber = 1, .instanceNumber = 1, .sop = 9}}},
    {"instance numbers out of order, repeated and missing in one series",
     {{.path = "B/IM1", .instanceNumber = 5, .sop = 1},
      {.path = "B/IM2", .instanceNumber = 3, .sop = 2},
      {.path = "B/IM3", .instanceNumber = 9, .sop = 3},
      {.path = "B/IM4", .instanceNumber = 3, .sop = 4},
      {.path = "B/IM5", .sop = 5},
      {.path = "B/IM6", .instanceNumber = 1, .sop = 6},
      {.path = "B/IM7", .instanceNumber = 7, .sop = 7},
      {.path = "B/IM8", .sop = 8},
      {.path = "B/IM9", .instanceNumber = 2, .sop = 9},
      {.path = "B/IM10", .instanceNumber = 9, .sop = 10},
      {.path = "B/IM11", .instanceNumber = 4, .sop = 11},
      {.path = "B/IM12", .instanceNumber = 8, .sop = 12}}},
    {"a SOP instance in a second file: in the same series and in another",
     {{.path = "C/IM1", .instanceNumber = 1, .sop = 1},
      {.path = "C/IM2", .instanceNumber = 2, .sop = 2},
      {.path = "C/COPY1", .instanceNumber = 1, .sop = 1},
      {.path = "C/OTHER1", .series = 2, .instanceNumber = 1, .sop = 1},
      {.path = "C/IM3", .instanceNumber = 3, .sop = 3}}},
    {"files without a PatientID go by the name, among patients with IDs and an invented one",
     {{.path = "D/IM1", .patientId = "DCMTKPAT000000", .patientName = "NAME^Q", .study = 1, .sop = 1},
      {.path = "D/IM2", .patientId = "P1", .patientName = "NAME^A", .study = 2, .sop = 2},
      {.path = "D/IM3",
       .patientId = nullptr,
       .patientName = "NAME^A",
       .study = 2,
       .instanceNumber = 2,
       .sop = 3},
      {.path = "D/IM4", .patientId = nullptr, .patientName = "NAME^R", .study = 3, .sop = 4},
      {.path = "D/IM5", .patientId = "DCMTKPAT000000", .patientName = "NAME^R", .study = 3, .sop = 5},
      {.path = "D/IM6", .patientId = "P3", .patientName = "NAME^A", .study = 4, .sop = 6},
      {.path = "D/IM7", .patientId = nullptr, .patientName = "NAME^A", .study = 4, .sop = 7},
      {.path = "D/IM8",
       .patientId = "P1",
       .patientName = "NAME^A",
       .study = 2,
       .instanceNumber = 1,
       .sop = 8}}},
    {"files without a PatientID: empty names never match, a name matches its first patient",
     {{.path = "F/IM1", .patientId = nullptr, .patientName = "", .study = 1, .sop = 1},
      {.path = "F/IM2", .patientId = nullptr, .patientName = "", .study = 2, .sop = 2},
      {.path = "F/IM3", .patientId = "P9", .patientName = "NAME^B", .study = 3, .sop = 3},
      {.path = "F/IM4", .patientId = "P8", .patientName = "NAME^B", .study = 4, .sop = 4},
      {.path = "F/IM5", .patientId = nullptr, .patientName = "NAME^B", .study = 5, .sop = 5},
      {.path = "F/IM6", .patientId = nullptr, .patientName = "NAME^C", .study = 6, .sop = 6},
      {.path = "F/IM7", .patientId = nullptr, .patientName = "NAME^C", .study = 6, .sop = 7},
      {.path = "F/IM8", .patientId = nullptr, .patientName = "NAME^B", .study = 4, .sop = 8}}},
    {"a mixed folder: images, a plan, a dose, a structure set, a report and a waveform",
     {{.path = "E/CT1", .sample = "CT_small.dcm"},
      {.path = "E/IM1", .instanceNumber = 2, .sop = 1},
      {.path = "E/PLAN", .sample = "rtplan.dcm"},
      {.path = "E/DOSE", .sample = "rtdose.dcm"},
      {.path = "E/STRUCT", .sample = "rtstruct.dcm"},
      {.path = "E/REPORT", .sample = "reportsi.dcm"},
      {.path = "E/ECG", .sample = "waveform_ecg.dcm"},
      {.path = "E/MR1", .sample = "MR_small.dcm"},
      {.path = "E/CT2", .sample = "CT_small.dcm"},
      {.path = "E/IM2", .instanceNumber = 1, .sop = 2}}},
};

} // namespace

// Each folder's DICOMDIR written by the builder equals the one of DCMTK's own interface adding the
// same files in the same order, and each file is taken or refused alike; a file whose SOP instance
// an earlier file added is left out as a copy (one record per instance).
TEST(DicomDirBuilderTest, WritesTheDicomDirOfDcmtksInterface) {
    testsupport::TempFolder folder{"dicomdir-builder"};
    const fs::path dir = folder.path();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const File& file : c.files) {
            const fs::path path = dir / file.path;
            fs::create_directories(path.parent_path());
            if (file.sample)
                fs::copy_file(kSamples / file.sample, path, fs::copy_options::overwrite_existing);
            else
                ASSERT_TRUE(MakeImage(path, file)) << file.path;
        }
        const fs::path ours = dir / "OURS";
        const fs::path theirs = dir / "THEIRS";
        std::vector<bool> ourResults;
        std::vector<bool> theirResults;
        // A second file of an instance is left out as a copy: the interface is given the others.
        // (It keeps the first file's record in the same series, and makes a second record for an
        // instance in another series.)
        std::vector<bool> copies;
        {
            DicomDirBuilder builder;
            CCDROMBurnAction::SetDicomDirOptions(builder, 1);
            ASSERT_TRUE(builder.Create(DicomDirInterface::AP_GeneralPurposeDVDJPEG, ours, "HALVYN").good());
            ASSERT_TRUE(builder.SetFilesetDescriptor("", "ISO_IR 100").good());
            for (const File& file : c.files) {
                const OFCondition added = builder.Add(file.path, dir);
                copies.push_back(added == DicomDirCopyOfAddedInstance);
                if (!copies.back())
                    ourResults.push_back(added.good());
            }
            ASSERT_TRUE(builder.Write(EET_ExplicitLength, EGL_withoutGL).good());
        }
        {
            DicomDirInterface reference;
            CCDROMBurnAction::SetDicomDirOptions(reference, 1);
            ASSERT_TRUE(
                reference
                    .createNewDicomDir(DicomDirInterface::AP_GeneralPurposeDVDJPEG, theirs.c_str(), "HALVYN")
                    .good());
            ASSERT_TRUE(reference.setFilesetDescriptor("", "ISO_IR 100").good());
            for (size_t index = 0; index < c.files.size(); ++index)
                if (!copies[index])
                    theirResults.push_back(reference.addDicomFile(c.files[index].path, dir.c_str()).good());
            ASSERT_TRUE(reference.writeDicomDir(EET_ExplicitLength, EGL_withoutGL).good());
        }
        EXPECT_EQ(theirResults, ourResults);
        const std::string dump = DumpWithoutOffsets(ours);
        EXPECT_EQ(DumpWithoutOffsets(theirs), dump);
        EXPECT_NE(std::string::npos, dump.find("(0004,1430) CS [PATIENT")) << dump.substr(0, 2000);
    }
}

// A file without a PatientID is matched on the patient's name: of the patient records, only the
// first of that name goes before DCMTK's search, not all of them (which made a folder of many
// patients without IDs cost the square of its files); an empty or unknown name meets none.
TEST(DicomDirChildrenTest, AFileWithoutAPatientIdMeetsOnlyThePatientOfItsName) {
    constexpr int kPatients = 100;
    DcmDirectoryRecord root(ERT_root, nullptr, OFFilename());
    std::vector<DcmDirectoryRecord*> records;
    for (int n = 0; n < kPatients; ++n) {
        auto* record = new DcmDirectoryRecord(ERT_Patient, nullptr, OFFilename());
        record->putAndInsertString(DCM_PatientName, ("NAME^" + std::to_string(n % 50)).c_str());
        record->putAndInsertString(DCM_PatientID, ("DCMTKPAT" + std::to_string(n)).c_str());
        root.insertSub(record);
        records.push_back(record);
    }
    {
        DicomDirChildren children(root);
        const auto lent = [&](const char* name) {
            DcmItem file;
            if (name)
                file.putAndInsertString(DCM_PatientName, name);
            children.Lend(DicomDirChildren::FileKey(ERT_Patient, file, false));
            std::vector<DcmDirectoryRecord*> met;
            for (unsigned long at = 0; at < root.cardSub(); ++at)
                met.push_back(root.getSub(at));
            children.TakeBack();
            return met;
        };
        EXPECT_EQ(lent("NAME^42"), std::vector<DcmDirectoryRecord*>{records[42]});
        EXPECT_EQ(lent("NAME^7"), std::vector<DcmDirectoryRecord*>{records[7]}); // the first of two
        EXPECT_EQ(lent("NAME^99"), std::vector<DcmDirectoryRecord*>{});
        EXPECT_EQ(lent(""), std::vector<DcmDirectoryRecord*>{});
        EXPECT_EQ(lent(nullptr), std::vector<DcmDirectoryRecord*>{});
    }
    ASSERT_EQ(root.cardSub(), static_cast<unsigned long>(kPatients));
    for (int n = 0; n < kPatients; ++n)
        EXPECT_EQ(root.getSub(n), records[n]);
}

// Files a DICOMDIR cannot hold are left out with their cause, the others get their records: one
// nested thousands of levels deep (which the toolkit's reading recursed on until the stack ended;
// also inside pixel data of a value representation the toolkit reads as unknown, and in a deflated
// stream that reads flat as the zlib form), one whose damaged directory records the toolkit throws
// at (in its data set, and in its meta group), one deflated with a value that declares more than
// the file holds, one of 40,000 private creators (which cost the toolkit over a minute) and one
// that inflates to 256 MB.
TEST(DicomDirBuilderTest, DamagedFilesAreLeftOutWithTheirCauseAndTheOthersAdded) {
    testsupport::TempFolder folder{"dicomdir-damaged"};
    const fs::path dir = folder.path();
    const fs::path data = fs::path(PEROVEX_SOURCE_DIR) / "win32-common/model/tests/data";
    ASSERT_TRUE(MakeImage(dir / "IM1", {.path = "IM1", .sop = 1}));
    testsupport::WriteText(dir / "DEEP",
                           testsupport::NestedDicom(testsupport::NestedForm::ExplicitLittle, 12000));
    fs::copy_file(data / "damaged-directory-records.dcm", dir / "RECORDS");
    fs::copy_file(data / "deflated-syntax-after-nul.dcm", dir / "DEFLATED");
    testsupport::WriteText(dir / "METAREC", testsupport::DirectoryRecordsInMetaGroup());
    testsupport::WriteText(dir / "UNKNOWN",
                           testsupport::NestedDicom(testsupport::NestedForm::UnknownVrPixelData, 30000));
    testsupport::WriteText(dir / "ZLIBLIKE",
                           testsupport::NestedDicom(testsupport::NestedForm::DeflatedZlibLookalike, 30000));
    testsupport::WriteText(dir / "CREATORS",
                           testsupport::PrivateCreatorsDicom(testsupport::OrderForm::ImplicitLittle, 40080));
    testsupport::WriteText(dir / "INFLATES", testsupport::InflatingDicom(uint64_t{256} << 20));
    ASSERT_TRUE(MakeImage(dir / "IM2", {.path = "IM2", .patientId = "P2", .study = 2, .sop = 2}));
    DicomDirBuilder builder;
    CCDROMBurnAction::SetDicomDirOptions(builder, 1);
    ASSERT_TRUE(
        builder.Create(DicomDirInterface::AP_GeneralPurposeDVDJPEG, dir / "DICOMDIR", "HALVYN").good());
    EXPECT_TRUE(builder.Add("IM1", dir).good());
    const struct {
        const char* name;
        const char* cause;
    } kDamaged[] = {{"DEEP", "sequences nest deeper than 64 levels"},
                    {"RECORDS", "is a DICOMDIR (it holds directory records), not an image"},
                    {"DEFLATED", "(0009,1011) declares 1450000000 bytes"},
                    {"METAREC", "its meta group holds directory records"},
                    {"UNKNOWN", "sequences nest deeper than 64 levels"},
                    {"ZLIBLIKE", "sequences nest deeper than 64 levels"},
                    {"CREATORS", "its private elements name more creators than any real file"},
                    {"INFLATES", "inflates to more than 67108864, beyond any real image"}};
    for (const auto& damaged : kDamaged) {
        const OFCondition added = builder.Add(damaged.name, dir);
        EXPECT_TRUE(added.bad()) << damaged.name;
        EXPECT_NE(std::string(added.text()).find(damaged.cause), std::string::npos) << added.text();
    }
    EXPECT_TRUE(builder.Add("IM2", dir).good());
    ASSERT_TRUE(builder.Write(EET_ExplicitLength, EGL_withoutGL).good());
    const std::string dump = DumpWithoutOffsets(dir / "DICOMDIR");
    EXPECT_NE(dump.find("[IM1]"), std::string::npos) << dump.substr(0, 3000);
    EXPECT_NE(dump.find("[IM2]"), std::string::npos) << dump.substr(0, 3000);
    for (const auto& damaged : kDamaged)
        EXPECT_EQ(dump.find(std::string("[") + damaged.name + "]"), std::string::npos) << damaged.name;
}
