#include "model/CDICOMReader.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "model/DcmtkLogRoute.h"
#include "model/DicomLengthCheck.h"
#include "model/tests/ModelTestSupport.h"
#include "tools/testsupport/DamagedDicom.h"
#include "tools/testsupport/NestedDicom.h"
#include "tools/testsupport/TestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using model_test::SampleFolder;

// Elements the finder, the upload and the control read, and a few of other kinds.
const char* const kTags[] = {"0008,0008", "0008,0016", "0008,0018", "0008,0020", "0008,0021", "0008,0023",
                             "0008,0030", "0008,0031", "0008,0033", "0008,0060", "0008,1030", "0008,103e",
                             "0010,0010", "0010,0020", "0020,000d", "0020,000e", "0020,0011", "0020,0013",
                             "0028,0010", "0028,0011", "0028,0030", "0018,0050", "0004,1130", "0004,1200"};

// dcmdump prints decimal strings as stored; the reader gives each value without padding.
std::string TrimValues(const std::string& joined) {
    std::string result;
    size_t start = 0;
    while (true) {
        const size_t end = joined.find('\\', start);
        std::string value = joined.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t first = value.find_first_not_of(' ');
        const size_t last = value.find_last_not_of(' ');
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        result += value;
        if (end == std::string::npos) {
            return result;
        }
        result += '\\';
        start = end + 1;
    }
}

void ExpectAgreesWithDcmdump(CDICOMReader& reader, const std::string& path,
                             const std::map<std::string, std::string>& dumped) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(reader.isDICOM(path));
    EXPECT_EQ(reader.GetPath(), path);
    ASSERT_FALSE(dumped.empty());
    for (const char* tag : kTags) {
        const uint16_t group = static_cast<uint16_t>(std::stoul(std::string(tag, 4), nullptr, 16));
        const uint16_t element = static_cast<uint16_t>(std::stoul(std::string(tag + 5, 4), nullptr, 16));
        const auto found = dumped.find(tag);
        const std::string expected = found == dumped.end() ? "NO-DCM-DATA" : TrimValues(found->second);
        EXPECT_EQ(TrimValues(reader.GetTagValue(group, element)), expected) << tag;
    }
}

// Reads every file with one reader, as the finder does, and compares with dcmdump.
void ExpectFilesAgreeWithDcmdump(const std::vector<std::string>& paths) {
    const auto dumps = model_test::DcmdumpElementsOfFiles(paths);
    ASSERT_EQ(dumps.size(), paths.size());
    CDICOMReader reader;
    for (size_t i = 0; i < paths.size(); ++i) {
        ExpectAgreesWithDcmdump(reader, paths[i], dumps[i]);
    }
}

TEST(DICOMReader, SampleFilesOfEveryEncodingAgreeWithDcmdump) {
    const char* const files[] = {
        "CT_small.dcm",            // explicit VR little endian
        "MR_small_implicit.dcm",   // implicit VR
        "MR_small_bigendian.dcm",  // explicit VR big endian
        "ExplVR_BigEndNoMeta.dcm", // big endian without file header
        "ExplVR_LitEndNoMeta.dcm", // little endian without file header
        "JPEG2000.dcm",            // JPEG 2000
        "SC_rgb_jpeg_dcmtk.dcm",   // JPEG baseline
        "JPEG-lossy.dcm",          // JPEG extended
        "MR_small_RLE.dcm",        // RLE
        "SC_rgb_rle_2frame.dcm",   // RLE, two frames
        "image_dfl.dcm",           // deflated
        "dicomdirtests/DICOMDIR",  // the directory record file itself
    };
    std::vector<std::string> paths;
    for (const char* file : files) {
        paths.push_back(SampleFolder() + "/" + file);
    }
    ExpectFilesAgreeWithDcmdump(paths);
}

TEST(DICOMReader, EveryFileOfTheDicomdirTreeAgreesWithDcmdump) {
    std::vector<std::string> paths;
    for (const auto& item :
         std::filesystem::recursive_directory_iterator(SampleFolder() + "/dicomdirtests")) {
        const std::string name = item.path().filename().string();
        if (item.is_regular_file() && name.rfind("DICOMDIR", 0) != 0 && name.rfind("README", 0) != 0) {
            paths.push_back(item.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_GT(paths.size(), 20u);
    ExpectFilesAgreeWithDcmdump(paths);
}

TEST(DICOMReader, MultipleValuesAreJoinedAndAbsentElementsAreMarked) {
    CDICOMReader reader;
    ASSERT_TRUE(reader.isDICOM(SampleFolder() + "/CT_small.dcm"));
    EXPECT_EQ(reader.GetTagValue(0x0008, 0x0008), "ORIGINAL\\PRIMARY\\AXIAL");
    EXPECT_EQ(reader.GetTagValue(0x0010, 0x0010), "CompressedSamples^CT1");
    EXPECT_EQ(reader.GetTagValue(0x0028, 0x0010), "128");
    EXPECT_EQ(reader.GetTagValue(0x0009, 0x0001), "NO-DCM-DATA");
    // Group-length and meta-header elements are not in the data set.
    EXPECT_EQ(reader.GetTagValue(0x0002, 0x0010), "NO-DCM-DATA");
}

class DICOMReaderFiles : public model_test::TempFolderTest {
protected:
    // The guard refuses the file with words holding `cause`, the reader does not take it, and the
    // guarded load refuses it with "not read: " and `loadCause` (the words' start).
    static void ExpectRefusedBeforeLoading(const std::string& path, const std::string& cause,
                                           const std::string& loadCause) {
        // Asserted first: a file the guard passes could end the process in the load below.
        const Outcome fits = DicomLengthCheck::Fits(path);
        ASSERT_FALSE(fits);
        EXPECT_NE(fits.Words().find(cause), std::string::npos) << fits.Words();
        CDICOMReader reader;
        EXPECT_FALSE(reader.isDICOM(path));
        DcmFileFormat file;
        const OFCondition loaded = DicomLengthCheck::LoadFile(file, path);
        EXPECT_TRUE(loaded.bad());
        EXPECT_NE(std::string(loaded.text()).find("not read: " + loadCause), std::string::npos)
            << loaded.text();
    }
    // The guard passes the file and the reader reads it: its patient id is DEEP1.
    static void ExpectRead(const std::string& path) {
        const Outcome fits = DicomLengthCheck::Fits(path);
        EXPECT_TRUE(fits) << fits.Words();
        CDICOMReader reader;
        ASSERT_TRUE(reader.isDICOM(path));
        EXPECT_EQ(reader.GetTagValue(0x0010, 0x0020), "DEEP1");
    }
};

TEST_F(DICOMReaderFiles, EmptyElementsAndFilesWithoutHeader) {
    // A data set written without the file header, with an empty element.
    DcmFileFormat file;
    DcmDataset* dataset = file.getDataset();
    dataset->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
    dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
    dataset->putAndInsertString(DCM_PatientName, "");
    dataset->putAndInsertString(DCM_PatientID, "ID-1");
    dataset->putAndInsertString(DCM_ImageType, "DERIVED\\SECONDARY");
    const std::string path = PathOf("bare.dcm");
    ASSERT_TRUE(dataset->saveFile(path.c_str(), EXS_LittleEndianImplicit).good());

    CDICOMReader reader;
    ASSERT_TRUE(reader.isDICOM(path));
    EXPECT_EQ(reader.GetTagValue(0x0010, 0x0010), "");
    EXPECT_EQ(reader.GetTagValue(0x0010, 0x0020), "ID-1");
    EXPECT_EQ(reader.GetTagValue(0x0008, 0x0008), "DERIVED\\SECONDARY");
    EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "NO-DCM-DATA");
}

// A crafted value of a million empty values (a Patient Name of backslashes, as a file in implicit
// encoding can hold) is read whole, each value once: read value by value, each read scanning the
// whole text, it would keep the reader busy for half an hour.
TEST_F(DICOMReaderFiles, AValueOfAMillionValuesIsReadInOnePass) {
    const std::string backslashes(1000000, '\\');
    DcmFileFormat file;
    DcmDataset* dataset = file.getDataset();
    dataset->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
    dataset->putAndInsertString(DCM_PatientName, backslashes.c_str());
    dataset->putAndInsertString(DCM_ImageType, "ORIGINAL \\ PRIMARY\\\\AXIAL ");
    const std::string path = PathOf("backslashes.dcm");
    ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianImplicit).good());

    CDICOMReader reader;
    ASSERT_TRUE(reader.isDICOM(path));
    EXPECT_EQ(reader.GetTagValue(0x0010, 0x0010), backslashes);
    // Each value is trimmed as the toolkit trims it in place: code strings lose their blanks.
    EXPECT_EQ(reader.GetTagValue(0x0008, 0x0008), "ORIGINAL\\PRIMARY\\\\AXIAL");
}

// The reader reads a file through the bytes its guard read: elements past its first bytes and
// across its buffer's stretches, values the toolkit leaves in the file until they are asked for,
// and elements after a value it skips, in every encoding, with and without the file header, read
// as the toolkit's own load of the file reads them.
TEST_F(DICOMReaderFiles, ElementsPastTheHeadReadAsTheToolkitReadsThemInEveryEncoding) {
    DcmFileFormat file;
    DcmDataset* dataset = file.getDataset();
    dataset->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
    dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1.1");
    dataset->putAndInsertString(DCM_StudyDescription, std::string(5000, 'D').c_str()); // left in the file
    // Private values of 3000 bytes (read at once) across the first 8 KB and the 16 KB stretches,
    // then one of 20,000 (left in the file).
    dataset->putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "PEROVEX TEST");
    for (Uint16 element = 0x1001; element <= 0x1008; ++element) {
        const std::vector<Uint8> value(3000, static_cast<Uint8>(element));
        dataset->putAndInsertUint8Array(DcmTag(0x0009, element, EVR_OB), value.data(), value.size());
    }
    const std::vector<Uint8> longValue(20000, 7);
    dataset->putAndInsertUint8Array(DcmTag(0x0009, 0x1009, EVR_OB), longValue.data(), longValue.size());
    const std::string longName = "LONG^" + std::string(6000, 'N');
    dataset->putAndInsertString(DCM_PatientName, longName.c_str()); // left in the file
    dataset->putAndInsertString(DCM_PatientID, "PAST-THE-HEAD");
    dataset->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1.2");
    dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1.3");
    dataset->putAndInsertString(DCM_InstanceNumber, "12");
    dataset->putAndInsertUint16(DCM_Rows, 100);
    dataset->putAndInsertUint16(DCM_Columns, 200);
    const std::vector<Uint16> pixels(100 * 200, 1);
    dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());

    const std::pair<E_TransferSyntax, const char*> syntaxes[] = {
        {EXS_LittleEndianExplicit, "explicit-little"},
        {EXS_LittleEndianImplicit, "implicit-little"},
        {EXS_BigEndianExplicit, "explicit-big"},
        {EXS_DeflatedLittleEndianExplicit, "deflated"},
    };
    const std::pair<DcmTagKey, std::string> expected[] = {
        {DCM_StudyDescription, std::string(5000, 'D')},
        {DCM_PatientName, longName},
        {DCM_PatientID, "PAST-THE-HEAD"},
        {DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1.2"},
        {DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1.3"},
        {DCM_InstanceNumber, "12"},
        {DCM_Rows, "100"},
        {DCM_Columns, "200"},
    };
    CDICOMReader reader; // one reader for all, as the finder has
    for (const auto& [syntax, name] : syntaxes) {
        for (const bool withHeader : {true, false}) {
            if (syntax == EXS_DeflatedLittleEndianExplicit && !withHeader)
                continue; // only the file header can tell that a data set is deflated
            const std::string path = PathOf(std::string(name) + (withHeader ? ".dcm" : "-no-header.dcm"));
            SCOPED_TRACE(path);
            ASSERT_TRUE(file.saveFile(path.c_str(), syntax, EET_ExplicitLength, EGL_recalcGL, EPD_noChange, 0,
                                      0, withHeader ? EWM_fileformat : EWM_dataset)
                            .good());
            if (syntax != EXS_DeflatedLittleEndianExplicit) {
                ASSERT_GT(std::filesystem::file_size(path), 40000u);
            }
            DcmFileFormat reference;
            ASSERT_TRUE(reference.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 4096).good());
            ASSERT_TRUE(reader.isDICOM(path));
            EXPECT_EQ(reader.GetFileSize(), std::filesystem::file_size(path));
            for (const auto& [tag, value] : expected) {
                OFString loaded;
                reference.getDataset()->findAndGetOFStringArray(tag, loaded);
                EXPECT_EQ(reader.GetTagValue(tag.getGroup(), tag.getElement()), value) << tag.toString();
                EXPECT_EQ(reader.GetTagValue(tag.getGroup(), tag.getElement()), loaded.c_str())
                    << tag.toString();
            }
        }
    }
}

TEST_F(DICOMReaderFiles, AFailedLoadLeavesNothingOfThePreviousFile) {
    model_test::WriteBytes(PathOf("notes.txt"), std::vector<uint8_t>(300, 'x'));
    auto truncated = model_test::ReadBytes(SampleFolder() + "/CT_small.dcm");
    truncated.resize(900);
    model_test::WriteBytes(PathOf("truncated.dcm"), truncated);

    const std::string failing[] = {PathOf("missing.dcm"), PathOf("notes.txt"), PathOf("truncated.dcm"),
                                   folder, SampleFolder() + "/MR_truncated.dcm"};
    for (const auto& path : failing) {
        SCOPED_TRACE(path);
        CDICOMReader reader;
        ASSERT_TRUE(reader.isDICOM(SampleFolder() + "/CT_small.dcm"));
        ASSERT_EQ(reader.GetTagValue(0x0010, 0x0010), "CompressedSamples^CT1");
        const bool loaded = reader.isDICOM(path);
        if (!loaded) {
            EXPECT_EQ(reader.GetTagValue(0x0010, 0x0010), "NO-DCM-DATA");
            EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "NO-DCM-DATA");
        } else {
            // A file the toolkit accepts in part must answer for itself, not for CT_small.
            EXPECT_NE(reader.GetTagValue(0x0010, 0x0010), "CompressedSamples^CT1");
        }
        EXPECT_EQ(reader.GetPath(), path);
    }
    CDICOMReader fresh;
    EXPECT_EQ(fresh.GetTagValue(0x0010, 0x0010), "NO-DCM-DATA");
}

TEST(DICOMReader, OneReaderAnswersForTheLastFileLoaded) {
    CDICOMReader reader;
    ASSERT_TRUE(reader.isDICOM(SampleFolder() + "/CT_small.dcm"));
    const std::string first = reader.GetTagValue(0x0020, 0x000D);
    ASSERT_TRUE(reader.isDICOM(SampleFolder() + "/MR_small.dcm"));
    const std::string second = reader.GetTagValue(0x0020, 0x000D);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, model_test::DcmdumpElements(SampleFolder() + "/MR_small.dcm").at("0020,000d"));
    EXPECT_EQ(reader.GetTagValue(0x0010, 0x0010), "CompressedSamples^MR1");
}

} // namespace

// A deflated data set cannot leave long values in the file: DCMTK would allocate every declared
// length at once. A length beyond what the data set holds is refused before the load, wherever the
// element sits; sound deflated files still load.
TEST_F(DICOMReaderFiles, DeflatedLengthsBeyondTheDataSetAreRefusedBeforeLoading) {
    const std::string script = R"PY(
import functools, struct, sys, zlib
def el(g, e, vr, value, length=None):
    length = len(value) if length is None else length
    if vr in (b"OB", b"OW", b"SQ", b"UN", b"UT"):
        return struct.pack("<HH", g, e) + vr + b"\0\0" + struct.pack("<I", length) + value
    return struct.pack("<HH", g, e) + vr + struct.pack("<H", length) + value
body = el(2, 0x10, b"UI", b"1.2.840.10008.1.2.1.99\0")
meta = b"\0" * 128 + b"DICM" + el(2, 0, b"UL", struct.pack("<I", len(body))) + body
uid = el(0x20, 0xD, b"UI", b"1.2.3.4\0")
# Implicit little endian, the content of an unknown element of undefined length.
imp = lambda g, e, value, length=None: struct.pack("<HHI", g, e, len(value) if length is None else length) + value
U, huge = 0xFFFFFFFF, 3700000000
item = lambda content: b"\xfe\xff\x00\xe0" + struct.pack("<I", U) + content + b"\xfe\xff\x0d\xe0\0\0\0\0"
sized = lambda content: b"\xfe\xff\x00\xe0" + struct.pack("<I", len(content)) + content
end = b"\xfe\xff\xdd\xe0\0\0\0\0"
cases = {
    "pixel": uid + el(0x7FE0, 0x10, b"OB", b"\0" * 16, huge),
    "first": el(0x8, 0x119, b"UT", b"x" * 8, huge) + uid,
    "nested": uid + el(0x8, 0x1115, b"SQ", item(el(0x8, 0x1150, b"UN", b"\0" * 8, huge)), U),
    "unknown": uid + el(0x9, 0x1010, b"UN", item(imp(0x9, 0x1011, b"\0" * 8, huge)) + end, U),
    "unknown-nested": uid + el(0x9, 0x1010, b"UN", item(imp(0x8, 0x1115, item(imp(0x8, 0x1150, b"\0" * 8, huge)) + end, U)) + end, U),
    "unknown-sized": uid + el(0x9, 0x1010, b"UN", sized(imp(0x8, 0x1115, sized(imp(0x8, 0x1140, item(imp(0x8, 0x1150, b"\0" * 8, huge)) + end, U)))) + end, U),
    "unknown-odd-tag": uid + el(0x9, 0x1010, b"UN", item(imp(0xFFFE, 0x0D0D, b"\0" * 8, huge)) + end, U),
    "unknown-vr": uid + struct.pack("<HH", 0x11, 0x10) + b"QQ\0\0" + struct.pack("<I", huge),
    "after-odd-vr": struct.pack("<HH", 0x11, 0x10) + b"\x01\x02\0\0" + el(0x11, 0x11, b"UT", b"", huge) + uid,
    "deep": uid + el(0x9, 0x1010, b"UN", functools.reduce(lambda inner, _: item(imp(0x8, 0x1115, inner + end, U)), range(70), imp(0x8, 0x1150, b"\0" * 8, huge)) + end, U),
    "sized-item": uid + el(0x8, 0x1115, b"SQ", sized(el(0x8, 0x1140, b"SQ", item(el(0x8, 0x1150, b"UN", b"\0" * 8, huge)) + end, U)) + end, U),
    "sound": uid + el(0x7FE0, 0x10, b"OB", b"\0" * 16),
    "sound-unknown": el(0x9, 0x1010, b"UN", item(imp(0x8, 0x1115, sized(imp(0x8, 0x1150, b"1.2\0")) + end, U)) + sized(imp(0x9, 0x1011, b"abcd")) + end, U) + el(0x10, 0x10, b"PN", b"Doe^J ") + uid,
}
# The toolkit reads a meta group by its length, past an element of another group: the data set
# that follows is deflated all the same.
stray = el(0x8, 0x1, b"UI", b"") + body
metas = {"meta-stray": b"\0" * 128 + b"DICM" + el(2, 0, b"UL", struct.pack("<I", len(stray))) + stray}
cases["meta-stray"] = cases["pixel"]
# A meta group longer than the bytes read ahead of the load (private information of 9,000 bytes).
long_meta = body + el(2, 0x100, b"UI", b"1.2.3\0") + el(2, 0x102, b"OB", b"\x01" * 9000)
metas["meta-long"] = b"\0" * 128 + b"DICM" + el(2, 0, b"UL", struct.pack("<I", len(long_meta))) + long_meta
cases["meta-long"] = cases["pixel"]
for name, data in cases.items():
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    open(sys.argv[1] + "/" + name + ".dcm", "wb").write(metas.get(name, meta) + packer.compress(data) + packer.flush())
# A compressed stream cut short after whole elements (flushed, never ended): past its end the
# toolkit reads stale bytes as elements.
packer = zlib.compressobj(9, zlib.DEFLATED, -15)
cut = packer.compress(cases["sound"] + el(0x10, 0x10, b"PN", b"Doe^J ")) + packer.flush(zlib.Z_SYNC_FLUSH)
open(sys.argv[1] + "/cut-short.dcm", "wb").write(meta + cut)
)PY";
    model_test::WriteBytes(PathOf("make.py"), std::vector<uint8_t>(script.begin(), script.end()));
    int status = -1;
    model_test::RunCommand("python3 " + PathOf("make.py") + " " + folder, status);
    ASSERT_EQ(status, 0);

    std::vector<std::string> lines;
    CLog log("DICOMReaderTest");
    log.AddAppender(std::make_unique<basetest::MessageAppender>(lines));
    const auto logged = [&lines](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&part](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    CDICOMReader reader(&log);
    for (const char* name :
         {"pixel", "first", "nested", "unknown", "unknown-nested", "unknown-sized", "unknown-odd-tag",
          "unknown-vr", "after-odd-vr", "sized-item", "meta-stray", "meta-long"}) {
        SCOPED_TRACE(name);
        // Refused by the check itself, not merely by the toolkit after its allocation.
        const Outcome fits = DicomLengthCheck::Fits(PathOf(std::string(name) + ".dcm"));
        EXPECT_FALSE(fits);
        EXPECT_NE(fits.Words().find("declares 3700000000 bytes"), std::string::npos) << fits.Words();
        EXPECT_FALSE(reader.isDICOM(PathOf(std::string(name) + ".dcm")));
        EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "NO-DCM-DATA");
    }
    EXPECT_TRUE(logged("declares 3700000000 bytes, more than the data set holds"));
    const Outcome deep = DicomLengthCheck::Fits(PathOf("deep.dcm"));
    EXPECT_FALSE(deep);
    EXPECT_NE(deep.Words().find("sequences nest deeper than 64 levels"), std::string::npos) << deep.Words();
    EXPECT_FALSE(reader.isDICOM(PathOf("deep.dcm")));
    const Outcome cut = DicomLengthCheck::Fits(PathOf("cut-short.dcm"));
    EXPECT_FALSE(cut);
    EXPECT_NE(cut.Words().find("compressed stream is cut short or corrupt"), std::string::npos)
        << cut.Words();
    EXPECT_FALSE(reader.isDICOM(PathOf("cut-short.dcm")));
    // A refusal is no toolkit exception (such as a failed allocation).
    EXPECT_FALSE(logged("Exception"));
    ASSERT_TRUE(reader.isDICOM(PathOf("sound.dcm")));
    EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "1.2.3.4");
    ASSERT_TRUE(reader.isDICOM(PathOf("sound-unknown.dcm")));
    EXPECT_EQ(reader.GetTagValue(0x0010, 0x0010), "Doe^J");
    EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "1.2.3.4");
}

// The toolkit allocates each value of a meta group as the group declares it, before it reads it,
// whatever the file holds (a fuzzer's find: a 3 KB file whose transfer syntax, declared UC, takes
// 774 MB). A meta group value longer than the file is refused before the load in every encoding
// the toolkit reads a meta group in, and so are a meta group holding a sequence and a group length
// that is no word (the toolkit reads both as they declare); the same meta groups with values that
// fit still load.
TEST_F(DICOMReaderFiles, MetaGroupValuesLongerThanTheFileAreRefusedBeforeLoading) {
    const std::string script = R"PY(
import struct, sys
LONG = (b"OB", b"OW", b"SQ", b"UC", b"UN", b"UR", b"UT")
def el(g, e, vr, value, explicit, big, length=None):
    order = ">" if big else "<"
    length = len(value) if length is None else length
    if not explicit:
        return struct.pack(order + "HHI", g, e, length) + value
    if vr in LONG:
        return struct.pack(order + "HH", g, e) + vr + b"\0\0" + struct.pack(order + "I", length) + value
    return struct.pack(order + "HH", g, e) + vr + struct.pack(order + "H", length) + value
syntax = b"1.2.840.10008.1.2.1\0"
data = el(0x10, 0x10, b"PN", b"Doe^J ", True, False) + el(0x20, 0xD, b"UI", b"1.2.3.4\0", True, False)
for explicit, big, name in ((True, False, "explicit-little"), (True, True, "explicit-big"), (False, False, "implicit-little")):
    for vr, length in ((b"UI", None), (b"UC", 0x2E310014), (b"UT", 3700000000), (b"UI", 60000)):
        tag = "sound" if length is None else "%s-%d" % (vr.decode(), length)
        body = el(2, 1, b"OB", b"\0\1", explicit, big) + el(2, 0x10, vr, syntax, explicit, big, length)
        meta = b"\0" * 128 + b"DICM" + el(2, 0, b"UL", struct.pack(">I" if big else "<I", len(body)), explicit, big) + body
        open("%s/%s-%s.dcm" % (sys.argv[1], name, tag), "wb").write(meta + data)
# A sequence of undefined length in the meta group, an element inside it declaring 3.7 GB.
U = 0xFFFFFFFF
item = b"\xfe\xff\x00\xe0" + struct.pack("<I", U) + el(2, 0x12, b"UT", b"", True, False, 3700000000)
body = el(2, 0x7777, b"SQ", item, True, False, U) + el(2, 0x10, b"UI", syntax, True, False)
meta = b"\0" * 128 + b"DICM" + el(2, 0, b"UL", struct.pack("<I", len(body)), True, False) + body
open(sys.argv[1] + "/nested-meta.dcm", "wb").write(meta + data)
# A group length of 8 bytes, whose second word declares 536 MB.
body = el(2, 0x10, b"UI", syntax, True, False)
meta = b"\0" * 128 + b"DICM" + el(2, 0, b"UL", struct.pack("<II", len(body), 0x20000000), True, False) + body
open(sys.argv[1] + "/long-group-length.dcm", "wb").write(meta + data)
)PY";
    model_test::WriteBytes(PathOf("make.py"), std::vector<uint8_t>(script.begin(), script.end()));
    int status = -1;
    model_test::RunCommand("python3 " + PathOf("make.py") + " " + folder, status);
    ASSERT_EQ(status, 0);

    CDICOMReader reader;
    for (const char* encoding : {"explicit-little", "explicit-big", "implicit-little"}) {
        for (const char* length : {"UC-774963220", "UT-3700000000", "UI-60000"}) {
            const std::string path = PathOf(std::string(encoding) + "-" + length + ".dcm");
            SCOPED_TRACE(path);
            const Outcome fits = DicomLengthCheck::Fits(path);
            EXPECT_FALSE(fits);
            EXPECT_NE(fits.Words().find("its meta group: element (0002,0010) declares"), std::string::npos)
                << fits.Words();
            EXPECT_FALSE(reader.isDICOM(path));
        }
        const std::string sound = PathOf(std::string(encoding) + "-sound.dcm");
        const Outcome fits = DicomLengthCheck::Fits(sound);
        EXPECT_TRUE(fits) << encoding << ": " << fits.Words();
        ASSERT_TRUE(reader.isDICOM(sound)) << encoding;
        EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "1.2.3.4") << encoding;
    }
    const Outcome nested = DicomLengthCheck::Fits(PathOf("nested-meta.dcm"));
    EXPECT_FALSE(nested);
    EXPECT_EQ(nested.Words(),
              "damaged: its meta group: element (0002,7777) holds items, which no meta group holds");
    EXPECT_FALSE(reader.isDICOM(PathOf("nested-meta.dcm")));
    const Outcome groupLength = DicomLengthCheck::Fits(PathOf("long-group-length.dcm"));
    EXPECT_FALSE(groupLength);
    EXPECT_EQ(groupLength.Words(), "damaged: its meta group's length is 8 bytes long, not 4");
}

// The toolkit takes the transfer syntax up to its first NUL: a value that goes on past it
// ("1.2.840.10008.1.2.1.99", NUL, "1.2") still deflates, and its data set (an unknown element of
// undefined length holding one that declares 1.45 GB, of the form a fuzzer found) is checked as one.
TEST(DICOMReader, ATransferSyntaxThatGoesOnPastANulIsReadAsTheToolkitReadsIt) {
    const std::string path =
        std::string(PEROVEX_SOURCE_DIR) + "/win32-common/model/tests/data/deflated-syntax-after-nul.dcm";
    const Outcome fits = DicomLengthCheck::Fits(path);
    EXPECT_FALSE(fits);
    EXPECT_NE(fits.Words().find("(0009,1011) declares 1450000000 bytes"), std::string::npos) << fits.Words();
    CDICOMReader reader;
    EXPECT_FALSE(reader.isDICOM(path));
    EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "NO-DCM-DATA");
}

// Files rich in sequences, deflated by DCMTK's own writer, load as before: the walk into every
// sequence and item refuses nothing that is sound.
TEST_F(DICOMReaderFiles, SoundDeflatedFilesWithSequencesLoad) {
    for (const char* name : {"rtplan.dcm", "rtstruct.dcm", "CT_small.dcm", "MR_small_implicit.dcm"}) {
        SCOPED_TRACE(name);
        const std::string source = SampleFolder() + "/" + name;
        const std::string deflated = PathOf(std::string(name) + ".dfl");
        int status = -1;
        model_test::RunCommand("dcmconv -q +td " + source + " " + deflated, status);
        ASSERT_EQ(status, 0);
        const Outcome fits = DicomLengthCheck::Fits(deflated);
        EXPECT_TRUE(fits) << fits.Words();
        CDICOMReader reader;
        ASSERT_TRUE(reader.isDICOM(deflated));
        EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), model_test::DcmdumpElements(source).at("0020,000d"));
    }
}

// A DICOMDIR whose directory records are damaged (a fuzzer's find) makes DCMTK throw from inside
// its record reading and leak what it had read, at every read. The judgement of a directory file
// stops before its records, so a search that meets the file again and again keeps its memory flat.
TEST(DICOMReader, DamagedDirectoryRecordsKeepMemoryFlat) {
    const std::string path =
        std::string(PEROVEX_SOURCE_DIR) + "/win32-common/model/tests/data/damaged-directory-records.dcm";
    CDICOMReader reader;
    reader.isDICOM(path); // the toolkit's dictionaries and caches are filled once
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 300; ++i)
        reader.isDICOM(path);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 64 * 1024) << "grew by " << after - before << " bytes";
    // The file header and the elements before the records are still read.
    ASSERT_TRUE(reader.isDICOM(SampleFolder() + "/dicomdirtests/DICOMDIR"));
    EXPECT_EQ(reader.GetTagValue(0x0004, 0x1130), "PYDICOM_TEST");
}

// The toolkit reads every element a meta group's length covers as part of the meta group, whatever
// its group: damaged directory records under a group length that reaches over them (a fuzzer's
// find) threw out of the guard's own reading of the meta group and ended the process. Such a file
// is refused before the toolkit reads it, whether the length ends just past the records or
// reaches past the file's end.
TEST_F(DICOMReaderFiles, DirectoryRecordsInsideTheMetaGroupAreRefusedBeforeLoading) {
    for (const uint32_t groupLength : {0x0ABAu, 0x7FFFFFFFu}) {
        SCOPED_TRACE(groupLength);
        const std::string path = PathOf("records-in-meta.dcm");
        testsupport::WriteText(path, testsupport::DirectoryRecordsInMetaGroup(groupLength));

        for (const bool directoryRecords : {false, true}) {
            const Outcome fits = DicomLengthCheck::Fits(path, directoryRecords);
            EXPECT_FALSE(fits);
            EXPECT_EQ(fits.Words(), "damaged: its meta group holds directory records");
            DcmFileFormat file;
            const OFCondition loaded =
                DicomLengthCheck::LoadFile(file, path, DCM_MaxReadLength, ERM_autoDetect, directoryRecords);
            EXPECT_NE(std::string(loaded.text()).find("not read: damaged: its meta group"), std::string::npos)
                << loaded.text();
        }
        CDICOMReader reader;
        EXPECT_FALSE(reader.isDICOM(path));
    }
}

// Sequences nested some thousands of levels deep make the toolkit recurse once per level until
// the stack ends. Each encoding the toolkit reads such a file in is refused before it reads it,
// pixel data declared a sequence, a private element the toolkit's dictionary names a sequence by
// its creator, elements of value representations the toolkit reads as unknown, and a deflated
// stream that reads flat as the zlib form among them; a file nested exactly as deep as the limit
// still loads, one level more is refused (in a meta group, which holds no items, any nesting is
// refused).
TEST_F(DICOMReaderFiles, DeeplyNestedSequencesAreRefusedBeforeLoadingInEveryEncoding) {
    using testsupport::NestedForm;
    for (const NestedForm form :
         {NestedForm::ExplicitLittle, NestedForm::ImplicitLittle, NestedForm::ExplicitBig,
          NestedForm::DefinedLengths, NestedForm::UnknownElement, NestedForm::WithoutMeta,
          NestedForm::InMetaGroup, NestedForm::PixelSequenceLittle, NestedForm::PixelSequenceBig,
          NestedForm::PixelSequenceDeflated, NestedForm::PrivateSequence, NestedForm::PrivateSequencePadded,
          NestedForm::UnknownVrPixelData, NestedForm::UnknownVrPrivate, NestedForm::UnknownVrDeflated,
          NestedForm::DeflatedZlibLookalike}) {
        SCOPED_TRACE(static_cast<int>(form));
        for (const int levels : {65, 6000}) {
            SCOPED_TRACE(levels);
            const std::string deep = PathOf("deep.dcm");
            testsupport::WriteText(deep, testsupport::NestedDicom(form, levels));
            ASSERT_NO_FATAL_FAILURE(ExpectRefusedBeforeLoading(
                deep, "damaged: sequences nest deeper than 64 levels", "damaged: sequences nest deeper"));
        }

        const std::string limit = PathOf("limit.dcm");
        testsupport::WriteText(limit, testsupport::NestedDicom(form, 64));
        const Outcome fits = DicomLengthCheck::Fits(limit);
        if (form == NestedForm::InMetaGroup) {
            // No meta group element holds items at all: inside them the toolkit reads on where a
            // walk may end, and allocates what the elements there declare.
            EXPECT_FALSE(fits);
            EXPECT_EQ(fits.Words(),
                      "damaged: its meta group: element (0002,7777) holds items, which no meta group holds");
            continue;
        }
        EXPECT_TRUE(fits) << fits.Words();
        CDICOMReader reader;
        ASSERT_TRUE(reader.isDICOM(limit));
        EXPECT_EQ(reader.GetTagValue(0x0010, 0x0020), "DEEP1");
        DcmFileFormat file;
        ASSERT_TRUE(DicomLengthCheck::LoadFile(file, limit).good());
        // The toolkit reads the file nested as deep as it was written.
        int depth = 0;
        for (DcmItem* item = file.getDataset(); item != nullptr; ++depth) {
            DcmItem* inner = nullptr;
            for (unsigned long at = 0; inner == nullptr && at < item->card(); ++at) {
                auto* const element = item->getElement(at);
                if (element->ident() == EVR_SQ && static_cast<DcmSequenceOfItems*>(element)->card() > 0)
                    inner = static_cast<DcmSequenceOfItems*>(element)->getItem(0);
            }
            item = inner;
        }
        EXPECT_EQ(depth - 1, form == NestedForm::InMetaGroup ? 0 : 64);
    }
}

// A file with neither "DICM" after its preamble nor a first element of a data set is no DICOM file:
// it is refused from the bytes the reader read first, without the toolkit, which says nothing of
// it. Files without the file header whose data sets start as real ones do (group 0008, in both
// byte orders) are still read.
TEST_F(DICOMReaderFiles, FilesThatAreNoDicomAreRefusedFromTheirHeadWithoutTheToolkit) {
    static std::vector<std::string> toolkitLines;
    auto toolkitLog = std::make_shared<CLog>("DCMTK");
    toolkitLog->AddAppender(std::make_unique<basetest::MessageAppender>(toolkitLines));
    RouteDcmtkMessagesToLog(toolkitLog);
    const std::vector<std::pair<const char*, std::string>> others = {
        {"notes.txt", "not a DICOM file, only some words of text\n"},
        {"photo.jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20)},
        {"image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10", 20)},
        {"report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n"},
        {"odd-group", std::string("\x09\x00\x10\x00\x04\x00\x00\x00"
                                  "abcd",
                                  12)},
        {"short", std::string("\x08\x00", 2)},
    };
    CDICOMReader reader;
    for (const auto& [name, bytes] : others) {
        SCOPED_TRACE(name);
        testsupport::WriteText(PathOf(name), bytes);
        toolkitLines.clear();
        EXPECT_FALSE(reader.isDICOM(PathOf(name)));
        EXPECT_TRUE(reader.WasReadable());
        EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "NO-DCM-DATA");
        EXPECT_TRUE(toolkitLines.empty()) << toolkitLines.front();
    }
    // A data set without the file header, in each byte order and encoding.
    for (const E_TransferSyntax syntax :
         {EXS_LittleEndianImplicit, EXS_LittleEndianExplicit, EXS_BigEndianExplicit}) {
        SCOPED_TRACE(static_cast<int>(syntax));
        DcmFileFormat file;
        file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
        file.getDataset()->putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
        ASSERT_TRUE(file.getDataset()->saveFile(PathOf("bare.dcm").c_str(), syntax).good());
        ASSERT_TRUE(reader.isDICOM(PathOf("bare.dcm")));
        EXPECT_EQ(reader.GetTagValue(0x0020, 0x000D), "1.2.3");
    }
}

// The reader refuses no file from its head that the toolkit reads with a Study Instance UID: every
// such sample file, of every encoding and kind, is judged DICOM.
TEST(DICOMReader, EverySampleFileWithAStudyIsJudgedDicom) {
    int studies = 0;
    CDICOMReader reader;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SampleFolder())) {
        if (!entry.is_regular_file())
            continue;
        const std::string path = entry.path().string();
        DcmFileFormat file;
        OFString study;
        if (file.loadFile(path.c_str()).bad() ||
            file.getDataset()->findAndGetOFString(DCM_StudyInstanceUID, study).bad() || study.empty())
            continue;
        ++studies;
        EXPECT_TRUE(reader.isDICOM(path)) << path;
    }
    EXPECT_GT(studies, 50);
}

// The toolkit files each element that comes out of tag order by searching its list back from the
// end, so a file of elements in reverse order costs the square of their count. A file with more
// out of order than any real file is refused as damaged before the toolkit reads it, in every
// encoding and inside items too; one with a few elements out of place, up to the bound, loads.
TEST_F(DICOMReaderFiles, FilesOfManyElementsOutOfOrderAreRefusedBeforeLoading) {
    using testsupport::OrderForm;
    for (const OrderForm form : {OrderForm::ExplicitLittle, OrderForm::ImplicitLittle, OrderForm::ExplicitBig,
                                 OrderForm::Deflated, OrderForm::WithoutMeta, OrderForm::InItem}) {
        SCOPED_TRACE(static_cast<int>(form));
        for (const int count : {201, 40000}) {
            SCOPED_TRACE(count);
            const std::string path = PathOf("reversed.dcm");
            testsupport::WriteText(path, testsupport::OutOfOrderDicom(form, count));
            ASSERT_NO_FATAL_FAILURE(ExpectRefusedBeforeLoading(
                path, "damaged: more than 200 elements are out of order", "damaged: more than 200 elements"));
        }
        for (const int count : {0, 2, 200}) {
            SCOPED_TRACE(count);
            const std::string path = PathOf("misplaced.dcm");
            testsupport::WriteText(path, testsupport::OutOfOrderDicom(form, count));
            ExpectRead(path);
        }
    }
}

// The toolkit finds the creator of each private element by searching all those its data set or
// item named before it, so a file of many creators, each with its elements, costs the square of
// their count (a 1 MB file of 40,000: over a minute). A file that would cost more searches than
// any real file is refused as damaged before the toolkit reads it, in every encoding and inside
// items too; one of a thousand creators, each with its element, loads.
TEST_F(DICOMReaderFiles, FilesOfManyPrivateCreatorsAreRefusedBeforeLoading) {
    using testsupport::OrderForm;
    for (const OrderForm form : {OrderForm::ExplicitLittle, OrderForm::ImplicitLittle, OrderForm::ExplicitBig,
                                 OrderForm::Deflated, OrderForm::WithoutMeta, OrderForm::InItem}) {
        SCOPED_TRACE(static_cast<int>(form));
        const std::string path = PathOf("creators.dcm");
        // Without a meta group the guard walks the data set in every encoding the toolkit may
        // guess, and read in another one, a file of a few hundred elements is out of order.
        const std::string cause = form == OrderForm::WithoutMeta
                                      ? "damaged: more than 200 elements are out of order"
                                      : "damaged: its private elements name more creators than any real file";
        for (const int count : {5000, 40080}) {
            SCOPED_TRACE(count);
            testsupport::WriteText(path, testsupport::PrivateCreatorsDicom(form, count));
            ASSERT_NO_FATAL_FAILURE(ExpectRefusedBeforeLoading(path, cause, cause));
        }
        for (const int count : {0, 1, form == OrderForm::WithoutMeta ? 60 : 1000}) {
            SCOPED_TRACE(count);
            testsupport::WriteText(path, testsupport::PrivateCreatorsDicom(form, count));
            ExpectRead(path);
        }
    }
}

// The toolkit holds a deflated data set whole in memory. A file of some hundred KB whose stream
// really holds a value of 256 MB (or of just over the floor a real image may inflate to, at the
// ratio of a blank one) is refused as damaged before the toolkit reads it, naming the sizes; so is
// one of a few MB that inflates just past 256 MB at a ratio a real image may have, whatever memory
// the machine has free. One that inflates as far as a real image may at its ratio, below the
// ceiling, loads.
TEST_F(DICOMReaderFiles, DeflatedDataSetsThatInflateBeyondARealImageAreRefusedBeforeLoading) {
    const std::string path = PathOf("inflating.dcm");
    constexpr uint64_t kMB = uint64_t{1} << 20;
    const struct {
        uint64_t size;
        uint64_t noise; // bytes of the value that do not compress
        const char* cause;
    } kRefused[] = {
        {256 * kMB, 0, "inflates to more than 67108864, beyond any real image"},
        {64 * kMB + 1024, 0, "inflates to more than 67108864, beyond any real image"},
        {256 * kMB + 1024, 1400 * 1024,
         "inflates to more than 268435456, beyond any real image (a deflated data set may inflate to "
         "64 MB or 200 times its size, never beyond 256 MB)"},
    };
    for (const auto& refused : kRefused) {
        SCOPED_TRACE(testing::Message() << refused.size << " bytes, " << refused.noise << " of noise");
        testsupport::WriteText(path, testsupport::InflatingDicom(refused.size, "1.2.3.4.5", refused.noise));
        ASSERT_LT(std::filesystem::file_size(path), refused.noise + refused.size / 500);
        ASSERT_NO_FATAL_FAILURE(
            ExpectRefusedBeforeLoading(path, refused.cause, "damaged: its deflated data set of "));
    }
    for (const auto& [size, noise] : {std::pair{8 * kMB, uint64_t{0}}, std::pair{80 * kMB, kMB}}) {
        SCOPED_TRACE(testing::Message() << size << " bytes, " << noise << " of noise");
        testsupport::WriteText(path, testsupport::InflatingDicom(size, "1.2.3.4.5", noise));
        ExpectRead(path);
    }
}

// The guard refuses nothing the toolkit reads soundly: every sample file of every encoding and
// kind (deflated, big endian, without meta group, DICOMDIRs, sequences of both lengths) that
// loads passes it.
TEST(DICOMReader, TheGuardPassesEverySampleFileThatLoads) {
    int loaded = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SampleFolder())) {
        if (!entry.is_regular_file())
            continue;
        const std::string path = entry.path().string();
        DcmFileFormat file;
        if (file.loadFile(path.c_str()).bad())
            continue;
        ++loaded;
        const Outcome fits = DicomLengthCheck::Fits(path);
        EXPECT_TRUE(fits) << path << ": " << fits.Words();
    }
    EXPECT_GT(loaded, 100);
}
