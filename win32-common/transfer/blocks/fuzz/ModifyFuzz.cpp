// libFuzzer target for the server's tag modifications: every input is a modification list
// ("<Modifications><Modification><Tag>..</Tag><Value>..</Value></Modification>..") applied to a
// small DICOM file of a download, as the download applies it. The first byte picks the file's
// transfer syntax. Whatever the list says, the change ends without a crash and the file still
// loads afterwards, every value read.
#include "FuzzFolder.h"
#include "transfer/blocks/DownloadedFileEditor.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path& Sandbox() {
    static const fs::path sandbox = fuzzsupport::NewFolder("modify-fuzz");
    return sandbox;
}

constexpr E_TransferSyntax kSyntaxes[] = {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit,
                                          EXS_BigEndianExplicit, EXS_DeflatedLittleEndianExplicit};

// The bytes of a small CT file in each syntax: names, UIDs, a private element with its creator,
// a sequence, numbers of several VRs and a few pixels.
const std::string& Template(size_t syntax) {
    static std::string files[std::size(kSyntaxes)];
    std::string& file = files[syntax];
    if (!file.empty())
        return file;
    DcmFileFormat format;
    DcmDataset* data = format.getDataset();
    data->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    data->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.1.1");
    data->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.1.2");
    data->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.1.3");
    data->putAndInsertString(DCM_Modality, "CT");
    data->putAndInsertString(DCM_PatientName, "Doe^Jane");
    data->putAndInsertString(DCM_PatientID, "P-1");
    data->putAndInsertString(DCM_StudyDate, "20240102");
    data->putAndInsertString(DCM_StudyDescription, "Head");
    data->putAndInsertString(DCM_SliceThickness, "1.25");
    data->putAndInsertString(DCM_InstanceNumber, "7");
    data->putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "GEMS_IDEN_01");
    data->putAndInsertString(DcmTag(0x0009, 0x1002, EVR_SH), "CT01");
    DcmItem* item = nullptr;
    data->findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2);
    if (item != nullptr)
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3");
    data->putAndInsertUint16(DCM_Rows, 2);
    data->putAndInsertUint16(DCM_Columns, 2);
    data->putAndInsertUint16(DCM_BitsAllocated, 16);
    data->putAndInsertUint16(DCM_BitsStored, 12);
    data->putAndInsertUint16(DCM_HighBit, 11);
    data->putAndInsertUint16(DCM_PixelRepresentation, 0);
    data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    const Uint16 pixels[4] = {1, 2, 3, 4095};
    data->putAndInsertUint16Array(DCM_PixelData, pixels, 4);
    const fs::path path = Sandbox() / "template.dcm";
    if (format.saveFile(path.c_str(), kSyntaxes[syntax]).bad()) {
        std::fprintf(stderr, "the template file cannot be written\n");
        std::abort();
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    file = bytes.str();
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t syntax = data[0] % std::size(kSyntaxes);
    const std::string modifications(reinterpret_cast<const char*>(data + 1), size - 1);
    const fs::path file = Sandbox() / "image.dcm";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const std::string& bytes = Template(syntax);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    DownloadedFileEditor editor;
    if (editor.Modify(modifications, {file.string()}) != 1) {
        std::fprintf(stderr, "Modify did not count its one file\n");
        std::abort();
    }
    DcmFileFormat reread;
    OFCondition condition = reread.loadFile(file.c_str());
    if (condition.good())
        condition = reread.loadAllDataIntoMemory();
    if (condition.bad()) {
        std::fprintf(stderr, "the modified file no longer loads: %s\n", condition.text());
        std::abort();
    }
    return 0;
}
