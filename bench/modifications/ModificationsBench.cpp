// A server's tag modifications (the DLSeriesModifications reply) applied by
// DownloadedFileEditor::Modify to the files of a block.
//
//   modifications_bench COUNT FILES FOLDER   writes FILES small images into FOLDER (made when
//                                            missing), applies a list of COUNT modifications to
//                                            them and prints "RESULT <count> <files> <seconds>
//                                            <seconds a file>"
//
// The changes go round a few tags of the patient and the study, so the data set stays small and
// the time is the reading of the list and the changes themselves.
#include "transfer/blocks/DownloadedFileEditor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kRoot = "1.2.826.0.1.3680043.9.7133.3";
// Decimal group * 65536 + element, as the server names tags.
constexpr const char* kTags[] = {"1048592" /* PatientName */,           "1048608" /* PatientID */,
                                 "1048624" /* PatientBirthDate */,      "1048640" /* PatientSex */,
                                 "528432" /* StudyDescription */,       "524368" /* AccessionNumber */,
                                 "524432" /* ReferringPhysicianName */, "528446" /* SeriesDescription */};

bool MakeImage(const fs::path& path, int number) {
    DcmFileFormat file;
    DcmDataset* data = file.getDataset();
    const std::string instance = std::string(kRoot) + ".1." + std::to_string(number);
    data->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    data->putAndInsertString(DCM_SOPInstanceUID, instance.c_str());
    data->putAndInsertString(DCM_PatientName, "BENCH^PATIENT");
    data->putAndInsertString(DCM_PatientID, "BENCH");
    data->putAndInsertString(DCM_StudyInstanceUID, (std::string(kRoot) + ".2").c_str());
    data->putAndInsertString(DCM_SeriesInstanceUID, (std::string(kRoot) + ".3").c_str());
    data->putAndInsertString(DCM_Modality, "CT");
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

std::string ModificationList(int count) {
    std::string xml = "<modifications>\n";
    for (int n = 0; n < count; ++n)
        xml += std::string("<modification><tag>") + kTags[n % std::size(kTags)] + "</tag><value>VALUE" +
               std::to_string(n) + "</value></modification>\n";
    return xml + "</modifications>\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: modifications_bench COUNT FILES FOLDER\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int files = std::atoi(argv[2]);
    const fs::path folder = argv[3];
    if (count < 0 || files < 1) {
        std::fprintf(stderr, "COUNT must be 0 or more and FILES 1 or more\n");
        return 2;
    }
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int n = 0; n < files; ++n) {
        const fs::path path = folder / ("IM" + std::to_string(n));
        if (!MakeImage(path, n)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        paths.push_back(path.string());
    }
    const std::string list = ModificationList(count);
    const auto start = std::chrono::steady_clock::now();
    DownloadedFileEditor editor;
    const int changed = editor.Modify(list, paths);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("RESULT %d %d %.3f %.4f\n", count, files, seconds, seconds / files);
    return changed == files ? 0 : 1;
}
