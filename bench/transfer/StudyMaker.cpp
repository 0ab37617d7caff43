// Inputs of the transfer benchmarks: studies of generated CT images and the tracking file that
// hands them to the agent's upload.
//   bench_studies inputs ct|random SIZE_MB FOLDER
//       Writes 512x512 16-bit CT images (explicit little endian) until SIZE_MB are written.
//       "ct": a slice through a body (air, fat, soft tissue, lungs, bone) with scanner noise,
//       changing from slice to slice, which compresses as real CT does; "random": pixel data of
//       random bits, which does not compress. A folder already holding the same set is kept.
//   bench_studies images COUNT FOLDER
//       Writes COUNT small images (64x64, random pixels): an upload whose cost is per image.
//   bench_studies tracking FOLDER HOST USER CODE OUT
//       Writes the tracking file OUT: the process record (HOST, port 443, USER, access code CODE)
//       and one study with every image of FOLDER.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/CUADICOMEntry.h"
#include "model/CUADatabase.h"
#include "model/CUAProcess.h"
#include "model/CUAStudyEntry.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSide = 512;
constexpr const char* kStudyUid = "1.2.826.0.1.3680043.10.1001.1";
constexpr const char* kSeriesUid = "1.2.826.0.1.3680043.10.1001.1.1";

// Stored values are Hounsfield units + 1024 (rescale intercept -1024), 12 bits stored.
uint16_t Stored(double hu) {
    return static_cast<uint16_t>(std::clamp(hu + 1024.0, 0.0, 4095.0));
}

bool Inside(double x, double y, double cx, double cy, double rx, double ry) {
    const double dx = (x - cx) / rx;
    const double dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1.0;
}

// One axial slice; `z` in 0..1 moves the anatomy along the body's axis.
void CtSlice(std::vector<uint16_t>& pixels, double z, std::mt19937_64& random) {
    std::normal_distribution<double> noise(0.0, 20.0);
    const double lung = 0.55 + 0.25 * std::sin(z * 3.1);
    for (int row = 0; row < kSide; ++row) {
        for (int column = 0; column < kSide; ++column) {
            const double x = column;
            const double y = row;
            double hu = -1000.0;
            const bool inView = Inside(x, y, 256, 256, 256, 256);
            if (Inside(x, y, 256, 262, 200, 150)) {
                hu = -90.0; // fat under the skin
                if (Inside(x, y, 256, 262, 185, 136))
                    hu = 40.0; // soft tissue
                if (Inside(x, y, 180, 250, 60 * lung + 10, 85 * lung + 10) ||
                    Inside(x, y, 332, 250, 60 * lung + 10, 85 * lung + 10))
                    hu = -850.0 + 40.0 * std::sin(x * 0.21) * std::cos(y * 0.17);
                if (Inside(x, y, 256, 365, 26, 22) && !Inside(x, y, 256, 365, 16, 13))
                    hu = 650.0; // vertebra
                if (Inside(x, y, 256, 210 + 20 * z, 34, 30))
                    hu = 55.0; // heart
            } else if (row > 430 && row < 446) {
                hu = 200.0; // the table
            }
            if (inView)
                hu += noise(random); // scanner noise, air included, inside the field of view
            pixels[static_cast<size_t>(row) * kSide + column] = Stored(hu);
        }
    }
}

void RandomSlice(std::vector<uint16_t>& pixels, std::mt19937_64& random) {
    for (size_t i = 0; i < pixels.size(); i += 4) {
        const uint64_t word = random();
        for (size_t k = 0; k < 4; ++k)
            pixels[i + k] = static_cast<uint16_t>(word >> (16 * k));
    }
}

bool WriteImage(const std::string& path, int number, const std::vector<uint16_t>& pixels, int side = kSide) {
    DcmFileFormat file;
    DcmDataset* data = file.getDataset();
    const std::string sop = std::string(kSeriesUid) + "." + std::to_string(number + 1);
    data->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    data->putAndInsertString(DCM_SOPInstanceUID, sop.c_str());
    data->putAndInsertString(DCM_StudyInstanceUID, kStudyUid);
    data->putAndInsertString(DCM_SeriesInstanceUID, kSeriesUid);
    data->putAndInsertString(DCM_Modality, "CT");
    data->putAndInsertString(DCM_PatientName, "Bench^Throughput");
    data->putAndInsertString(DCM_PatientID, "BENCH-1");
    data->putAndInsertString(DCM_StudyDate, "20260101");
    data->putAndInsertString(DCM_StudyDescription, "Transfer benchmark");
    data->putAndInsertString(DCM_SeriesNumber, "1");
    data->putAndInsertString(DCM_InstanceNumber, std::to_string(number + 1).c_str());
    data->putAndInsertString(DCM_RescaleIntercept, "-1024");
    data->putAndInsertString(DCM_RescaleSlope, "1");
    data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    data->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(side));
    data->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(side));
    data->putAndInsertUint16(DCM_BitsAllocated, 16);
    data->putAndInsertUint16(DCM_BitsStored, 12);
    data->putAndInsertUint16(DCM_HighBit, 11);
    data->putAndInsertUint16(DCM_PixelRepresentation, 0);
    data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    return file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

// True when FOLDER already holds the inputs STAMP describes (a run before made them); otherwise
// it is emptied for them.
bool AlreadyMade(const std::string& folder, const std::string& stamp) {
    if (std::ifstream in(fs::path(folder) / ".made"); in) {
        const std::string was((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (was == stamp)
            return true;
    }
    fs::remove_all(folder);
    fs::create_directories(folder);
    return false;
}

int MakeInputs(const std::string& kind, long long megabytes, const std::string& folder) {
    if (kind != "ct" && kind != "random") {
        std::fprintf(stderr, "bench_studies: kind must be ct or random\n");
        return 2;
    }
    const std::string stamp = kind + " " + std::to_string(megabytes) + "\n";
    if (AlreadyMade(folder, stamp))
        return 0;
    std::mt19937_64 random(kind == "ct" ? 11 : 7);
    std::vector<uint16_t> pixels(static_cast<size_t>(kSide) * kSide);
    const long long wanted = megabytes * 1000 * 1000;
    long long made = 0;
    const int slices = static_cast<int>(wanted / (kSide * kSide * 2)) + 1;
    for (int n = 0; made < wanted; ++n) {
        if (kind == "ct")
            CtSlice(pixels, static_cast<double>(n) / slices, random);
        else
            RandomSlice(pixels, random);
        char name[32];
        std::snprintf(name, sizeof name, "img-%05d.dcm", n);
        const std::string path = (fs::path(folder) / name).string();
        if (!WriteImage(path, n, pixels)) {
            std::fprintf(stderr, "bench_studies: cannot write %s\n", path.c_str());
            return 1;
        }
        made += static_cast<long long>(fs::file_size(path));
    }
    std::ofstream(fs::path(folder) / ".made") << stamp;
    return 0;
}

// COUNT small images (64x64, random pixels, about 8.5 KB each) in FOLDER; kept when already made.
int MakeSmallImages(int count, const std::string& folder) {
    constexpr int kSmallSide = 64;
    const std::string stamp = "small " + std::to_string(count) + "\n";
    if (AlreadyMade(folder, stamp))
        return 0;
    std::mt19937_64 random(5);
    std::vector<uint16_t> pixels(static_cast<size_t>(kSmallSide) * kSmallSide);
    for (int n = 0; n < count; ++n) {
        RandomSlice(pixels, random);
        char name[32];
        std::snprintf(name, sizeof name, "img-%06d.dcm", n);
        const std::string path = (fs::path(folder) / name).string();
        if (!WriteImage(path, n, pixels, kSmallSide)) {
            std::fprintf(stderr, "bench_studies: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    std::ofstream(fs::path(folder) / ".made") << stamp;
    return 0;
}

int MakeTracking(const std::string& folder, const std::string& host, const std::string& user,
                 const std::string& code, const std::string& out) {
    std::vector<fs::path> images;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".dcm")
            images.push_back(entry.path());
    std::sort(images.begin(), images.end());
    CUADatabase database;
    database.Path = out;
    auto process = std::make_unique<CUAProcess>();
    process->RemoteHost = host;
    process->RemotePort = 443;
    process->UserName = user;
    process->ApiKey = code;
    database.Entries.push_back(std::move(process));
    auto study = std::make_unique<CUAStudyEntry>();
    study->StudyInstanceUID = kStudyUid;
    int n = 0;
    for (const fs::path& image : images) {
        auto entry = std::make_unique<CUADICOMEntry>();
        entry->StudyInstanceUID = kStudyUid;
        entry->SeriesInstanceUID = kSeriesUid;
        entry->SOPInstanceUID = std::string(kSeriesUid) + "." + std::to_string(++n);
        entry->FilePath = fs::absolute(image).string();
        entry->FileSizeBytes = static_cast<uint32_t>(fs::file_size(image));
        entry->PatientName = "Bench^Throughput";
        entry->PatientID = "BENCH-1";
        entry->Modality = "CT";
        study->AddDICOMEntry(std::move(entry));
    }
    database.Entries.push_back(std::move(study));
    return database.Save() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "inputs")
        return MakeInputs(args[1], std::stoll(args[2]), args[3]);
    if (args.size() == 3 && args[0] == "images")
        return MakeSmallImages(std::stoi(args[1]), args[2]);
    if (args.size() == 6 && args[0] == "tracking")
        return MakeTracking(args[1], args[2], args[3], args[4], args[5]);
    std::fprintf(stderr, "usage: bench_studies inputs ct|random SIZE_MB FOLDER\n"
                         "       bench_studies images COUNT FOLDER\n"
                         "       bench_studies tracking FOLDER HOST USER CODE OUT\n");
    return 2;
}
