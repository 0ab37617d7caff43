#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "output/CCDROMBurnAction.h"
#include "output/DicomDirBuilder.h"
#include "output/StoreAndDiscOutputActions.h"
#include "output/tests/DiscTestSupport.h"
#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/ScratchFolder.h"
#include "platform/core/TemporaryOutputFile.h"
#include "platform/disc/DiscMastering.h"
#include "tools/testsupport/SmallDisk.h"
#include "transfer/manager/CZantroConnectMgr.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fstream>

using namespace disctest;

namespace {

// The values of one tag in a dcmdump listing ("(0004,1500) CS [A\B]" gives "A\B").
std::multiset<std::string> DumpValues(const std::string& dump, const std::string& tag) {
    std::multiset<std::string> values;
    const std::regex line("\\(" + tag + "\\) \\w\\w \\[([^\\]]*)\\]");
    for (std::sregex_iterator it(dump.begin(), dump.end(), line), end; it != end; ++it)
        values.insert((*it)[1]);
    return values;
}

// The lines of the process's Timer log that hold both texts.
std::vector<std::string> TimerLines(const std::string& text, const std::string& other) {
    std::vector<std::string> found;
    for (const auto& appender : GetTimerLogger().GetAppenders())
        if (auto* file = dynamic_cast<CFileLogAppender*>(appender.get())) {
            std::istringstream lines(ReadText(CFileLogAppender::GetTempFilePath(file->GetCurrentFileName())));
            for (std::string line; std::getline(lines, line);)
                if (line.find(text) != std::string::npos && line.find(other) != std::string::npos)
                    found.push_back(line);
        }
    return found;
}

// Two images under DICOM/ on the small disk `disk`, and FILLER holding everything else it holds.
void FillWithTwoImages(const fs::path& disk) {
    fs::create_directories(disk / "DICOM");
    fs::copy_file(kSamples / "CT_small.dcm", disk / "DICOM" / "IMG00001");
    fs::copy_file(kSamples / "MR_small.dcm", disk / "DICOM" / "IMG00002");
    std::ofstream filler(disk / "FILLER", std::ios::binary);
    const std::string page(4096, 'f');
    while (filler.write(page.data(), page.size()) && filler.flush()) {
    }
}

class CCDROMBurnActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_study = m_dir / "study";
        m_image = (m_dir / "disc.iso").string();
        ::setenv("PEROVEX_DISC_DRIVE", ("stdio:" + m_image).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        // The run's private scratch folders and ledger of temporaries, apart from other tests'.
        const char* temp = std::getenv("TMPDIR");
        m_oldTemp = temp ? temp : "";
        ::setenv("TMPDIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PEROVEX_DISC_DRIVE");
        if (m_oldTemp.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", m_oldTemp.c_str(), 1);
        platform::TemporaryOutputFile::UseNamedFilesOnly(false);
    }
    // Studies under DICOM file names in subfolders, and what a disc also carries.
    void MakeStudyFolder() {
        const std::vector<std::pair<std::string, std::string>> samples = {
            {"CT_small.dcm", "DICOM/ST000001/IMG00001"},
            {"MR_small.dcm", "DICOM/ST000002/IMG00001"},
            {"JPEG-lossy.dcm", "DICOM/ST000003/IMG00001"},
            {"rtplan.dcm", "DICOM/ST000004/RT000001"},
        };
        for (const auto& [sample, target] : samples) {
            fs::create_directories((m_study / target).parent_path());
            fs::copy_file(kSamples / sample, m_study / target);
        }
        WriteText(m_study / "README.TXT", "Study disc\r\nOpen the viewer.\r\n");
        WriteText(m_study / "AUTORUN.INF", "[autorun]\r\nopen=Viewer\\viewer.exe\r\n");
        fs::create_directories(m_study / "Viewer");
        fs::copy_file(kSamples / "CT_small.dcm", m_study / "Viewer" / "SAMPLE");
        WriteText(m_study / "Viewer" / "viewer.exe", "viewer");
        WriteText(m_study / "DICOMDIR.BAK", "old");
    }
    testsupport::TempFolder m_folder{"disc-action"};
    const fs::path m_dir{m_folder.path()};
    fs::path m_study;
    std::string m_image;
    std::string m_oldTemp;
};

// Every file and folder below `folder` (relative paths), and the scratch folders of runs.
std::set<std::string> Remains(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    std::error_code none; // no scratch folder was ever made
    for (const auto& entry : fs::directory_iterator(platform::ScratchFolder::Parent(), none))
        if (entry.is_directory())
            names.insert(entry.path().string());
    return names;
}

// A log sink that kills the process at the first line holding `text`.
class KillAtLine : public CLogAppender {
public:
    explicit KillAtLine(std::string text) : CLogAppender(kLogDebug, "%m"), m_text(std::move(text)) {}
    bool Append(int, const std::string& message) override {
        if (message.find(m_text) != std::string::npos)
            ::raise(SIGKILL);
        return true;
    }
    bool EndLine() override { return true; }

private:
    std::string m_text;
};

// Runs `work` in a child process and tells whether it was killed by SIGKILL.
bool DiesOfAKill(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

} // namespace

TEST_F(CCDROMBurnActionTest, DicomDirMatchesDcmmkdirForTheSameFolder) {
    MakeStudyFolder();
    // A file whose name is no DICOM file name is referenced under its own name (below).
    fs::copy_file(kSamples / "SC_rgb_small_odd.dcm", m_study / "DICOM" / "Own name.dcm");
    StatusWindow window;
    CCDROMBurnAction action;
    action.SetStatusWindow(window.handle());
    action.LoadFiles(m_study.string() + "/", "*", true);
    ASSERT_TRUE(action.WriteDicomDir("test", false, 1, m_study.string() + "/"));
    EXPECT_EQ("FILE:" + m_study.string() + "/DICOMDIR", action.Files.back());

    // The reference: dcmmkdir with the same profile and checks over a copy of just the studies.
    const fs::path reference = m_dir / "reference";
    fs::create_directories(reference);
    fs::copy(m_study / "DICOM", reference / "DICOM", fs::copy_options::recursive);
    fs::rename(reference / "DICOM" / "Own name.dcm", reference / "DICOM" / "OWNNAME");
    RunCommand("cd " + reference.string() +
               " && dcmmkdir -q -Pdv +I -Nxc -Nec -Nrc +r +F HALVYN +D DICOMDIR DICOM");
    ASSERT_TRUE(fs::exists(reference / "DICOMDIR"));

    const std::string ours = RunCommand("dcmdump +L " + (m_study / "DICOMDIR").string() + " 2>&1");
    const std::string theirs = RunCommand("dcmdump +L " + (reference / "DICOMDIR").string() + " 2>&1");
    for (const char* tag : {"0004,1511", "0004,1430", "0020,000d", "0020,000e", "0010,0020"})
        EXPECT_EQ(DumpValues(theirs, tag), DumpValues(ours, tag)) << tag;
    // The same files, the one with its own name under that name.
    std::multiset<std::string> files = DumpValues(theirs, "0004,1500");
    ASSERT_EQ(1u, files.erase("DICOM\\OWNNAME"));
    files.insert("DICOM\\Own name.dcm");
    EXPECT_EQ(files, DumpValues(ours, "0004,1500"));
    EXPECT_EQ(5u, DumpValues(ours, "0004,1500").size());
    EXPECT_TRUE(fs::exists(m_study / "DICOM" / "Own name.dcm"));
    EXPECT_EQ(std::multiset<std::string>{"HALVYN"}, DumpValues(ours, "0004,1130"));

    // Messages: one create, progress at the start and the end.
    ASSERT_EQ(1u, window.Of(MSGB_DOWNLOAD_CREATE_DICOMDIR).size());
    const auto writes = window.Of(MSGB_DOWNLOAD_WRITE_DICOMDIR);
    ASSERT_EQ(2u, writes.size());
    const int64_t total = static_cast<int64_t>(action.Files.size()) - 1;
    EXPECT_EQ(total, writes[0].wParam);
    EXPECT_EQ("0", writes[0].text);
    EXPECT_EQ(std::to_string(total), writes[1].text);
}

// Files are taken as the server sent them, whatever the profile expects: a dataset without file
// meta information, RLE and deflated transfer syntaxes. Mode 0 adds without the consistency check
// against the records already there, other modes with it; the timer lines measure the run.
TEST_F(CCDROMBurnActionTest, DicomDirTakesFilesTheProfileWouldRefuse) {
    fs::create_directories(m_study / "DICOM");
    const std::string sample = (kSamples / "CT_small.dcm").string();
    RunCommand("dcmconv -F " + sample + " " + (m_study / "DICOM" / "DATASET").string());
    const std::string rle = (m_study / "DICOM" / "RLE").string();
    RunCommand("dcmcrle " + sample + " " + rle + " && dcmodify -nb -gin " + rle); // an image of its own
    RunCommand("dcmconv +td " + (kSamples / "MR_small.dcm").string() + " " +
               (m_study / "DICOM" / "DEFLATED").string());
    for (const uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        const std::string name = "DICOMDIR.M" + std::to_string(mode);
        CCDROMBurnAction action;
        action.LoadFiles(m_study.string() + "/", "*", true);
        DicomDirBuilder dicomDir;
        ASSERT_TRUE(action.CreateDicomDirectoryObject("test", false, mode, dicomDir, m_study.string(), name));
        const std::string dump = RunCommand("dcmdump +L " + (m_study / name).string() + " 2>&1");
        EXPECT_EQ((std::multiset<std::string>{"DICOM\\DATASET", "DICOM\\DEFLATED", "DICOM\\RLE"}),
                  DumpValues(dump, "0004,1500"))
            << dump.substr(0, 2000);
        EXPECT_EQ(mode != 0, static_cast<bool>(dicomDir.consistencyCheck()));
        for (const char* label : {"Add-Loop ", "Write ", "Total "}) {
            const auto lines = TimerLines(label, name);
            ASSERT_FALSE(lines.empty()) << label;
            EXPECT_EQ(std::string::npos, lines.back().find("| 00000.000000 |")) << lines.back();
        }
    }
}

// Images that lack their study ID, series and instance numbers, in folders that reach the same
// patient, study and series again after others (and a patient without an ID): the writer invents
// the same values, in the same order, as DCMTK's interface inventing after every file, in both
// modes.
TEST_F(CCDROMBurnActionTest, DicomDirInventsTheValuesDcmtksInterfaceInvents) {
    struct Image {
        const char* path;
        const char* patient; // "" leaves the patient without an ID
        int study;
        int series;
    };
    const Image images[] = {{"A/IM1", "P1", 1, 1}, {"A/IM2", "P1", 1, 1}, {"B/IM1", "P2", 2, 1},
                            {"C/IM1", "P1", 1, 2}, {"C/IM2", "P1", 3, 1}, {"C/IM3", "", 4, 1}};
    int count = 0;
    for (const Image& image : images) {
        const fs::path path = m_study / image.path;
        fs::create_directories(path.parent_path());
        fs::copy_file(kSamples / "CT_small.dcm", path);
        const std::string uid = "1.2.826.0.1.3680043.9.7133.2." + std::to_string(image.study);
        RunCommand("dcmodify -nb -ea StudyID -ea SeriesNumber -ea InstanceNumber -ea PatientID" +
                   std::string(*image.patient ? " -i PatientID=" + std::string(image.patient) : "") +
                   " -i PatientName=NAME" + (*image.patient ? image.patient : std::string("X")) +
                   " -m StudyInstanceUID=" + uid + " -m SeriesInstanceUID=" + uid + "." +
                   std::to_string(image.series) + " -m SOPInstanceUID=" + uid + ".9." +
                   std::to_string(++count) + " " + path.string());
    }
    for (const uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        CCDROMBurnAction action;
        action.LoadFiles(m_study.string() + "/", "*", true);
        DicomDirBuilder builder;
        ASSERT_TRUE(
            action.CreateDicomDirectoryObject("test", false, mode, builder, m_study.string(), "OURS"));

        DicomDirInterface reference;
        reference.disableBackupMode(OFFalse);
        reference.disableEncodingCheck(OFFalse);
        reference.disableResolutionCheck(OFFalse);
        reference.disableTransferSyntaxCheck(OFFalse);
        reference.disableFileFormatCheck(OFFalse);
        reference.disableConsistencyCheck(mode == 0 ? OFFalse : OFTrue);
        reference.enableInventMode(OFTrue);
        ASSERT_TRUE(reference
                        .createNewDicomDir(DicomDirInterface::AP_GeneralPurposeDVDJPEG,
                                           (m_study / "THEIRS").c_str(), "HALVYN")
                        .good());
        ASSERT_TRUE(reference.setFilesetDescriptor("", "ISO_IR 100").good());
        for (const Image& image : images)
            ASSERT_TRUE(reference.addDicomFile(image.path, m_study.c_str()).good()) << image.path;
        ASSERT_TRUE(reference.writeDicomDir(EET_ExplicitLength, EGL_withoutGL).good());

        const std::string ours = DumpWithoutOffsets(m_study / "OURS");
        EXPECT_EQ(DumpWithoutOffsets(m_study / "THEIRS"), ours);
        EXPECT_EQ(4u, DumpValues(ours, "0020,0010").size()) << ours; // every study has an ID
        EXPECT_NE(std::string::npos, ours.find("DCMTKPAT000000")) << ours;
    }
}

TEST_F(CCDROMBurnActionTest, LoadFilesListsSubfoldersFirstAndLeavesHiddenFilesOut) {
    WriteText(m_study / "a" / "x", "1");
    WriteText(m_study / "a" / ".hidden", "1");
    WriteText(m_study / "top", "1");
    CCDROMBurnAction action;
    action.LoadFiles(m_study.string() + "/", "*", true);
    const std::string base = m_study.string() + "/";
    EXPECT_EQ((std::vector<std::string>{"DIR:" + base + "a/", "FILE:" + base + "a/x", "DIR:" + base,
                                        "FILE:" + base + "top"}),
              action.Files);
    CCDROMBurnAction missing;
    missing.LoadFiles((m_dir / "absent").string() + "/", "*", true);
    EXPECT_TRUE(missing.Files.empty());
    CCDROMBurnAction noFolder;
    noFolder.LoadFiles("", "*", true);
    EXPECT_TRUE(noFolder.Files.empty());
}

// A link back up the tree ("up -> ..") is followed once: every real folder is loaded once and the
// walk ends (it used to descend through the link until the path grew too long).
TEST_F(CCDROMBurnActionTest, LoadFilesEntersEachRealFolderOnce) {
    WriteText(m_study / "a" / "x", "1");
    fs::create_directory_symlink("..", m_study / "a" / "up");
    CCDROMBurnAction action;
    action.LoadFiles(m_study.string() + "/", "*", true);
    const std::string base = m_study.string() + "/";
    EXPECT_EQ((std::vector<std::string>{"DIR:" + base + "a/", "FILE:" + base + "a/x", "DIR:" + base}),
              action.Files);
}

// A folder handed over holds only what lies inside it: links up, to the folder itself, to a
// sibling folder, to a file outside and to nothing are not followed, a link to a folder inside
// does not list it twice, and the DICOMDIR of the rest is written and burnt with it.
TEST_F(CCDROMBurnActionTest, LinksOutOfTheFolderAreNeitherInTheDicomDirNorOnTheDisc) {
    fs::create_directories(m_dir / "folder" / "X");
    fs::copy_file(kSamples / "CT_small.dcm", m_dir / "folder" / "X" / "15820");
    WriteText(m_dir / "notes.reg", "outside");
    fs::create_directories(m_dir / "other");
    fs::copy_file(kSamples / "rtplan.dcm", m_dir / "other" / "RT1");
    fs::create_directories(m_study / "SUB");
    fs::copy_file(kSamples / "CT_small.dcm", m_study / "IMG1");
    fs::copy_file(kSamples / "MR_small.dcm", m_study / "IMG2");
    fs::copy_file(kSamples / "JPEG-lossy.dcm", m_study / "SUB" / "IMG3");
    fs::create_directory_symlink("..", m_study / "up");
    fs::create_directory_symlink(".", m_study / "self");
    fs::create_directory_symlink("../other", m_study / "sib");
    fs::create_directory_symlink("SUB", m_study / "ALIAS");
    fs::create_directory_symlink("..", m_study / "SUB" / "back");
    fs::create_directory_symlink("../../other", m_study / "SUB" / "out");
    fs::create_symlink("../other/RT1", m_study / "OUTFILE");
    fs::create_symlink("nowhere", m_study / "DANGLE");
    WriteText(m_study / "SUB" / "NOTES", "a file DCMTK refuses is left out, and the rest written");

    ASSERT_TRUE(CCDROMBurnAction::TestDicomDirInterface(m_study.string()));
    const std::multiset<std::string> expected{"IMG1", "IMG2", "SUB\\IMG3"};
    for (const char* name : {"DICOMDIR.STD", "DICOMDIR.OPT"}) {
        const std::string dump = RunCommand("dcmdump +L " + (m_study / name).string() + " 2>&1");
        EXPECT_EQ(expected, DumpValues(dump, "0004,1500")) << name << "\n" << dump.substr(0, 2000);
    }

    platform::ScopedTestClock clock;
    StatusWindow window;
    CCDROMBurnAction action;
    action.SetStatusWindow(window.handle());
    action.SetInputDir(m_study.string());
    action.Execute();
    EXPECT_TRUE(action.Succeeded);
    const std::string listing = RunCommand("xorriso -indev " + m_image + " -find / 2>/dev/null");
    for (const char* path : {"/IMG1", "/IMG2", "/SUB/IMG3", "/SUB/NOTES", "/DICOMDIR"})
        EXPECT_NE(std::string::npos, listing.find(std::string("'") + path + "'")) << path << "\n" << listing;
    for (const char* path :
         {"/up", "/self", "/sib", "/ALIAS", "/SUB/back", "/SUB/out", "/OUTFILE", "/DANGLE"})
        EXPECT_EQ(std::string::npos, listing.find(std::string("'") + path)) << path << "\n" << listing;
    const std::string dump = RunCommand("dcmdump +L " + (m_study / "DICOMDIR").string() + " 2>&1");
    EXPECT_EQ(expected, DumpValues(dump, "0004,1500")) << dump.substr(0, 2000);
}

// Files a server sent under their own long names (no DICOM file IDs) still get a DICOMDIR, in
// both add modes, that references every one of them under its own name; the files keep their
// names and nothing else is left in the folder.
TEST_F(CCDROMBurnActionTest, LongFileNamesAreReferencedUnderTheirOwnNames) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"CT_small.dcm", "CT_small.dcm"},
        {"MR_small.dcm", "series two/MR_small.dcm"},
        {"rtplan.dcm", "RT000001"},
    };
    for (const uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        fs::remove_all(m_study);
        std::multiset<std::string> expected;
        for (const auto& [sample, name] : files) {
            fs::create_directories((m_study / name).parent_path());
            fs::copy_file(kSamples / sample, m_study / name);
            expected.insert(std::regex_replace(name, std::regex("/"), "\\"));
        }
        const auto before = ReadText(m_study / "CT_small.dcm");
        CCDROMBurnAction action;
        action.LoadFiles(m_study.string() + "/", "*", true);
        ASSERT_TRUE(action.WriteDicomDir("test", false, mode, m_study.string() + "/"));
        const std::string dump = RunCommand("dcmdump +L " + (m_study / "DICOMDIR").string() + " 2>&1");
        EXPECT_EQ(expected, DumpValues(dump, "0004,1500")) << dump.substr(0, 2000);
        EXPECT_EQ(3u, DumpValues(dump, "0004,1511").size());
        std::set<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(m_study))
            if (entry.is_regular_file())
                left.insert(fs::relative(entry.path(), m_study).string());
        EXPECT_EQ((std::set<std::string>{"CT_small.dcm", "series two/MR_small.dcm", "RT000001", "DICOMDIR"}),
                  left);
        EXPECT_EQ(before, ReadText(m_study / "CT_small.dcm"));
    }
}

// Two files of one image (pydicom's two French samples share their SOP instance; a copy of an
// image under a DICOM name) get a DICOMDIR with one record per image, under DICOM names and under
// their own names, in both add modes and from the start-up option: the count line names the copy.
TEST_F(CCDROMBurnActionTest, CopiesOfAnImageAreReferencedOnceAndNamed) {
    const fs::path charsets = kSamples.parent_path() / "charset_files";
    struct Case {
        const char* name;
        std::vector<std::pair<fs::path, std::string>> files;
        const char* copy;
    };
    const Case cases[] = {
        {"own names",
         {{charsets / "chrFren.dcm", "chrFren.dcm"},
          {charsets / "chrFrenMulti.dcm", "chrFrenMulti.dcm"},
          {kSamples / "MR_small.dcm", "MR_small.dcm"}},
         "chrFrenMulti.dcm is the same image as chrFren.dcm"},
        {"DICOM names",
         {{kSamples / "CT_small.dcm", "DICOM/IMG00001"},
          {kSamples / "CT_small.dcm", "DICOM/IMG00002"},
          {kSamples / "MR_small.dcm", "DICOM/IMG00003"}},
         "DICOM/IMG00002 is the same image as DICOM/IMG00001"},
        {"one of each",
         {{kSamples / "CT_small.dcm", "CT_small.dcm"},
          {kSamples / "CT_small.dcm", "IMG00002"},
          {kSamples / "MR_small.dcm", "IMG00003"}},
         "IMG00002 is the same image as CT_small.dcm"},
    };
    for (const Case& c : cases) {
        fs::remove_all(m_study);
        for (const auto& [source, name] : c.files) {
            fs::create_directories((m_study / name).parent_path());
            fs::copy_file(source, m_study / name);
        }
        const std::string summary =
            std::string("DICOMDIR: 2 of 3 images; 1 copy of an image it holds left out (") + c.copy +
            "), see the log";
        for (const uint32_t mode : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
            CCDROMBurnAction action;
            action.LoadFiles(m_study.string() + "/", "*", true);
            ASSERT_TRUE(action.WriteDicomDir("test", false, mode, m_study.string() + "/"))
                << action.DicomDirFailure;
            EXPECT_EQ(summary, action.DicomDirSummary);
            const std::string dump = RunCommand("dcmdump +L " + (m_study / "DICOMDIR").string() + " 2>&1");
            EXPECT_EQ(2u, DumpValues(dump, "0004,1500").size()) << dump.substr(0, 2000);
            EXPECT_EQ(2u, DumpValues(dump, "0004,1511").size());
        }
        SCOPED_TRACE(std::string(c.name) + ", start-up option");
        fs::remove(m_study / "DICOMDIR");
        std::vector<std::string> summaries;
        const Outcome written = CCDROMBurnAction::TestDicomDirInterface(m_study.string(), &summaries);
        ASSERT_TRUE(written) << written.Words();
        const std::string tail = summary.substr(std::string("DICOMDIR").size());
        EXPECT_EQ((std::vector<std::string>{"DICOMDIR.STD" + tail, "DICOMDIR.OPT" + tail}), summaries);
    }
}

// Names that cannot stand as file IDs (a part of 33 characters, as pydicom's
// "JPEG2000-embedded-sequence-delimiter.dcm"; a folder of 17; a path nine deep). A download names
// what it writes: its DICOMDIR, in both add modes, gives each such file a name that can be a file ID
// and references every image. A user's own files (the start-up option) are never renamed: they are
// left out and named in the count line. Every DICOMDIR written reads back through dcmdump.
TEST_F(CCDROMBurnActionTest, NamesThatCannotBeFileIdsAreGivenOnesOrLeftOutAndNamed) {
    const std::vector<std::pair<fs::path, std::string>> files = {
        {kSamples / "CT_small.dcm", "CT_small.dcm"},
        {kSamples / "JPEG2000-embedded-sequence-delimiter.dcm", "JPEG2000-embedded-sequence-delimiter.dcm"},
        {kSamples / "MR_small.dcm", "seventeen-chars17/MR_small.dcm"},
        {kSamples / "rtplan.dcm", "a/b/c/d/e/f/g/h/rtplan.dcm"},
    };
    const auto fill = [&] {
        fs::remove_all(m_study);
        for (const auto& [source, name] : files) {
            fs::create_directories((m_study / name).parent_path());
            fs::copy_file(source, m_study / name);
        }
    };
    const auto readsBack = [](const fs::path& dicomDir) {
        const std::string status =
            RunCommand("dcmdump +L " + dicomDir.string() + " >/dev/null 2>&1; echo status $?");
        EXPECT_NE(status.find("status 0"), std::string::npos) << dicomDir << ": " << status;
        return RunCommand("dcmdump +L " + dicomDir.string() + " 2>&1");
    };
    for (const uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE("a download's DICOMDIR, mode " + std::to_string(mode));
        fill();
        CCDROMBurnAction action;
        action.LoadFiles(m_study.string() + "/", "*", true);
        ASSERT_TRUE(action.WriteDicomDir("test", false, mode, m_study.string() + "/"))
            << action.DicomDirFailure;
        EXPECT_EQ(action.DicomDirSummary, "");
        const std::string dump = readsBack(m_study / "DICOMDIR");
        const std::multiset<std::string> ids = DumpValues(dump, "0004,1500");
        EXPECT_EQ(ids.size(), files.size()) << dump.substr(0, 3000);
        EXPECT_EQ(ids.count("CT_small.dcm"), 1u);
        // Every ID names a file that is there, with the bytes of one of the images.
        std::multiset<std::string> placed, sent;
        for (const std::string& id : ids)
            placed.insert(ReadText(m_study / std::regex_replace(id, std::regex("\\\\"), "/")));
        for (const auto& [source, name] : files)
            sent.insert(ReadText(source));
        EXPECT_EQ(placed, sent);
    }
    SCOPED_TRACE("the start-up option over a user's files");
    fill();
    std::vector<std::string> summaries;
    const Outcome written = CCDROMBurnAction::TestDicomDirInterface(m_study.string(), &summaries);
    ASSERT_TRUE(written) << written.Words();
    ASSERT_EQ(summaries.size(), 2u);
    for (const char* name : {"DICOMDIR.STD", "DICOMDIR.OPT"}) {
        const std::string dump = readsBack(m_study / name);
        EXPECT_EQ((std::multiset<std::string>{"CT_small.dcm"}), DumpValues(dump, "0004,1500")) << name;
        EXPECT_TRUE(fs::exists(m_study / (std::string(name) + ".txt"))) << name;
    }
    EXPECT_NE(summaries[0].find("1 of 1 image; 3 files whose names cannot be file IDs left out (the first: "),
              std::string::npos)
        << summaries[0];
    // The user's files keep their names and their bytes.
    for (const auto& [source, name] : files)
        EXPECT_EQ(ReadText(source), ReadText(m_study / name)) << name;
}

TEST_F(CCDROMBurnActionTest, NoFolderOrNoGoodFileWritesNoDicomDir) {
    CCDROMBurnAction action;
    EXPECT_FALSE(action.WriteDicomDir("test", false, 1, ""));
    EXPECT_FALSE(fs::exists("/DICOMDIR"));
    for (const char* blank : {"", "  "}) {
        const Outcome written = CCDROMBurnAction::TestDicomDirInterface(blank);
        EXPECT_FALSE(written) << "<" << blank << ">";
        EXPECT_EQ(written.Words(), "no folder was given") << "<" << blank << ">";
    }
    EXPECT_FALSE(fs::exists("/DICOMDIR.STD"));
    WriteText(m_study / "notes.txt", "not DICOM");
    action.LoadFiles(m_study.string() + "/", "*", true);
    EXPECT_FALSE(action.WriteDicomDir("test", false, 1, m_study.string() + "/"));
    EXPECT_FALSE(fs::exists(m_study / "DICOMDIR"));
    // The start-up option's failure says why in words.
    const Outcome written = CCDROMBurnAction::TestDicomDirInterface(m_study.string());
    EXPECT_FALSE(written);
    EXPECT_EQ(written.Words(), "no DICOM file of <" + m_study.string() + "/> could be added to it");
    EXPECT_FALSE(fs::exists(m_study / "DICOMDIR.STD"));
}

// A full disk at the DICOMDIR step is named as such to the download, as the other steps name it.
TEST_F(CCDROMBurnActionTest, AFullDiskIsNamedAsTheDicomDirsCause) {
    const fs::path disk = m_dir / "disk";
    const auto run = testsupport::RunOnSmallDisk(disk.string(), 1 << 20, [&] {
        FillWithTwoImages(disk);
        CZantroConnectMgr manager("INFO");
        StoreAndDiscOutputActions actions;
        std::string summary;
        const Outcome full = actions.WriteDicomDir(manager, nullptr, disk.string() + "/", "test", 1, summary);
        if (full)
            return std::string("written on a full disk");
        std::string report = "failure: " + full.Words() + "\n";
        fs::remove(disk / "FILLER");
        if (const Outcome written =
                actions.WriteDicomDir(manager, nullptr, disk.string() + "/", "test", 1, summary);
            !written)
            report += "not written once there is space: " + written.Words() + "\n";
        return report;
    });
    if (!run.ran)
        GTEST_SKIP() << run.why;
    EXPECT_EQ(run.report, "failure: the disk holding " + disk.string() + " is full\n");
}

// A DICOMDIR that does not fit on the disk is not left cut short (the toolkit's writer does not see
// the refused write): no DICOMDIR, no temporary, and the same folder gets its DICOMDIR once there
// is space.
TEST_F(CCDROMBurnActionTest, AFullDiskLeavesNoDicomDirCutShort) {
    const fs::path disk = m_dir / "disk";
    const auto run = testsupport::RunOnSmallDisk(disk.string(), 1 << 20, [&] {
        FillWithTwoImages(disk);
        std::string report;
        auto write = [&] {
            CCDROMBurnAction action;
            action.LoadFiles(disk.string() + "/", "*", true);
            return action.WriteDicomDir("test", false, 1, disk.string() + "/");
        };
        if (write())
            report += "written on a full disk\n";
        for (const auto& entry : fs::directory_iterator(disk))
            if (entry.path().filename().string().rfind("DICOMDIR", 0) == 0)
                report += entry.path().filename().string() + " is left with " +
                          std::to_string(fs::file_size(entry.path())) + " bytes\n";
        fs::remove(disk / "FILLER");
        if (!write())
            return report + "not written once there is space\n";
        DcmFileFormat check;
        if (check.loadFile(OFFilename((disk / "DICOMDIR").c_str())).bad())
            report += "the DICOMDIR written later cannot be read\n";
        return report;
    });
    if (!run.ran)
        GTEST_SKIP() << run.why;
    EXPECT_EQ(run.report, "");
}

// A run killed while it writes the DICOMDIR or its dump leaves nothing that outlives the next
// completed run, whether the file system makes unnamed files or not.
TEST_F(CCDROMBurnActionTest, AKilledDicomDirWriteLeavesNothingAfterTheNextRun) {
    MakeStudyFolder();
    const std::string folder = m_study.string() + "/";
    const auto generate = [&](platform::HWND window) {
        CCDROMBurnAction action;
        action.SetStatusWindow(window);
        action.LoadFiles(folder, "*", true);
        return action.GenerateDicomDirectory(folder, "DICOMDIR", 1);
    };
    const std::vector<std::pair<const char*, std::function<void()>>> kills = {
        {"once every file is in the DICOMDIR, before it is written out",
         [&] {
             const platform::HWND window = platform::CreateWindow(
                 [](platform::HWND, uint32_t message, platform::WPARAM count, platform::LPARAM done) {
                     if (message == MSGB_DOWNLOAD_WRITE_DICOMDIR && count > 0 &&
                         done == static_cast<platform::LPARAM>(count))
                         ::raise(SIGKILL);
                     return platform::LRESULT{0};
                 });
             generate(window);
         }},
        {"once the toolkit has written it, before it is put in place",
         [&] {
             GetTimerLogger().AddAppender(std::make_unique<KillAtLine>("Write"));
             generate(0);
         }},
        {"while it writes the dump",
         [&] {
             platform::TemporaryOutputFile dump;
             if (dump.Create(folder + "DICOMDIR.txt") && platform::WriteAll(dump.Fd(), "Processing", 10))
                 ::raise(SIGKILL);
         }},
    };
    const std::set<std::string> before = Remains(m_study);
    for (const bool namedOnly : {false, true}) {
        for (const auto& [moment, work] : kills) {
            SCOPED_TRACE(std::string(moment) + (namedOnly ? ", named temporaries" : ", unnamed temporaries"));
            platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
            ASSERT_TRUE(DiesOfAKill(work));
            ASSERT_TRUE(generate(0));
            std::set<std::string> expected = before;
            expected.insert({"DICOMDIR", "DICOMDIR.txt"});
            EXPECT_EQ(expected, Remains(m_study));
            const std::string dump = RunCommand("dcmdump +L " + (m_study / "DICOMDIR").string() + " 2>&1");
            EXPECT_EQ(4u, DumpValues(dump, "0004,1500").size());
            fs::remove(m_study / "DICOMDIR");
            fs::remove(m_study / "DICOMDIR.txt");
        }
    }
}

TEST_F(CCDROMBurnActionTest, StartUpOptionWritesBothDicomDirsAgainAndAgain) {
    MakeStudyFolder();
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(CCDROMBurnAction::TestDicomDirInterface(m_study.string() + "///"));
        for (const char* name : {"DICOMDIR.STD", "DICOMDIR.OPT"}) {
            const std::string dump = RunCommand("dcmdump +L " + (m_study / name).string() + " 2>&1");
            const auto files = DumpValues(dump, "0004,1500");
            EXPECT_EQ(4u, files.size()) << name << " run " << run;
            for (const std::string& file : files)
                EXPECT_EQ(std::string::npos, file.find("DICOMDIR")) << file;
            const std::string text = ReadText(m_study / (std::string(name) + ".txt"));
            EXPECT_EQ(0u, text.find("Processing <" + (m_study / name).string() + ".txt>"))
                << text.substr(0, 200);
            EXPECT_NE(std::string::npos, text.find("(0004,1500)"));
        }
    }
}

TEST_F(CCDROMBurnActionTest, ExecuteBurnsTheFolderWithItsDicomDirToThePseudoDrive) {
    MakeStudyFolder();
    platform::ScopedTestClock clock;
    StatusWindow window;
    CCDROMBurnAction action;
    action.SetStatusWindow(window.handle());
    action.SetStatusWindow2(window.handle());
    action.SetInputDir(m_study.string());
    action.Execute();
    EXPECT_TRUE(action.DicomDirWritten);
    EXPECT_EQ(0, action.BurnResult);
    EXPECT_TRUE(action.Succeeded);

    const std::string listing = RunCommand("xorriso -indev " + m_image + " -find / -type f 2>/dev/null");
    for (const char* path : {"/DICOMDIR", "/README.TXT", "/AUTORUN.INF", "/Viewer/viewer.exe",
                             "/Viewer/SAMPLE", "/DICOM/ST000001/IMG00001", "/DICOM/ST000004/RT000001"})
        EXPECT_NE(std::string::npos, listing.find(std::string("'") + path + "'")) << path << "\n" << listing;

    const fs::path out = m_dir / "out";
    fs::create_directories(out);
    RunCommand("xorriso -osirrox on -indev " + m_image + " -extract /DICOMDIR " +
               (out / "DICOMDIR").string() + " -extract /README.TXT " + (out / "README.TXT").string() +
               " 2>/dev/null");
    EXPECT_EQ(ReadText(m_study / "README.TXT"), ReadText(out / "README.TXT"));
    EXPECT_EQ(ReadText(m_study / "DICOMDIR"), ReadText(out / "DICOMDIR"));
    const auto files =
        DumpValues(RunCommand("dcmdump +L " + (out / "DICOMDIR").string() + " 2>&1"), "0004,1500");
    EXPECT_EQ((std::multiset<std::string>{"DICOM\\ST000001\\IMG00001", "DICOM\\ST000002\\IMG00001",
                                          "DICOM\\ST000003\\IMG00001", "DICOM\\ST000004\\RT000001"}),
              files);

    std::vector<std::string> statuses;
    for (const Message& m : window.Of(MSGB_CD_BURNER_STATUS))
        statuses.push_back(m.text);
    EXPECT_EQ(2, std::count(statuses.begin(), statuses.end(), "Preparing files..."));
    EXPECT_EQ(2, std::count(statuses.begin(), statuses.end(), "Starting CD-ROM burn..."));
    const auto errors = window.Of(MSGB_CD_BURNER_ERROR);
    ASSERT_EQ(3u, errors.size()); // the burner's status, then the action's success to both windows
    EXPECT_EQ("", errors[0].text);
    EXPECT_EQ("<null>", errors[1].text);
    EXPECT_EQ("<null>", errors[2].text);
}

TEST_F(CCDROMBurnActionTest, DiscWithoutDicomDirIsNotReportedAsSuccess) {
    WriteText(m_study / "README.TXT", "nothing but text\r\n");
    WriteText(m_study / "notes.txt", "not DICOM");
    StatusWindow window;
    CCDROMBurnAction action;
    action.SetStatusWindow(window.handle());
    action.SetInputDir(m_study.string());
    action.Execute();
    EXPECT_FALSE(action.DicomDirWritten);
    EXPECT_EQ(0, action.BurnResult);
    EXPECT_FALSE(action.Succeeded);
    const auto errors = window.Of(MSGB_CD_BURNER_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ("The disc was written without a DICOMDIR", errors.back().text);

    // A failed burn is no success either, and an empty folder is not burnt at all.
    platform::ScopedTestClock clock;
    platform::disc::ScopedDiscScript scoped;
    scoped.script().Fail(platform::disc::Step::Write, platform::disc::kDiscWriteFailed);
    CCDROMBurnAction failing;
    failing.SetStatusWindow(window.handle());
    failing.SetInputDir(m_study.string());
    failing.Execute();
    EXPECT_EQ(2, failing.BurnResult);
    EXPECT_FALSE(failing.Succeeded);

    fs::create_directories(m_dir / "empty");
    CCDROMBurnAction empty;
    empty.SetInputDir((m_dir / "empty").string());
    empty.Execute();
    EXPECT_EQ(-2, empty.BurnResult);
    EXPECT_FALSE(empty.Succeeded);
}
