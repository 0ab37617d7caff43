// libFuzzer target for the loads of a downloaded file: every input is a file a download wrote,
// which gets the server's changes, is converted for a PACS that takes another transfer syntax,
// and is added to a DICOMDIR, as the three outputs do. Whatever the file holds (sequences nested
// thousands of levels deep, lengths of gigabytes, values the toolkit throws at), each step ends
// with a result and no crash; a file left unchanged by a refused change is still the input. A file
// the guard lets the toolkit load nests no deeper than the guard allows.
#include "FuzzFolder.h"
#include "FuzzNesting.h"
#include "model/DicomLengthCheck.h"
#include "output/CCDROMBurnAction.h"
#include "output/CStoreJob.h"
#include "output/DicomDirBuilder.h"
#include "transfer/blocks/DownloadedFileEditor.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/oflog/oflog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path& Sandbox() {
    static const fs::path sandbox = fuzzsupport::NewFolder("downloaded-file-fuzz");
    return sandbox;
}

void WriteInput(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

constexpr const char* kModifications =
    "<Modifications>"
    "<Modification><Tag>1048592</Tag><Value>FUZZ^NAME</Value></Modification>"
    "<Modification><Tag>StudyDescription</Tag><Value>x</Value></Modification>"
    "</Modifications>";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The toolkit's own lines about each damaged file would drown the fuzzer's.
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path file = Sandbox() / "IM00001";

    // The load every output makes through the guard (a DICOMDIR refused, as each output refuses it).
    WriteInput(file, data, size);
    {
        DcmFileFormat loaded;
        if (DicomLengthCheck::LoadFile(loaded, file.string()).good())
            fuzzsupport::ExpectGuardedNesting(loaded, "a downloaded file");
    }

    // The server's changes.
    WriteInput(file, data, size);
    DownloadedFileEditor editor;
    if (editor.Modify(kModifications, {file.string()}) != 1) {
        std::fprintf(stderr, "Modify did not count its one file\n");
        std::abort();
    }

    // The conversion for a PACS that takes implicit little endian only.
    WriteInput(file, data, size);
    (void)CStoreJob::ConvertImage(file.string(), EXS_LittleEndianImplicit, nullptr);

    // The DICOMDIR writer.
    WriteInput(file, data, size);
    DicomDirBuilder builder;
    CCDROMBurnAction::SetDicomDirOptions(builder, 1);
    if (builder.Create(DicomDirInterface::AP_GeneralPurpose, (Sandbox() / "DICOMDIR").string(), "FUZZ")
            .good() &&
        builder.Add("IM00001", Sandbox().string()).good())
        (void)builder.Write(EET_ExplicitLength, EGL_withoutGL);
    return 0;
}
