// libFuzzer target for the DICOM reader's judgement of a file: every input is a file on disc that
// the finder asks "is this DICOM?" and, when it is, reads the elements it lists and shows the
// patient's name in the file's character set (ISO 2022 code extensions too). Whatever the file
// declares, the reader must not crash and must not ask for much more memory than the file holds
// (the script runs it with a malloc limit far below the lengths a file can declare), and a file it
// loads nests no deeper than the guard allows.
#include "FuzzFolder.h"
#include "FuzzNesting.h"
#include "model/CDICOMReader.h"
#include "model/DicomLengthCheck.h"
#include "model/DicomText.h"

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

const std::string& InputPath() {
    static const std::string path = fuzzsupport::NewFolder("dicom-reader-fuzz") + "/input.dcm";
    return path;
}

// Whether the file may be taken for a DICOMDIR, which the reader reads only up to its records: it
// names the directory storage class or holds a record sequence's tag anywhere.
bool MayBeDirectory(std::string_view bytes) {
    return bytes.find("1.2.840.10008.1.3.10") != std::string_view::npos ||
           bytes.find(std::string_view("\x04\x00\x20\x12", 4)) != std::string_view::npos;
}

// The reader reads the file through the bytes its guard read; DCMTK's own load of the file (a
// DICOMDIR aside) must load it too and give the same elements.
void ExpectReadAsTheToolkitLoadsIt(CDICOMReader& reader, std::string_view bytes) {
    if (MayBeDirectory(bytes) || !DicomLengthCheck::Fits(InputPath(), false))
        return;
    DcmFileFormat reference;
    if (reference
            .loadFile(OFFilename(InputPath().c_str()), EXS_Unknown, EGL_noChange,
                      CDICOMReader::kMaxReadLength)
            .bad()) {
        std::fprintf(stderr, "the reader loaded a file the toolkit's own load refuses\n");
        std::abort();
    }
    for (const uint32_t key :
         {0x00080005u, 0x00080020u, 0x00100010u, 0x00100020u, 0x0020000Du, 0x00200013u}) {
        const DcmTagKey tag(static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF));
        DcmElement* element = nullptr;
        const bool present = reference.getDataset()->findAndGetElement(tag, element, OFFalse).good();
        if (present != (reader.GetTagValue(tag.getGroup(), tag.getElement()) != CDICOMReader::kNoData)) {
            std::fprintf(stderr, "the reader and the toolkit's own load disagree on (%04X,%04X)\n",
                         tag.getGroup(), tag.getElement());
            std::abort();
        }
    }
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
        ExpectReadAsTheToolkitLoadsIt(reader, std::string_view(reinterpret_cast<const char*>(data), size));
    } else if (reader.GetTagValue(0x0020, 0x000D) != CDICOMReader::kNoData) {
        std::fprintf(stderr, "a file judged not DICOM still answers for its elements\n");
        std::abort();
    }
    return 0;
}
