// libFuzzer target for the DICOM reader's judgement of a file: every input is a file on disc that
// the finder asks "is this DICOM?" and, when it is, reads the elements it lists and shows the
// patient's name in the file's character set (ISO 2022 code extensions too). Whatever the file
// declares, the reader must not crash and must not ask for much more memory than the file holds
// (the script runs it with a malloc limit far below the lengths a file can declare), and a file it
// loads nests no deeper than the guard allows.
#include "FuzzFolder.h"
#include "FuzzNesting.h"
#include "model/CDICOMReader.h"
#include "model/DicomText.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

const std::string& InputPath() {
    static const std::string path = fuzzsupport::NewFolder("dicom-reader-fuzz") + "/input.dcm";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file(InputPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // One reader for many files, as the finder's search uses it.
    static CDICOMReader reader;
    if (reader.isDICOM(InputPath())) {
        fuzzsupport::ExpectGuardedNesting(reader, "the reader");
        for (const uint32_t key : {0x0020000Du, 0x0020000Eu, 0x00080018u, 0x00100010u, 0x00100020u,
                                   0x00080020u, 0x00080060u, 0x00280010u, 0x7FE00010u}) {
            (void)reader.GetTagValue(static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF));
        }
        (void)DicomTextToUtf8(reader.GetTagValue(0x0010, 0x0010), reader.GetTagValue(0x0008, 0x0005),
                              DicomValueKind::PersonName);
    } else if (reader.GetTagValue(0x0020, 0x000D) != CDICOMReader::kNoData) {
        std::fprintf(stderr, "a file judged not DICOM still answers for its elements\n");
        std::abort();
    }
    return 0;
}
