/*
 * Runs the two ways of changing DICOM elements, an XML list applied in place by
 * DownloadedFileEditor and a comma-separated list applied by DicomTagModifications to a copy, on
 * sample files and on damaged ones. Most tests copy a sample into a temporary folder, modify it,
 * and then read the result back through dcmdump and a pixel digest, so the outcome is judged by
 * DCMTK rather than by the code under test. Files that cannot be read must keep their bytes and
 * must not stop the files after them. DCMTK's command line tools have to be on the path.
 */
#include "transfer/blocks/DicomTagModifications.h"
#include "transfer/blocks/DownloadedFileEditor.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "tools/testsupport/DamagedDicom.h"
#include "tools/testsupport/NestedDicom.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/blocks/tests/BlocksTestSupport.h"

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <algorithm>
#include <filesystem>
#include <memory>

using namespace blocks_test;

namespace {

constexpr int kLittleEndianExplicit = 2; // as DCMTK numbers it

std::string Sample(const std::string& name) {
    return SampleFolder() + "/" + name;
}

// The dcmdump line of one element, or empty when the element is absent.
std::string DumpLine(const std::string& file, const std::string& tag) {
    std::string output;
    RunCommand("dcmdump -q +P " + tag + " " + ShellQuote(file) + " 2>/dev/null", &output);
    // Only the first line is kept, because dcmdump can print several lines for one tag. Without a
    // newline find gives npos and substr returns the whole text, so empty output stays empty.
    return output.substr(0, output.find('\n'));
}

// MD5 of the pixel data of an uncompressed file, read by DCMTK; empty when the file does not
// load, is compressed or has no pixel data.
std::string PixelDigest(const std::string& file) {
    DcmFileFormat fileFormat;
    // Compressed data are refused because their bytes are an encoded stream: two files with the
    // same image could differ there. The syntax asked for is the one the file was read in.
    if (fileFormat.loadFile(file.c_str()).bad() ||
        DcmXfer(fileFormat.getDataset()->getOriginalXfer()).isEncapsulated()) {
        return {};
    }
    DcmElement* element = nullptr;
    Uint8* bytes = nullptr;
    if (fileFormat.getDataset()->findAndGetElement(DCM_PixelData, element).bad() ||
        element->getUint8Array(bytes).bad() || bytes == nullptr) {
        return {};
    }
    // The bytes belong to the element and so to fileFormat; the digest has to be taken before this
    // function returns.
    return ComputeBufferMD5(bytes, element->getLength());
}

void ExpectSamePixels(const std::string& file, const std::string& reference) {
    const std::string digest = PixelDigest(file);
    // An MD5 in hex has 32 characters. Without this check two files that both fail to load would
    // compare equal, as empty digest against empty digest.
    EXPECT_EQ(digest.size(), 32u) << file;
    EXPECT_EQ(digest, PixelDigest(reference));
}

// GoogleTest builds a new fixture for each test, so each gets its own folder and names such as
// ct.dcm can be reused between tests.
class DicomEditingTest : public ::testing::Test {
protected:
    // Overwriting is needed where one test copies several sources to the same name, as the
    // transcoding loop does with image.dcm. The samples themselves are never handed to an editor
    // for modification in place, only these copies.
    std::string Copy(const std::string& source, const std::string& name) {
        const std::string target = folder / name;
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
        return target;
    }
    TempFolder folder;
};

// Takes pairs in a vector, not a map, so the order of the changes and any repeated tags reach the
// editor as given. Tags and values go into the XML unescaped, so they must not contain characters
// such as < or &.
std::string ModificationXml(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string xml = "<modifications>\n";
    for (const auto& [tag, value] : changes) {
        xml += "<modification><tag>" + tag + "</tag><value>" + value + "</value></modification>\n";
    }
    return xml + "</modifications>\n";
}

TEST_F(DicomEditingTest, ServerModificationsChangeElements) {
    const std::string file = Copy(Sample("CT_small.dcm"), "ct.dcm");
    DownloadedFileEditor editor;
    // The numeric tags are group * 65536 + element in decimal: (0010,0010) is 16 * 65536 + 16 =
    // 1048592, and (0009,1002) is 9 * 65536 + 4098 = 593922.
    const int count =
        editor.Modify(ModificationXml({
                          {"1048592", "NEW^NAME"},         // (0010,0010) by number
                          {"StudyDescription", "by name"}, // (0008,1030) by dictionary name
                          {"593922", "CT99"},        // (0009,1002) private, creator GEMS_IDEN_01 present
                          {"1118209", "no creator"}, // (0011,1001) private, no creator
                          {"1087897", "dropped"},    // (0010,9999) unknown even group
                          {"NoSuchDictionaryName", "bogus"} // refused
                      }),
                      {file});
    // The count is of files, not of changes: six changes, one of them refused, on one file give 1.
    EXPECT_EQ(count, 1);
    EXPECT_NE(DumpLine(file, "0010,0010").find("PN [NEW^NAME]"), std::string::npos);
    EXPECT_NE(DumpLine(file, "0008,1030").find("LO [by name]"), std::string::npos);
    EXPECT_NE(DumpLine(file, "0009,1002").find("SH [CT99]"), std::string::npos);
    EXPECT_NE(DumpLine(file, "0011,1001").find("LO [no creator]"), std::string::npos);
    // For an unknown tag of an even group the element itself is written, but the text given for it
    // does not appear in the file.
    const std::string unknown = DumpLine(file, "0010,9999");
    EXPECT_NE(unknown.find("(0010,9999)"), std::string::npos);
    EXPECT_EQ(unknown.find("dropped"), std::string::npos);
    // (ffff,ffff) is DCMTK's undefined tag key. A name that resolved to nothing and was inserted
    // all the same would show up under it.
    EXPECT_EQ(DumpLine(file, "ffff,ffff"), "");
    // Untouched elements stay, pixels included.
    EXPECT_EQ(DumpLine(file, "0020,000d"), DumpLine(Sample("CT_small.dcm"), "0020,000d"));
    ExpectSamePixels(file, Sample("CT_small.dcm"));
}

// The server's list is read once for all the files it changes, not once per file: a refused tag
// is told once.
TEST_F(DicomEditingTest, TheListIsReadOnceForAllFiles) {
    // The appender writes into this vector, so it is declared before the logger and outlives it.
    // The editor holds a pointer to the logger and is declared after it for the same reason.
    std::vector<std::string> lines;
    CLog logger("editing-test");
    logger.AddAppender(std::make_unique<basetest::MessageAppender>(lines, 0));
    DownloadedFileEditor editor({.Logger = &logger});
    const std::vector<std::string> files = {Copy(Sample("CT_small.dcm"), "one.dcm"),
                                            Copy(Sample("MR_small.dcm"), "two.dcm"),
                                            Copy(Sample("CT_small.dcm"), "three.dcm")};
    // The refused tag neither stops the second change nor lowers the count: all three files are
    // still changed.
    EXPECT_EQ(
        editor.Modify(ModificationXml({{"NoSuchDictionaryName", "x"}, {"1048592", "ALL^THREE"}}), files), 3);
    for (const std::string& file : files)
        EXPECT_NE(DumpLine(file, "0010,0010").find("[ALL^THREE]"), std::string::npos) << file;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Tag <NoSuchDictionaryName> is neither") !=
                                       std::string::npos;
                            }),
              1);
}

// A list of a hundred thousand changes (the same two tags again and again, in tags of any case;
// the last value wins) is read in one pass: read again for every change, it kept the parser busy
// for hours a file.
TEST_F(DicomEditingTest, ALongListIsReadInOnePass) {
    const std::string file = Copy(Sample("CT_small.dcm"), "one.dcm");
    DownloadedFileEditor editor;
    constexpr int kChanges = 100000;
    std::string xml = "<Modifications>\n";
    // Odd numbers change the study description and even ones the patient name. With 100000 changes
    // the last name is therefore NAME^100000 and the last description is study 99999, which is why
    // the checks below use kChanges and kChanges - 1.
    for (int n = 1; n <= kChanges; ++n) {
        xml += n % 2 == 0 ? "<MODIFICATION><tag>1048592</tag><value>NAME^" + std::to_string(n) +
                                "</value></MODIFICATION>\n"
                          : "<modification><Tag>StudyDescription</Tag><Value>study " + std::to_string(n) +
                                "</Value></modification>\n";
    }
    xml += "</Modifications>\n";
    EXPECT_EQ(editor.Modify(xml, {file}), 1);
    EXPECT_NE(DumpLine(file, "0010,0010").find("[NAME^" + std::to_string(kChanges) + "]"), std::string::npos);
    EXPECT_NE(DumpLine(file, "0008,1030").find("[study " + std::to_string(kChanges - 1) + "]"),
              std::string::npos);
}

TEST_F(DicomEditingTest, EmptyModificationListKeepsContent) {
    const std::string file = Copy(Sample("MR_small.dcm"), "mr.dcm");
    DownloadedFileEditor editor;
    // An empty list is not an error and the file still counts as handled. With no target syntax
    // set in the options, the file also keeps the syntax it came in.
    EXPECT_EQ(editor.Modify("<modifications>\n</modifications>\n", {file}), 1);
    EXPECT_EQ(DumpLine(file, "0010,0010"), DumpLine(Sample("MR_small.dcm"), "0010,0010"));
    ExpectSamePixels(file, Sample("MR_small.dcm"));
    EXPECT_EQ(editor.ReadTransferSyntax(file), kLittleEndianExplicit);
    EXPECT_FALSE(editor.IsTransferSyntaxAdjusted());

    DownloadedFileEditor none;
    // Changes without any file to apply them to give 0.
    EXPECT_EQ(none.Modify(ModificationXml({{"1048592", "X"}}), {}), 0);
}

TEST_F(DicomEditingTest, FilesThatDoNotLoadAreNeverWrittenBack) {
    const std::string truncated = Copy(Sample("MR_truncated.dcm"), "truncated.dcm");
    const std::string text = folder / "notes.txt";
    WriteText(text, "not a DICOM file at all");
    const std::string good = Copy(Sample("CT_small.dcm"), "ct.dcm");
    // Taken before the editor runs, so that the comparison below covers every byte of the
    // truncated file.
    const std::string before = ReadText(truncated);

    std::vector<std::string> lines;
    DownloadedFileEditor editor;
    // The result counts the files handed over, including the two that could not be read, so 3 does
    // not mean that three were changed. The readable file comes last to show that the failures
    // before it do not end the run.
    EXPECT_EQ(editor.Modify(ModificationXml({{"1048592", "CHANGED"}}), {truncated, text, good}), 3);
    EXPECT_TRUE(ReadText(truncated) == before);
    EXPECT_EQ(ReadText(text), "not a DICOM file at all");
    EXPECT_NE(DumpLine(good, "0010,0010").find("[CHANGED]"), std::string::npos);
    // -1 is the answer for a file whose syntax cannot be read.
    EXPECT_EQ(editor.ReadTransferSyntax(text), -1);

    // Nothing loaded: nothing saved.
    DownloadedFileEditor empty;
    EXPECT_FALSE(empty.SaveDicomFile(folder / "never.dcm"));
    EXPECT_FALSE(FileExists(folder / "never.dcm"));
}

TEST_F(DicomEditingTest, TranscodesJpegAndRleToExplicitLittleEndian) {
    // Peers make compressed files from uncompressed samples, and decompress each for the reference.
    const std::string dcmtkJpeg = folder / "dcmcjpeg.dcm";
    const std::string dcmtkRle = folder / "dcmcrle.dcm";
    // These two files are the first sources in the list below, so the test ends here if either
    // cannot be made.
    ASSERT_EQ(RunCommand("dcmcjpeg " + ShellQuote(Sample("CT_small.dcm")) + " " + ShellQuote(dcmtkJpeg)), 0);
    ASSERT_EQ(RunCommand("dcmcrle " + ShellQuote(Sample("MR_small.dcm")) + " " + ShellQuote(dcmtkRle)), 0);
    // The decoder is the DCMTK tool that decompresses this source into the reference the editor's
    // result is compared with.
    struct Case {
        std::string source;
        const char* decoder;
    };
    const std::vector<Case> cases = {
        {dcmtkJpeg, "dcmdjpeg"},
        {dcmtkRle, "dcmdrle"},
        {Sample("JPEG-lossy.dcm"), "dcmdjpeg"},
        {Sample("JPGExtended.dcm"), "dcmdjpeg"},
        {Sample("SC_rgb_jpeg_dcmtk.dcm"), "dcmdjpeg"},
        {Sample("SC_rgb_dcmtk_+eb+cy+np.dcm"), "dcmdjpeg"},
        {Sample("MR_small_RLE.dcm"), "dcmdrle"},
        {Sample("SC_rgb_rle_2frame.dcm"), "dcmdrle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string file = Copy(c.source, "image.dcm");
        const std::string reference = folder / "reference.dcm";
        ASSERT_EQ(
            RunCommand(std::string(c.decoder) + " " + ShellQuote(c.source) + " " + ShellQuote(reference)), 0);

        // A new editor for each source, so the adjusted flag checked below can only come from this
        // file and not from an earlier round.
        DownloadedFileEditor editor({.TargetTransferSyntax = kLittleEndianExplicit});
        // The list is empty on purpose: the target syntax alone is enough to have the file
        // decompressed and written back.
        editor.Modify("<modifications>\n</modifications>\n", {file});
        EXPECT_TRUE(editor.IsTransferSyntaxAdjusted());
        EXPECT_EQ(editor.ReadTransferSyntax(file), kLittleEndianExplicit);
        EXPECT_NE(DumpLine(file, "0002,0010").find("LittleEndianExplicit"), std::string::npos);
        // This also proves that the pixels are no longer compressed, because PixelDigest gives an
        // empty string for encapsulated data and the length check would then fail.
        ExpectSamePixels(file, reference);
    }
}

TEST_F(DicomEditingTest, UnsupportedCompressionIsSavedInItsOwnSyntax) {
    // JPEG-LS has no decoder here: the file keeps its syntax and its content.
    const std::string file = Copy(Sample("MR_small_jpeg_ls_lossless.dcm"), "jls.dcm");
    // The target syntax is a wish, not a condition: where it cannot be met, the changes of
    // elements are still made and saved.
    DownloadedFileEditor editor({.TargetTransferSyntax = kLittleEndianExplicit});
    editor.Modify(ModificationXml({{"1048592", "JLS"}}), {file});
    // The expected number is read from the untouched sample, so the test does not depend on how
    // DCMTK numbers JPEG-LS.
    EXPECT_EQ(editor.ReadTransferSyntax(file),
              editor.ReadTransferSyntax(Sample("MR_small_jpeg_ls_lossless.dcm")));
    EXPECT_NE(DumpLine(file, "0010,0010").find("[JLS]"), std::string::npos);
}

// An editor used alone, on files no parser wrote: it names each file it could not change with the
// cause and changes the others; a file loaded into it takes the changes of tags it knows, refuses a
// tag that is neither a number nor a dictionary name, and is written where it is asked to be.
TEST_F(DicomEditingTest, AnEditorAloneNamesTheFilesItCouldNotChangeAndRefusesUnknownTags) {
    const std::string text = folder / "notes.txt";
    WriteText(text, "not a DICOM file at all");
    const std::string good = Copy(Sample("CT_small.dcm"), "ct.dcm");
    const std::string missing = folder / "missing.dcm";
    DownloadedFileEditor editor;
    EXPECT_EQ(editor.Modify(ModificationXml({{"1048592", "CHANGED"}}), {text, good, missing}), 3);
    using Refused = std::pair<std::string, std::string>;
    // The refused files are listed in the order they were given, and a file that does not exist
    // gets the same cause as one that is not DICOM.
    EXPECT_EQ(editor.GetNotChanged(), (std::vector<Refused>{{text, "it is not a readable DICOM file"},
                                                            {missing, "it is not a readable DICOM file"}}));
    EXPECT_EQ(ReadText(text), "not a DICOM file at all");
    EXPECT_FALSE(FileExists(missing));
    EXPECT_NE(DumpLine(good, "0010,0010").find("[CHANGED]"), std::string::npos);

    // From here the same editor works on one loaded data set. ModifyTag changes it in memory only,
    // and SaveDicomFile writes it under another name, so the sample can be loaded directly without
    // a copy.
    ASSERT_TRUE(editor.LoadDicomFile(Sample("MR_small.dcm")));
    EXPECT_FALSE(editor.ModifyTag("NoSuchDictionaryName", "x"));
    // This is 2 to the power of 32. Cut to 32 bits it would become 0 and pass for tag (0000,0000),
    // so the range has to be checked before the number is narrowed.
    EXPECT_FALSE(editor.ModifyTag("4294967296", "x")); // beyond 32 bits
    EXPECT_TRUE(editor.ModifyTag("PatientName", "BY^NAME"));
    EXPECT_TRUE(editor.ModifyTag("1048608", "ID-7")); // (0010,0020)
    const std::string saved = folder / "saved.dcm";
    ASSERT_TRUE(editor.SaveDicomFile(saved));
    EXPECT_NE(DumpLine(saved, "0010,0010").find("[BY^NAME]"), std::string::npos);
    EXPECT_NE(DumpLine(saved, "0010,0020").find("[ID-7]"), std::string::npos);
    EXPECT_EQ(DumpLine(saved, "0008,0060"), DumpLine(Sample("MR_small.dcm"), "0008,0060"));
    ExpectSamePixels(saved, Sample("MR_small.dcm"));
    // Still the two files of the Modify call: loading, the refused tags and saving neither clear
    // this list nor add to it.
    EXPECT_EQ(editor.GetNotChanged().size(), 2u);
}

TEST(DicomTagModificationsTest, ListParsing) {
    struct Case {
        const char* list;
        std::map<std::string, std::string> items;
    };
    // Entries are separated by commas and split at their first equals sign, so a=b survives as a
    // value. Entries without an equals sign, empty ones, unknown names and tag 0 are dropped, and
    // of a repeated tag the last value wins. Nothing is trimmed: the blank after a comma stays
    // part of the key.
    const std::vector<Case> cases = {
        {"", {}},
        {"1048592=DOE^JOHN,524368=", {{"1048592", "DOE^JOHN"}, {"524368", ""}}},
        {"1048592=a=b", {{"1048592", "a=b"}}},
        {"noequals,,1048592=x,", {{"1048592", "x"}}},
        {"1048592=first,1048592=second", {{"1048592", "second"}}},
        {"PatientName=By Name, 1048592=spaced", {{"PatientName", "By Name"}, {" 1048592", "spaced"}}},
        {"NoSuchTagName=x,0=zero,1048592=kept", {{"1048592", "kept"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(DicomTagModifications(c.list).Items, c.items);
    }
}

TEST(DicomTagModificationsTest, GetValueAndDump) {
    EXPECT_EQ(DicomTagModifications("").GetValue(0x0010, 0x0010, "default"), "default");
    EXPECT_EQ(DicomTagModifications("").Dump(), "");
    // Keys are kept as they were written. Asking for (0010,0020) means looking for 1048608, which
    // matches neither 01048608 nor PatientID, although both mean that element.
    const DicomTagModifications modifications("1048592=DOE,PatientID=7,01048608=lead,-2147418111=high");
    EXPECT_EQ(modifications.GetValue(0x0010, 0x0010, "default"), "DOE");
    // Names and leading zeros are applied to files but not found by number.
    EXPECT_EQ(modifications.GetValue(0x0010, 0x0020, "default"), "default");
    // The lines are sorted as text, not as numbers: 0 comes before 1, and digits before letters.
    // The negative entry is not listed.
    EXPECT_EQ(modifications.Dump(), "\t01048608\t<lead>\n\t1048592\t<DOE>\n\tPatientID\t<7>\n");
}

TEST(DicomTagModificationsTest, ApplyToFileWritesTheChangedCopy) {
    TempFolder folder;
    const std::string target = folder / "out.dcm";
    // The entry with nothing after its equals sign, 524368 or (0008,0050), empties the element
    // instead of removing it, so dcmdump still prints a line for it.
    DicomTagModifications modifications("1048592=ANON^PATIENT,524368=,PatientID=ID42");
    ASSERT_TRUE(modifications.ApplyToFile(Sample("CT_small.dcm"), target));
    EXPECT_NE(DumpLine(target, "0010,0010").find("[ANON^PATIENT]"), std::string::npos);
    EXPECT_NE(DumpLine(target, "0008,0050").find("(no value available)"), std::string::npos);
    EXPECT_NE(DumpLine(target, "0010,0020").find("[ID42]"), std::string::npos);
    ExpectSamePixels(target, Sample("CT_small.dcm"));
    EXPECT_NE(DumpLine(Sample("CT_small.dcm"), "0010,0010").find("CompressedSamples"), std::string::npos);

    // A source that does not load leaves the target as it was.
    WriteText(target, "previous");
    EXPECT_FALSE(modifications.ApplyToFile(Sample("MR_truncated.dcm"), target));
    EXPECT_EQ(ReadText(target), "previous");
    // With no target there beforehand, a failure must not leave a new file behind either.
    EXPECT_FALSE(modifications.ApplyToFile(folder / "missing.dcm", folder / "new.dcm"));
    EXPECT_FALSE(FileExists(folder / "new.dcm"));
}

} // namespace

// Files the toolkit cannot read safely are named and left as they came, and the files after them
// still get their changes: one nested thousands of levels deep (its reading recursed until the
// stack ended), one with damaged directory records (the toolkit throws at them, in the data set and
// in the meta group), and one deflated with a value that declares 1.45 GB.
TEST_F(DicomEditingTest, DamagedFilesAreNamedAndLeftAsTheyCameAndTheOthersChanged) {
    const std::string data = std::string(PEROVEX_SOURCE_DIR) + "/win32-common/model/tests/data/";
    const std::string deep = folder / "deep.dcm";
    WriteText(deep, testsupport::NestedDicom(testsupport::NestedForm::ImplicitLittle, 12000));
    // The last entry is only a path at this point; its file is written just below through
    // damaged.back(), so it has to stay at the end of the list.
    const std::vector<std::string> damaged = {
        deep, Copy(data + "damaged-directory-records.dcm", "records.dcm"),
        Copy(data + "deflated-syntax-after-nul.dcm", "deflated.dcm"), folder / "records-in-meta.dcm"};
    WriteText(damaged.back(), testsupport::DirectoryRecordsInMetaGroup());
    // Read once all four files exist. Entry i here belongs to damaged[i], and the loop at the end
    // relies on that.
    std::vector<std::string> before;
    for (const std::string& file : damaged)
        before.push_back(ReadText(file));
    const std::string first = Copy(Sample("CT_small.dcm"), "first.dcm");
    const std::string last = Copy(Sample("MR_small.dcm"), "last.dcm");

    std::vector<std::string> lines;
    CLog logger("editing-test");
    logger.AddAppender(std::make_unique<basetest::MessageAppender>(lines, 0));
    DownloadedFileEditor editor({.Logger = &logger});
    // A sound file stands on each side of the four damaged ones, so the last one is changed only
    // if the editor gets past all of them.
    std::vector<std::string> files = {first};
    files.insert(files.end(), damaged.begin(), damaged.end());
    files.push_back(last);
    // One file, four damaged ones and one more make 6: damaged files are counted as well.
    EXPECT_EQ(editor.Modify(ModificationXml({{"1048592", "CHANGED"}}), files), 6);
    for (const std::string& file : {first, last})
        EXPECT_NE(DumpLine(file, "0010,0010").find("[CHANGED]"), std::string::npos) << file;
    for (size_t i = 0; i < damaged.size(); ++i) {
        EXPECT_TRUE(ReadText(damaged[i]) == before[i]) << damaged[i];
        // Each damaged file needs a log line of its own with its full path in angle brackets, so
        // one general message would not be enough.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("<" + damaged[i] + ">") != std::string::npos &&
                   line.find("left unchanged") != std::string::npos;
        })) << damaged[i];
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("sequences nest deeper than 64 levels") != std::string::npos;
    }));
    // Reading only the syntax has to withstand the deep nesting too, and answers -1 as for any
    // unreadable file.
    EXPECT_EQ(editor.ReadTransferSyntax(deep), -1);
}
