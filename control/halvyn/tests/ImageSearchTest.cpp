// The image search on fixture trees: DICOM files made with DCMTK and Debian's pydicom samples,
// capsule exports, videos and other files, and trees with a link loop and folders that cannot be
// listed.
#include "control/halvyn/ImageSearch.h"

#include "control/halvyn/LanguageTable.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "model/CUADatabase.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUAStudyEntry.h"
#include "tools/testsupport/NestedDicom.h"
#include "tools/testsupport/ScopedPermissionChecks.h"
#include "tools/testsupport/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using controltest::kSamples;
using controltest::WriteDicom;

class ImageSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = basetest::MakeMemoryLog(m_lines);
        LoadLanguageResource(m_language);
    }

    // Searches `root` with the given switches (DICOM only by default).
    void Search(const std::string& root, SearchFlags flags = {.dicom = true}) {
        ImageSearch search(m_database, m_state, 0, m_log.get(), flags, m_language);
        search.Run(root + "/", {});
    }
    std::string Path(const std::string& name) const { return m_folder / name; }
    std::vector<CUAStudyEntry*> Studies() const {
        std::vector<CUAStudyEntry*> studies;
        for (const auto& entry : m_database.Entries)
            if (auto* study = dynamic_cast<CUAStudyEntry*>(entry.get()))
                studies.push_back(study);
        return studies;
    }
    std::vector<CUAManualStudyEntry*> ManualStudies() const {
        std::vector<CUAManualStudyEntry*> studies;
        for (const auto& entry : m_database.Entries)
            if (auto* study = dynamic_cast<CUAManualStudyEntry*>(entry.get()))
                studies.push_back(study);
        return studies;
    }
    int Found() const { return m_state->foundCount; }
    // The one DICOM record below the search whose file name is `name`.
    const CUADICOMEntry* FileRecord(const std::string& name) const {
        for (CUAStudyEntry* study : Studies())
            for (const auto& series : study->SeriesEntries)
                for (const auto& file : series->DICOMEntries)
                    if (fs::path(file->FilePath).filename() == name)
                        return file.get();
        return nullptr;
    }

    testsupport::TempFolder m_folder{"image-search"};
    basetest::MemoryAppender* m_lines = nullptr;
    std::unique_ptr<CLog> m_log;
    LanguageTable m_language;
    CUADatabase m_database;
    std::shared_ptr<FindShared> m_state = std::make_shared<FindShared>();
};

TEST_F(ImageSearchTest, DicomFilesAreFiledByStudyAndSeriesOnceEach) {
    fs::create_directories(Path("tree/nested"));
    fs::copy_file(kSamples + "/CT_small.dcm", Path("tree/CT_small.dcm"));
    fs::copy_file(kSamples + "/MR_small.dcm", Path("tree/nested/MR_small.dcm"));
    // The same image under another name is one image.
    fs::copy_file(kSamples + "/CT_small.dcm", Path("tree/nested/copy of CT.dcm"));
    // Two images of one study in two series, and files that are no images.
    WriteDicom(Path("tree/a1.dcm"),
               {"(0020,000d) UI [1.2.3]", "(0020,000e) UI [1.2.3.1]", "(0008,0018) UI [1.2.3.1.1]"});
    WriteDicom(Path("tree/a2.dcm"),
               {"(0020,000d) UI [1.2.3]", "(0020,000e) UI [1.2.3.2]", "(0008,0018) UI [1.2.3.2.1]"});
    WriteDicom(Path("tree/nostudy.dcm"), {"(0008,0018) UI [9.9]"});
    testsupport::WriteText(Path("tree/readme.txt"), "text\n");
    testsupport::WriteText(Path("tree/.hidden.dcm"), testsupport::ReadText(kSamples + "/rtplan.dcm"));

    Search(Path("tree"));

    EXPECT_EQ(Found(), 4);
    ASSERT_EQ(Studies().size(), 3u);
    EXPECT_EQ(m_state->line2, "4 Files Found");
    for (CUAStudyEntry* study : Studies()) {
        if (study->StudyInstanceUID != "1.2.3")
            continue;
        ASSERT_EQ(study->SeriesEntries.size(), 2u);
        EXPECT_EQ(study->GetImageCount(), 2);
    }
    // Subfolders are searched before a folder's own files: the copy is the one kept.
    EXPECT_EQ(FileRecord("CT_small.dcm"), nullptr);
    const CUADICOMEntry* ct = FileRecord("copy of CT.dcm");
    ASSERT_NE(ct, nullptr);
    EXPECT_EQ(ct->FilePath, Path("tree/nested/copy of CT.dcm"));
    EXPECT_EQ(ct->FileSizeBytes, fs::file_size(kSamples + "/CT_small.dcm"));
    EXPECT_EQ(ct->PatientName, "CompressedSamples^CT1");
    EXPECT_EQ(ct->Modality, "CT");
    EXPECT_EQ(ct->StudyDate, "Jan 19, 2004");
    EXPECT_EQ(ct->SeriesNumber, "1");
    EXPECT_EQ(ct->SeriesDescription, "NO-DCM-DATA");
    EXPECT_EQ(FileRecord(".hidden.dcm"), nullptr);
}

// Files the guard of outside DICOM files refuses are left out of the search, which goes on to the
// others: nested 30,000 levels deep inside pixel data of a value representation the toolkit reads
// as unknown and behind a deflated stream that reads flat as the zlib form (each ended the process
// in the toolkit's recursion), of 40,080 private creators (a minute of the toolkit's time) and
// deflated to 261 KB from 256 MB.
TEST_F(ImageSearchTest, FilesTheGuardRefusesAreLeftOutAndTheOthersFound) {
    using testsupport::NestedForm;
    fs::create_directories(Path("tree"));
    fs::copy_file(kSamples + "/CT_small.dcm", Path("tree/CT_small.dcm"));
    testsupport::WriteText(Path("tree/unknown.dcm"),
                           testsupport::NestedDicom(NestedForm::UnknownVrPixelData, 30000));
    testsupport::WriteText(Path("tree/zliblike.dcm"),
                           testsupport::NestedDicom(NestedForm::DeflatedZlibLookalike, 30000));
    testsupport::WriteText(Path("tree/creators.dcm"),
                           testsupport::PrivateCreatorsDicom(testsupport::OrderForm::ImplicitLittle, 40080));
    testsupport::WriteText(Path("tree/inflates.dcm"), testsupport::InflatingDicom(uint64_t{256} << 20));

    Search(Path("tree"));

    EXPECT_EQ(Found(), 1);
    ASSERT_EQ(Studies().size(), 1u);
    EXPECT_NE(FileRecord("CT_small.dcm"), nullptr);
}

TEST_F(ImageSearchTest, StudyDatesOfEightAndTenCharactersAndOthers) {
    struct Case {
        std::string value; // nothing: the element is absent
        std::string text;
        double oleDate;
    };
    const Case cases[] = {{"20100305", "Mar 5, 2010", 40242},
                          {"2010.03.05", "Mar 5, 2010", 40242},
                          {"100305", "100305", 0},
                          {"", "", 0},
                          {"NONE", "No Date", 0},
                          {"20101305", "!Month.13! 5, 2010", 0}};
    for (const Case& c : cases) {
        double oleDate = -1;
        const std::string value = c.value == "NONE" ? CDICOMReader::kNoData : c.value;
        EXPECT_EQ(ImageSearch::StudyDateText(value, m_language, oleDate), c.text) << c.value;
        EXPECT_EQ(oleDate, c.oleDate) << c.value;
    }
    // Through a file: the text and the day the search records.
    fs::create_directories(Path("dated"));
    WriteDicom(Path("dated/d.dcm"), {"(0020,000d) UI [1.5]", "(0008,0020) DA [2010.03.05]"});
    Search(Path("dated"));
    ASSERT_NE(FileRecord("d.dcm"), nullptr);
    EXPECT_EQ(FileRecord("d.dcm")->StudyDate, "Mar 5, 2010");
    EXPECT_EQ(FileRecord("d.dcm")->StudyDateTime, 40242);
    EXPECT_EQ(m_state->line1, "NO-DCM-DATA (NO-DCM-DATA) on Mar 5, 2010");
}

TEST_F(ImageSearchTest, StudyDescriptionFallsBackToProtocolModalityAndBodyPart) {
    struct Case {
        std::vector<std::string> elements;
        std::string description;
    };
    const Case cases[] = {
        {{"(0008,1030) LO [Head]", "(0018,1030) LO [PROTO]"}, "Head"},
        {{"(0008,1030) LO []", "(0018,1030) LO [PROTO]"}, "PROTO"},
        {{"(0008,1030) LO []", "(0018,1030) LO []", "(0008,0060) CS [CT]", "(0018,0015) CS [CHEST]"},
         "CT - CHEST"},
        {{"(0008,0060) CS [CT]", "(0018,0015) CS [CHEST]"}, "CHEST - CT"},
        {{"(0008,0060) CS [CT]"}, "CT"},
        {{}, "No Description"},
    };
    fs::create_directories(Path("described"));
    for (const Case& c : cases) {
        WriteDicom(Path("described/x.dcm"), c.elements);
        CDICOMReader reader;
        ASSERT_TRUE(reader.isDICOM(Path("described/x.dcm")));
        EXPECT_EQ(ImageSearch::StudyDescription(reader), c.description) << c.description;
    }
}

TEST_F(ImageSearchTest, CapsuleExportsOfBothMakersAndTheirRequiredFiles) {
    // Olympus: the main file with "OPEG" and its examination file.
    testsupport::WriteText(Path("olympus/patient7.opeg"), std::string("\0\0\0\0OPEG", 8) + "data");
    testsupport::WriteText(Path("olympus/Examination.xml.enc"), "x");
    // Given Imaging: stream/<base>.avi (RIFF), stream/<base>.gfd and <base>.gfh in the export folder.
    testsupport::WriteText(Path("given/Smith/stream/P1.avi"), "RIFF....AVI ");
    testsupport::WriteText(Path("given/Smith/stream/P1.gfd"), "gfd");
    testsupport::WriteText(Path("given/Smith/P1.gfh"), "gfh");
    testsupport::WriteText(Path("given/Smith/P1_report.txt"), "report");
    // An "OPEG" file without its examination file is no export.
    testsupport::WriteText(Path("broken/lonely.opeg"), std::string("OPEG....", 8));

    const SearchFlags flags{.dicom = true, .pillCam = true};
    Search(Path("olympus"), flags);
    Search(Path("given"), flags);
    Search(Path("broken"), flags);
    // The same export found again is not a second study.
    Search(Path("olympus"), flags);

    const std::vector<CUAManualStudyEntry*> studies = ManualStudies();
    ASSERT_EQ(studies.size(), 2u);
    const CUAManualStudyEntry& olympus = *studies[0];
    EXPECT_EQ(olympus.Kind, 2u);
    EXPECT_EQ(olympus.StudyInstanceUID, "patient7");
    EXPECT_EQ(olympus.ModalityMfg, "Olympus");
    EXPECT_EQ(olympus.StudyDescription, "Olympus PillCam");
    EXPECT_EQ(olympus.StudyType, "PillCam");
    EXPECT_EQ(olympus.Modality, "PCAM");
    EXPECT_EQ(olympus.PatientLastName, "patient7");
    EXPECT_EQ(olympus.PatientFirstName, "Unknown");
    EXPECT_EQ(olympus.GetFileCount(), 2u);
    EXPECT_TRUE(std::regex_match(olympus.StudyDate, std::regex(R"(\d\d/\d\d/\d{4})"))) << olympus.StudyDate;

    const CUAManualStudyEntry& given = *studies[1];
    EXPECT_EQ(given.Kind, 3u);
    EXPECT_EQ(given.StudyInstanceUID, "P1");
    EXPECT_EQ(given.ModalityMfg, "Given Imaging");
    EXPECT_EQ(given.PatientLastName, "Smith");
    ASSERT_EQ(given.GetFileCount(), 4u);
    EXPECT_EQ(given.GetFileDirectory(0) + given.GetFileName(0), Path("given/Smith/stream/P1.avi"));
    EXPECT_EQ(given.GetFileName(3), "/P1_report.txt");
    EXPECT_EQ(m_state->line1, "Study imported on " + given.StudyDate);
}

TEST_F(ImageSearchTest, VideosByTheEndOfTheirName) {
    for (const char* name : {"clip.mov", "film.mp4", "CLIP.MOV", "talk.mpeg", "notes.txt"})
        testsupport::WriteText(Path(std::string("videos/") + name), "video");
    Search(Path("videos"), {.dicom = true, .video = true});
    std::map<std::string, std::string> formats;
    for (CUAManualStudyEntry* study : ManualStudies()) {
        formats[study->PatientLastName] = study->Modality;
        EXPECT_EQ(study->StudyType, "video");
        EXPECT_EQ(study->PatientFirstName, "Unknown");
        EXPECT_TRUE(std::regex_match(
            study->StudyInstanceUID,
            std::regex("[0-9A-F]{8}-[0-9A-F]{4}-1[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
            << study->StudyInstanceUID;
    }
    EXPECT_EQ(formats, (std::map<std::string, std::string>{
                           {"clip.mov", "QuickTime"}, {"film.mp4", "MPEG4"}, {"talk.mpeg", "MPEG"}}));
    EXPECT_EQ(Found(), 3);
}

TEST_F(ImageSearchTest, OtherFilesModeCollectsEveryFileOfARootInOneStudy) {
    fs::create_directories(Path("upload/sub"));
    fs::copy_file(kSamples + "/CT_small.dcm", Path("upload/CT_small.dcm"));
    testsupport::WriteText(Path("upload/sub/clip.mov"), "video");
    testsupport::WriteText(Path("upload/sub/notes.txt"), "notes");
    const SearchFlags other{.other = true, .video = true};
    Search(Path("upload"), other);
    // A second search of the same folder adds to the same study.
    testsupport::WriteText(Path("upload/later.txt"), "later");
    Search(Path("upload"), other);

    ASSERT_EQ(m_database.Entries.size(), 1u);
    const std::vector<CUAManualStudyEntry*> studies = ManualStudies();
    ASSERT_EQ(studies.size(), 1u);
    const CUAManualStudyEntry& study = *studies[0];
    EXPECT_EQ(study.StudyType, "Other");
    EXPECT_EQ(study.StudyDescription, "Directory Upload");
    EXPECT_EQ(study.Modality, "Other");
    EXPECT_EQ(study.Kind, 4u);
    EXPECT_EQ(study.SourceFolder, Path("upload") + "/");
    std::set<std::string> names;
    for (size_t index = 0; index < study.GetFileCount(); ++index) {
        EXPECT_EQ(study.GetFileDirectory(index), Path("upload") + "/");
        names.insert(study.GetFileName(index));
    }
    // The first search's three files, then all four again with the later one.
    EXPECT_EQ(names, (std::set<std::string>{"CT_small.dcm", "sub/clip.mov", "sub/notes.txt", "later.txt"}));
    EXPECT_EQ(Found(), 7);
    EXPECT_EQ(m_state->line1, study.StudyInstanceUID);
}

TEST_F(ImageSearchTest, ALinkLoopEndsAndFoldersThatCannotBeListedAreSkipped) {
    fs::create_directories(Path("tree/a/b"));
    fs::copy_file(kSamples + "/CT_small.dcm", Path("tree/a/b/CT_small.dcm"));
    fs::copy_file(kSamples + "/MR_small.dcm", Path("tree/MR_small.dcm"));
    fs::create_directory_symlink("../..", Path("tree/a/b/up"));
    fs::create_directory_symlink(Path("tree/a"), Path("tree/again"));
    // Files in hidden folders are found; a FIFO is never opened.
    fs::create_directories(Path("tree/.cache"));
    fs::copy_file(kSamples + "/rtplan.dcm", Path("tree/.cache/rtplan.dcm"));
    ASSERT_EQ(::mkfifo(Path("tree/pipe.dcm").c_str(), 0600), 0);
    // A folder whose name still fits a path but whose listing ("name/") does not, so it cannot
    // be opened whoever runs the test.
    std::string deep = Path("tree/deep");
    fs::create_directories(deep);
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    for (;;) {
        const size_t room = PATH_MAX - 1 - deep.size() - 1;
        const std::string name(std::min<size_t>(room, 250), 'd');
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        deep += "/" + name;
        if (name.size() == room)
            break;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    // And one without permission, which keeps out root too (as CI runs the tests) while the
    // search runs held to permission bits.
    fs::create_directories(Path("tree/locked"));
    fs::copy_file(kSamples + "/rtplan.dcm", Path("tree/locked/rtplan.dcm"));
    ::chmod(Path("tree/locked").c_str(), 0);
    {
        testsupport::ScopedPermissionChecks checks;
        ASSERT_TRUE(checks.Active()) << checks.Why();
        Search(Path("tree"));
    }
    ::chmod(Path("tree/locked").c_str(), 0700);

    EXPECT_EQ(Found(), 3);
    EXPECT_NE(FileRecord("CT_small.dcm"), nullptr);
    EXPECT_EQ(FileRecord("CT_small.dcm")->FilePath, Path("tree/a/b/CT_small.dcm"));
    EXPECT_TRUE(m_lines->Contains("error   | Error Code During FindFirstFile(A): #206"))
        << m_lines->Lines().size();
    EXPECT_TRUE(m_lines->Contains("Skipping the folder <" + deep + "/>"));
    EXPECT_TRUE(m_lines->Contains("error   | Error Code During FindFirstFile(A): #5"));
}

// A link to a folder is never followed, wherever it leads (here to another study out of the
// chosen folder), and is logged as left out; a link to a file is read as the file. The agent's
// finder keeps the same rule.
TEST_F(ImageSearchTest, ALinkToAFolderIsLeftOutAndLogged) {
    fs::create_directories(Path("chosen"));
    fs::create_directories(Path("elsewhere"));
    fs::copy_file(kSamples + "/CT_small.dcm", Path("chosen/ct.dcm"));
    fs::copy_file(kSamples + "/MR_small.dcm", Path("elsewhere/mr.dcm"));
    fs::copy_file(kSamples + "/rtplan.dcm", Path("elsewhere/plan.dcm"));
    fs::create_directory_symlink("../elsewhere", Path("chosen/other"));
    fs::create_symlink("../elsewhere/plan.dcm", Path("chosen/plan.dcm"));

    Search(Path("chosen"));
    EXPECT_EQ(Found(), 2);
    EXPECT_NE(FileRecord("ct.dcm"), nullptr);
    EXPECT_NE(FileRecord("plan.dcm"), nullptr);
    EXPECT_EQ(FileRecord("mr.dcm"), nullptr);
    EXPECT_TRUE(m_lines->Contains("<" + Path("chosen/other") +
                                  "> is left out: it is a link to a folder, which is not followed"));
}

} // namespace
