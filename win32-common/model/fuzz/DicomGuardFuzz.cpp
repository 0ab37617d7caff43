// libFuzzer target that holds the guard of outside DICOM files against the toolkit itself: every
// input is a file the guard judges and the toolkit then loads, on a thread whose stack is large
// enough for the deepest nesting an input can hold. A file the guard passes must load no deeper
// than it allows and within a bound of time, and (the script's malloc limit) ask for no more
// memory than a real image; a file it refuses as nested too deep must be read that deep by the
// toolkit too (or not be read at all), so that the guard reads the bytes as the toolkit does. Files
// it refuses for their cost (memory, time) are not loaded, nor deflated ones refused as too deep:
// the guard judges no more of those than their nesting, and the toolkit holds every value of a
// deflated data set in memory (of a plain file it leaves long values in the file).
#include "FuzzFolder.h"
#include "FuzzNesting.h"
#include "model/DicomLengthCheck.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The stack of the loading thread: the toolkit recurses a few frames per level of nesting, and an
// input of 1 MB nests some 60,000 levels.
constexpr size_t kLoadStack = size_t{4} << 30;
// A file the guard passes loads within this (under AddressSanitizer; the toolkit alone takes a
// small part of it for any real file).
constexpr auto kLoadTime = std::chrono::seconds(10);

const std::string& InputPath() {
    static const std::string path = fuzzsupport::NewFolder("dicom-guard-fuzz") + "/input.dcm";
    return path;
}

// Whether the meta group names a deflated transfer syntax (the meta group alone is read, as deep as
// it nests).
bool Deflated(const std::string& path) {
    DcmInputFileStream stream(OFFilename(path.c_str()));
    DcmMetaInfo meta;
    meta.transferInit();
    const bool read = stream.good() && meta.read(stream, EXS_Unknown, EGL_noChange, 4096).good();
    meta.transferEnd();
    OFString syntax;
    return read && meta.findAndGetOFString(DCM_TransferSyntaxUID, syntax).good() &&
           DcmXfer(syntax.c_str()).getStreamCompression() == ESC_zlib;
}

struct Load {
    const std::string* Path = nullptr;
    bool SkipDeflated = false; // no load of a deflated file (Skipped then)
    bool Skipped = false;
    bool Read = false;
    int Depth = 0;
    std::chrono::steady_clock::duration Took{};
};

void* LoadOnItsStack(void* argument) {
    auto& load = *static_cast<Load*>(argument);
    if (load.SkipDeflated && Deflated(*load.Path)) {
        load.Skipped = true;
        return nullptr;
    }
    const auto start = std::chrono::steady_clock::now();
    DcmFileFormat file;
    load.Read = file.loadFile(OFFilename(load.Path->c_str())).good();
    load.Took = std::chrono::steady_clock::now() - start;
    load.Depth =
        std::max(fuzzsupport::Nesting(*file.getMetaInfo()), fuzzsupport::Nesting(*file.getDataset()));
    return nullptr;
}

// The toolkit's load of the file, as deep as the file nests (a meta group too), on a thread of its
// own that is joined before this returns; none of a deflated file with `skipDeflated`.
Load LoadWithTheToolkit(const std::string& path, bool skipDeflated) {
    Load load;
    load.Path = &path;
    load.SkipDeflated = skipDeflated;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kLoadStack);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, LoadOnItsStack, &load) != 0) {
        std::perror("pthread_create");
        std::abort();
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    return load;
}

[[noreturn]] void Disagree(const char* what, const std::string& reason, const Load& load) {
    std::fprintf(stderr,
                 "the guard and the toolkit disagree: %s (guard: \"%s\"; toolkit: %s, %d levels, %.1f s)\n",
                 what, reason.c_str(), load.Read ? "read" : "failed", load.Depth,
                 std::chrono::duration<double>(load.Took).count());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file(InputPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const Outcome fits = DicomLengthCheck::Fits(InputPath());
    const bool passed = fits.IsOk();
    const std::string& reason = fits.Words();
    const bool tooDeep = reason.find("sequences nest deeper than") != std::string::npos;
    if (!passed && !tooDeep)
        return 0;
    const Load load = LoadWithTheToolkit(InputPath(), !passed);
    if (load.Skipped)
        return 0;
    if (passed && load.Depth > DicomLengthCheck::kMaxNesting)
        Disagree("the toolkit nests deeper than the guard allows", reason, load);
    if (passed && load.Took > kLoadTime)
        Disagree("a file the guard passed takes the toolkit too long", reason, load);
    if (tooDeep && load.Read && load.Depth <= DicomLengthCheck::kMaxNesting)
        Disagree("the guard found a nesting the toolkit does not read", reason, load);
    return 0;
}
