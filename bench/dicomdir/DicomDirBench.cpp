// The DICOMDIR writer on folders of many small images.
//
//   dicomdir_bench make COUNT FOLDER [SERIES_SIZE [noid]]
//                                         writes COUNT images of 8x8 pixels: SERIES_SIZE images a
//                                         series (default 100), 4 series a study, one study a
//                                         patient; some studies lack their ID, some series their
//                                         number and some images their number, so that values are
//                                         invented. In large series (above 100) every second
//                                         series numbers its images backwards, so that each new
//                                         image goes before the others. With "noid" no image has a
//                                         Patient ID (as anonymised studies often have none): each
//                                         patient is known by its name alone
//   dicomdir_bench write FOLDER [NAME]    writes FOLDER/NAME (default DICOMDIR) as a download does
//                                         (mode 1) and prints the seconds it took
//   dicomdir_bench reference FOLDER NAME  the same through DCMTK's own interface alone, to compare
//                                         with dcmdump
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcddirif.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "output/CCDROMBurnAction.h"
#include "output/DicomDirBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kImagesPerSeries = 100;
constexpr int kSeriesPerStudy = 4;
constexpr int kLargestSeries = 100000;
constexpr const char* kRoot = "1.2.826.0.1.3680043.9.7133";

bool MakeImage(const fs::path& path, int patient, int series, int image, int number, bool patientIds) {
    DcmFileFormat file;
    DcmDataset* data = file.getDataset();
    const std::string study = std::string(kRoot) + ".1." + std::to_string(patient);
    const std::string seriesUid = study + "." + std::to_string(series);
    const std::string instance = seriesUid + "." + std::to_string(image);
    const std::string patientId = "PAT" + std::to_string(patient);
    data->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    data->putAndInsertString(DCM_SOPInstanceUID, instance.c_str());
    data->putAndInsertString(DCM_PatientName, ("BENCH^" + patientId).c_str());
    if (patientIds)
        data->putAndInsertString(DCM_PatientID, patientId.c_str());
    data->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
    data->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
    data->putAndInsertString(DCM_Modality, "CT");
    data->putAndInsertString(DCM_StudyDate, "20260101");
    data->putAndInsertString(DCM_StudyTime, "120000");
    if (patient % 3 != 0)
        data->putAndInsertString(DCM_StudyID, std::to_string(patient).c_str());
    if (series % 7 != 3)
        data->putAndInsertString(DCM_SeriesNumber, std::to_string(series).c_str());
    if (image % 10 != 5)
        data->putAndInsertString(DCM_InstanceNumber, std::to_string(number).c_str());
    data->putAndInsertUint16(DCM_Rows, 8);
    data->putAndInsertUint16(DCM_Columns, 8);
    data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    data->putAndInsertUint16(DCM_BitsAllocated, 16);
    data->putAndInsertUint16(DCM_BitsStored, 12);
    data->putAndInsertUint16(DCM_HighBit, 11);
    data->putAndInsertUint16(DCM_PixelRepresentation, 0);
    Uint16 pixels[64] = {};
    data->putAndInsertUint16Array(DCM_PixelData, pixels, 64);
    return file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

int Make(int count, const fs::path& folder, int seriesSize, bool patientIds) {
    for (int n = 0; n < count; ++n) {
        const int seriesIndex = n / seriesSize;
        const int patient = seriesIndex / kSeriesPerStudy + 1;
        const int series = seriesIndex % kSeriesPerStudy + 1;
        const int image = n % seriesSize + 1;
        const int number = seriesSize > kImagesPerSeries && series % 2 == 0 ? seriesSize + 1 - image : image;
        char relative[64];
        std::snprintf(relative, sizeof relative, "P%05d/SE%02d/IM%05d", patient, series, image);
        const fs::path path = folder / relative;
        fs::create_directories(path.parent_path());
        if (!MakeImage(path, patient, series, image, number, patientIds)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Write(const std::string& folder, const std::string& name) {
    const auto start = std::chrono::steady_clock::now();
    CCDROMBurnAction action;
    action.LoadFiles(folder + "/", "*", true);
    bool written = false;
    if (name == "DICOMDIR") {
        written = action.WriteDicomDir("dicomdir_bench", false, 1, folder + "/");
    } else {
        DicomDirBuilder dicomDir;
        written = action.CreateDicomDirectoryObject("dicomdir_bench", false, 1, dicomDir, folder + "/", name);
    }
    std::printf("RESULT %s: %zu entries, %.3f s\n", name.c_str(), action.Files.size(), Seconds(start));
    return written ? 0 : 1;
}

// DCMTK's interface alone, with the writer's options: every file added in the writer's order.
int Reference(const std::string& folder, const std::string& name) {
    const auto start = std::chrono::steady_clock::now();
    CCDROMBurnAction action;
    action.LoadFiles(folder + "/", "*", true);
    DicomDirInterface dicomDir;
    CCDROMBurnAction::SetDicomDirOptions(dicomDir, 1);
    const std::string path = folder + "/" + name;
    if (dicomDir.createNewDicomDir(DicomDirInterface::AP_GeneralPurposeDVDJPEG, path.c_str(), "HALVYN")
            .bad() ||
        dicomDir.setFilesetDescriptor("", "ISO_IR 100").bad())
        return 1;
    for (const std::string& entry : action.Files) {
        if (entry.rfind("FILE:", 0) != 0)
            continue;
        const std::string relative = entry.substr(5 + folder.size() + 1);
        if (relative.rfind("DICOMDIR", 0) != 0)
            dicomDir.addDicomFile(relative.c_str(), folder.c_str());
    }
    const bool wrote = dicomDir.writeDicomDir(EET_ExplicitLength, EGL_withoutGL).good();
    std::printf("RESULT %s (DCMTK alone): %.3f s\n", name.c_str(), Seconds(start));
    return wrote ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make" && argc >= 4 && argc <= 6 && (argc < 6 || std::string(argv[5]) == "noid")) {
        const int seriesSize = argc >= 5 ? std::atoi(argv[4]) : kImagesPerSeries;
        if (seriesSize < 1 || seriesSize > kLargestSeries) {
            std::fprintf(stderr, "the series size must be 1 to %d images\n", kLargestSeries);
            return 2;
        }
        return Make(std::atoi(argv[2]), argv[3], seriesSize, argc < 6);
    }
    if (command == "write" && (argc == 3 || argc == 4))
        return Write(argv[2], argc == 4 ? argv[3] : "DICOMDIR");
    if (command == "reference" && argc == 4)
        return Reference(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: dicomdir_bench make COUNT FOLDER [SERIES_SIZE [noid]] | write FOLDER [NAME] | "
                 "reference FOLDER NAME\n");
    return 2;
}
