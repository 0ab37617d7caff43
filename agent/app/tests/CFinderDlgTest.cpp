#include "app/CFinderDlg.h"

#include "AppTestSupport.h"
#include "DovrelBase/cpp/Log.h"
#include "model/CUADatabase.h"
#include "model/CUAStudyEntry.h"
#include "platform/core/Clock.h"
#include "platform/process/Process.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/FolderPicker.h"
#include "platform/ui/MessageBox.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;

class CFinderDlgTest : public ::testing::Test {
protected:
    // A copy of a few sample studies, with a hidden file, a hidden folder and a link back up the
    // tree.
    void SetUp() override {
        root = temp.path / "studies";
        fs::create_directories(root / "a" / "deeper");
        fs::create_directories(root / ".hidden");
        const fs::path samples = apptest::SampleFolder();
        fs::copy_file(samples / "CT_small.dcm", root / "a" / "ct.dcm");
        fs::copy_file(samples / "MR_small.dcm", root / "a" / "deeper" / "mr.dcm");
        fs::copy_file(samples / "rtplan.dcm", root / ".hidden" / "plan.dcm");
        fs::copy_file(samples / "CT_small.dcm", root / "a" / ".ct-hidden.dcm");
        std::ofstream(root / "notes.txt") << "not a DICOM file";
        fs::create_directory_symlink(root, root / "a" / "deeper" / "loop");
    }
    // The question that lists the studies found in `folder`, on the terminal (answered No, then
    // Cancel); empty when none was asked.
    std::string FirstQuestionOn(const fs::path& folder) {
        CFinderDlg::SetGuided(true);
        platform::ScopedFolderPickerScript picks(
            {{platform::FolderPickerAnswer::Kind::Choose, folder.string()}});
        boxes.Queue(platform::kIdNo);
        boxes.Queue(platform::kIdCancel);
        const size_t before = boxes.Boxes().size();
        CFinderDlg dialog;
        dialog.DoModal();
        CFinderDlg::SetGuided(false);
        const std::vector<platform::MessageBoxRecord> shown = boxes.Boxes();
        return shown.size() > before ? shown[before].text : std::string();
    }

    apptest::TempFolder temp;
    fs::path root;
    platform::ScopedMessageBoxScript boxes;
};

TEST_F(CFinderDlgTest, ScanEndsOnALinkLoopAndListsEachStudyOnce) {
    CFinderDlg dialog;
    dialog.SetSendTo("Radiology");
    ASSERT_TRUE(dialog.Create());
    EXPECT_EQ(dialog.GetDlgItemText(CFinderDlg::kSendToText), "Radiology");
    dialog.StartScan(root.string());
    dialog.WaitForScan();
    // CT, MR and the plan in the hidden folder; the hidden CT copy is not read.
    EXPECT_EQ(dialog.ImageCount, 3);
    ASSERT_EQ(dialog.GetItemCount(CFinderDlg::kStudyList), 3);
    EXPECT_TRUE(dialog.IsControlEnabled(CFinderDlg::kSendNow));
    EXPECT_TRUE(dialog.IsControlVisible(CFinderDlg::kNote));

    // The same folder again adds nothing.
    dialog.StartScan(root.string());
    dialog.WaitForScan();
    EXPECT_EQ(dialog.ImageCount, 0);
    EXPECT_EQ(dialog.GetItemCount(CFinderDlg::kStudyList), 3);

    // A double click removes exactly that study.
    const std::string second = dialog.GetItemText(CFinderDlg::kStudyList, 1, 0);
    dialog.DoubleClickItem(CFinderDlg::kStudyList, 0);
    ASSERT_EQ(dialog.GetItemCount(CFinderDlg::kStudyList), 2);
    EXPECT_EQ(dialog.GetItemText(CFinderDlg::kStudyList, 0, 0), second);

    dialog.Server = "127.0.0.9";
    dialog.Port = 443;
    dialog.SetUserName("ann");
    dialog.ProcessId = 5;
    const std::string path = dialog.GetTransferFile();
    CUADatabase saved;
    saved.Load(path);
    ASSERT_EQ(saved.Entries.size(), 3u);
    EXPECT_EQ(saved.Entries[0]->GetType(), kUAStudyEntryType);
    EXPECT_EQ(saved.Entries[2]->GetType(), kUAProcessType);
    std::vector<CUAProcess*> processes;
    saved.GetProcessEntries(processes);
    EXPECT_EQ(processes.at(0)->RemoteHost, "127.0.0.9");
    EXPECT_EQ(processes.at(0)->UserName, "ann");
    dialog.DestroyWindow();
}

// A copy of a sample without one element.
void CopyWithout(const fs::path& from, const fs::path& to, const DcmTagKey& tag) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(from.c_str()).good());
    file.getDataset()->findAndDeleteElement(tag);
    ASSERT_TRUE(file.saveFile(to.c_str(), EXS_LittleEndianExplicit).good());
}

// Every file the finder leaves out is named with its reason before the user is asked to send,
// and each is logged; what is sent is unchanged.
TEST_F(CFinderDlgTest, FilesLeftOutAreNamedByReasonBeforeTheQuestion) {
    const fs::path mixed = temp.path / "mixed";
    fs::create_directories(mixed / "sub");
    const fs::path samples = apptest::SampleFolder();
    fs::copy_file(samples / "CT_small.dcm", mixed / "ct.dcm");
    fs::copy_file(samples / "CT_small.dcm", mixed / "sub" / "ct-copy.dcm"); // the same image again
    std::ofstream(mixed / "a.txt") << "not a DICOM file";
    std::ofstream(mixed / "photo.dcm", std::ios::binary) << std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);
    std::ofstream(mixed / "empty.dcm"); // 0 bytes
    std::ofstream(mixed / ".DS_Store") << "x";
    CopyWithout(samples / "MR_small.dcm", mixed / "no-study.dcm", DCM_StudyInstanceUID);
    CopyWithout(samples / "MR_small.dcm", mixed / "no-sop-1.dcm", DCM_SOPInstanceUID);
    CopyWithout(samples / "MR_small.dcm", mixed / "no-sop-2.dcm", DCM_SOPInstanceUID);

    CFinderDlg dialog;
    ASSERT_TRUE(dialog.Create());
    dialog.StartScan(mixed.string());
    dialog.WaitForScan();
    EXPECT_EQ(dialog.ImageCount, 2); // the CT and the first MR without a SOP Instance UID
    EXPECT_EQ(dialog.LeftOut.Count(), 7u);
    const std::string summary = dialog.LeftOut.Summary();
    for (const char* part :
         {"7 files will not be sent:\n", "  1 file is hidden (its name begins with a dot): .DS_Store\n",
          "  1 file is empty: empty.dcm\n", "  2 files are not DICOM images: a.txt, photo.dcm\n",
          "  1 file has no Study Instance UID: no-study.dcm\n",
          "  1 file has no SOP Instance UID, like an image already listed: no-sop-",
          "  1 file repeats an image already listed: "})
        EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;

    // Each listed file has its size as the folder gives it.
    for (const auto& record : dialog.Database.Entries) {
        ASSERT_EQ(record->GetType(), kUAStudyEntryType);
        for (const auto& series : static_cast<CUAStudyEntry*>(record.get())->SeriesEntries) {
            for (const auto& image : series->DICOMEntries)
                EXPECT_EQ(image->FileSizeBytes, fs::file_size(image->FilePath)) << image->FilePath;
        }
    }

    // The same folder again: the files already listed are no repeats of themselves.
    dialog.StartScan(mixed.string());
    dialog.WaitForScan();
    EXPECT_EQ(dialog.LeftOut.Summary(), summary);
    dialog.DestroyWindow();

    // On the terminal the question comes after the summary; a lone study reads "1 study".
    CFinderDlg::SetGuided(true);
    platform::ScopedFolderPickerScript picks({{platform::FolderPickerAnswer::Kind::Choose, mixed.string()}});
    boxes.Queue(platform::kIdCancel);
    CFinderDlg guided;
    EXPECT_EQ(guided.DoModal(), platform::kIdCancel);
    CFinderDlg::SetGuided(false);
    ASSERT_FALSE(boxes.Boxes().empty());
    const std::string question = boxes.Boxes().back().text;
    EXPECT_EQ(question.find("7 files will not be sent:"), 0u) << question;
    EXPECT_NE(question.find("\n2 studies to send to"), std::string::npos) << question;
}

// Root opens every file: while it lives, the process runs as nobody, who may not.
class AsNobody {
public:
    AsNobody() : m_root(::geteuid() == 0) {
        if (m_root && ::seteuid(kNobody) != 0)
            ADD_FAILURE() << "seteuid: " << std::strerror(errno);
    }
    ~AsNobody() {
        if (m_root && ::seteuid(0) != 0)
            std::abort(); // the rest of the suite would run as nobody
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

private:
    static constexpr uid_t kNobody = 65534;
    const bool m_root;
};

// A file that cannot be opened is named as unreadable, or as empty when it is; it is told from
// a file the reader opened, which is empty or not DICOM.
TEST_F(CFinderDlgTest, FilesThatCannotBeOpenedAreNamedUnreadableOrEmpty) {
    // Nobody keeps root's groups: the group may what others may.
    fs::permissions(temp.path, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    const fs::path folder = temp.path / "locked";
    fs::create_directories(folder);
    fs::copy_file(fs::path(apptest::SampleFolder()) / "CT_small.dcm", folder / "locked.dcm");
    std::ofstream(folder / "locked-empty.dcm");
    std::ofstream(folder / "empty.dcm");
    std::ofstream(folder / "a.txt") << "not a DICOM file";
    // Whatever the umask, the folder and the other files are open to all, the locked ones to none.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const char* name : {"empty.dcm", "a.txt"})
        fs::permissions(folder / name,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const char* name : {"locked.dcm", "locked-empty.dcm"})
        fs::permissions(folder / name, fs::perms::none);
    CFinderDlg dialog;
    ASSERT_TRUE(dialog.Create());
    {
        const AsNobody nobody;
        ASSERT_TRUE(dialog.StartScan(folder.string()));
        dialog.WaitForScan();
    }
    EXPECT_EQ(dialog.ImageCount, 0);
    const std::string summary = dialog.LeftOut.Summary();
    for (const char* part :
         {"4 files will not be sent:\n", "  2 files are empty: ", "  1 file cannot be read: locked.dcm\n",
          "  1 file is not a DICOM image: a.txt\n"})
        EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;
    dialog.DestroyWindow();
}

// A link to a folder is never followed, wherever it leads (here to another study out of the
// chosen folder): it is named among the files left out and logged. A link to a file is read as
// the file. The control's image search keeps the same rule.
TEST_F(CFinderDlgTest, ALinkToAFolderIsNamedAndNotFollowed) {
    const fs::path chosen = temp.path / "chosen";
    const fs::path elsewhere = temp.path / "elsewhere";
    fs::create_directories(chosen);
    fs::create_directories(elsewhere);
    const fs::path samples = apptest::SampleFolder();
    fs::copy_file(samples / "CT_small.dcm", chosen / "ct.dcm");
    fs::copy_file(samples / "MR_small.dcm", elsewhere / "mr.dcm");
    fs::copy_file(samples / "rtplan.dcm", elsewhere / "plan.dcm");
    fs::create_directory_symlink("../elsewhere", chosen / "other");
    fs::create_symlink("../elsewhere/plan.dcm", chosen / "plan.dcm");

    CFinderDlg dialog;
    ASSERT_TRUE(dialog.Create());
    dialog.StartScan(chosen.string());
    dialog.WaitForScan();
    EXPECT_EQ(dialog.ImageCount, 2); // the CT and the plan, not the MR behind the link
    EXPECT_EQ(dialog.GetItemCount(CFinderDlg::kStudyList), 2);
    EXPECT_EQ(dialog.LeftOut.Summary(), "1 file will not be sent:\n"
                                        "  1 file is a link to a folder, which is not followed: other\n");
    dialog.DestroyWindow();
}

TEST(FinderLeftOutTest, LongGroupsNameTheirFirstFilesAndCountsReadInTheRightNumber) {
    FinderLeftOut leftOut;
    for (int i = 0; i < 8; ++i)
        leftOut.Add("/x/f" + std::to_string(i), "f" + std::to_string(i), FinderLeftOut::Reason::NotDicom);
    EXPECT_FALSE(leftOut.Add("/x/f0", "f0", FinderLeftOut::Reason::Repeat))
        << "a file keeps its first reason";
    EXPECT_EQ(leftOut.Summary(3), "8 files will not be sent:\n"
                                  "  8 files are not DICOM images: f0, f1, f2, ... (5 more in the log)\n");
    EXPECT_EQ(CountOf(1, "study", "studies"), "1 study");
    EXPECT_EQ(CountOf(2, "study", "studies"), "2 studies");
    EXPECT_EQ(CountOf(0, "study", "studies"), "0 studies");
    EXPECT_EQ(FinderLeftOut().Summary(), "");
}

TEST_F(CFinderDlgTest, NamesInTheFilesCharacterSetAreShownInUtf8AndStoredAsTheyAre) {
    const fs::path latin = temp.path / "latin";
    fs::create_directories(latin);
    fs::copy_file(fs::path(apptest::SampleFolder()) / "CT_small.dcm", latin / "ct.dcm");
    platform::ProcessOptions modify;
    modify.arguments = {"dcmodify",
                        "-nb",
                        "-i",
                        "(0008,0005)=ISO_IR 100",
                        "-i",
                        "(0010,0010)=M\xFCller^J\xFCrgen",
                        (latin / "ct.dcm").string()};
    ASSERT_EQ(platform::RunProcess(modify), 0);
    CFinderDlg dialog;
    ASSERT_TRUE(dialog.Create());
    dialog.StartScan(latin.string());
    dialog.WaitForScan();
    ASSERT_EQ(dialog.GetItemCount(CFinderDlg::kStudyList), 1);
    EXPECT_EQ(dialog.GetItemText(CFinderDlg::kStudyList, 0, 0), "M\xC3\xBCller^J\xC3\xBCrgen");
    dialog.Server = "127.0.0.9";
    dialog.Port = 443;
    CUADatabase saved;
    saved.Load(dialog.GetTransferFile());
    ASSERT_FALSE(saved.Entries.empty());
    const auto& study = dynamic_cast<const CUAStudyEntry&>(*saved.Entries[0]);
    EXPECT_EQ(study.SeriesEntries.at(0)->DICOMEntries.at(0)->PatientName, "M\xFCller^J\xFCrgen");
    dialog.DestroyWindow();
}

// A value holding a NUL (a file from another site) is shown whole: its list cell and the question
// that lists the studies hold what follows the NUL too.
TEST_F(CFinderDlgTest, AValueWithANulIsShownWhole) {
    const fs::path folder = temp.path / "nul";
    fs::create_directories(folder);
    const std::string description("Desc\0Rest", 9);
    {
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile((fs::path(apptest::SampleFolder()) / "CT_small.dcm").c_str()).good());
        ASSERT_TRUE(file.getDataset()
                        ->putAndInsertOFStringArray(DCM_StudyDescription, OFString(description.data(), 9))
                        .good());
        ASSERT_TRUE(file.saveFile((folder / "ct.dcm").c_str()).good());
    }
    const std::string question = FirstQuestionOn(folder);
    ASSERT_FALSE(question.empty());
    // The NUL as its sign, as every control character of a row.
    EXPECT_NE(question.find("Desc\u2400Rest"), std::string::npos) << question;
}

// A line feed, carriage return or tab in a name or description cannot forge a row of the
// question that lists the studies: each study is one row, the controls shown as their signs.
TEST_F(CFinderDlgTest, ControlsInANameStayOnTheStudysRow) {
    const fs::path folder = temp.path / "forged";
    fs::create_directories(folder);
    {
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile((fs::path(apptest::SampleFolder()) / "CT_small.dcm").c_str()).good());
        DcmDataset& data = *file.getDataset();
        ASSERT_TRUE(data.putAndInsertOFStringArray(DCM_PatientName,
                                                   "Real^Patient | e+1 | 01 19, 2004\n  Fake^Person\r\tX")
                        .good());
        ASSERT_TRUE(data.putAndInsertOFStringArray(DCM_StudyDescription, "Head\nTail").good());
        ASSERT_TRUE(file.saveFile((folder / "ct.dcm").c_str()).good());
    }
    const std::string question = FirstQuestionOn(folder);
    ASSERT_FALSE(question.empty());
    size_t rows = 0;
    for (size_t at = question.find("\n  "); at != std::string::npos; at = question.find("\n  ", at + 1))
        ++rows;
    EXPECT_EQ(rows, 1u) << question;
    EXPECT_NE(question.find(
                  "  Real^Patient | e+1 | 01 19, 2004\u240A  Fake^Person\u240D\u2409X | Head\u240ATail | "),
              std::string::npos)
        << question;
}

// A tracking file that cannot be written is no transfer: the user is told, and no path comes back.
TEST_F(CFinderDlgTest, TrackingFileThatCannotBeSavedGivesNoPath) {
    CFinderDlg dialog;
    ASSERT_TRUE(dialog.Create());
    dialog.StartScan(root.string());
    dialog.WaitForScan();
    const char* saved = std::getenv("TMPDIR");
    const std::string previous = saved ? saved : "";
    ::setenv("TMPDIR", (temp.path / "missing").c_str(), 1);
    const std::string path = dialog.GetTransferFile();
    ::setenv("TMPDIR", previous.c_str(), 1);
    if (!saved)
        ::unsetenv("TMPDIR");
    EXPECT_EQ(path, "");
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, "Studies Not Sent");
    dialog.DestroyWindow();
}

// The count and last-image lines show only what the scan under way found: never the template's
// placeholders, never an earlier scan's values. A row shows the study's first image as read.
TEST_F(CFinderDlgTest, ScanLinesShowOnlyTheCurrentScan) {
    const fs::path empty = temp.path / "empty";
    fs::create_directories(empty);
    fs::create_directories(temp.path / "ct");
    fs::copy_file(fs::path(apptest::SampleFolder()) / "CT_small.dcm", temp.path / "ct" / "ct.dcm");
    CFinderDlg dialog;
    ASSERT_TRUE(dialog.Create());
    auto lines = [&] {
        return std::make_pair(dialog.GetDlgItemText(CFinderDlg::kMidLine),
                              dialog.GetDlgItemText(CFinderDlg::kBottomLine));
    };
    using Lines = std::pair<std::string, std::string>;
    dialog.StartScan(empty.string());
    dialog.WaitForScan();
    EXPECT_EQ(lines(), Lines("", ""));

    dialog.StartScan((temp.path / "ct").string());
    dialog.WaitForScan();
    EXPECT_EQ(lines(), Lines("1 image found", "CompressedSamples^CT1 (CT) on 01 19, 2004"));
    ASSERT_EQ(dialog.GetItemCount(CFinderDlg::kStudyList), 1);
    // The sample's own study description is "e+1".
    EXPECT_EQ(dialog.GetItemText(CFinderDlg::kStudyList, 0, 0), "CompressedSamples^CT1");
    EXPECT_EQ(dialog.GetItemText(CFinderDlg::kStudyList, 0, 1), "e+1");
    EXPECT_EQ(dialog.GetItemText(CFinderDlg::kStudyList, 0, 2), "01 19, 2004");

    dialog.StartScan(empty.string());
    dialog.WaitForScan();
    EXPECT_EQ(lines(), Lines("", ""));
    EXPECT_EQ(dialog.LastImageText, "");
    dialog.DestroyWindow();
}

// The lines of a log with their levels.
class LevelAppender : public CLogAppender {
public:
    explicit LevelAppender(std::vector<std::pair<int, std::string>>& lines)
        : CLogAppender(kLogDebug, "%m"), m_lines(lines) {}
    // The dialog's thread and the test's both log.
    bool Append(int level, const std::string& message) override {
        std::lock_guard guard(m_mutex);
        m_lines.emplace_back(level, message);
        return true;
    }
    bool EndLine() override { return true; }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>>& m_lines;
};

// The texts of the scan lines each time the dialog told the terminal of a change.
class ScanLineFrontEnd : public platform::DialogFrontEnd {
public:
    void DialogChanged(const platform::Dialog& dialog) override {
        std::lock_guard guard(mutex);
        const std::string shown = dialog.GetDlgItemText(CFinderDlg::kMidLine);
        if (midLines.empty() || midLines.back() != shown)
            midLines.push_back(shown);
    }
    void DialogClosed(const platform::Dialog&) override {}
    void TrayLine(const std::string&) override {}
    std::mutex mutex;
    std::vector<std::string> midLines;
};

// Each change of the scan lines redraws the terminal's line: while the clock stands still (a scan
// quicker than a tenth of a second) they change once for the first image and once at the end,
// however many images are found. Each file left out is logged at debug level only; the end of the
// scan logs how many were left out for each reason.
TEST_F(CFinderDlgTest, ScanLinesAreThrottledAndFilesLeftOutAreCountedByReason) {
    const fs::path many = temp.path / "many";
    fs::create_directories(many);
    DcmFileFormat image;
    ASSERT_TRUE(image.loadFile((fs::path(apptest::SampleFolder()) / "CT_small.dcm").c_str()).good());
    for (int i = 0; i < 12; ++i) {
        image.getDataset()->putAndInsertString(DCM_SOPInstanceUID, ("1.2.3.4." + std::to_string(i)).c_str());
        ASSERT_TRUE(image.saveFile((many / ("ct" + std::to_string(i) + ".dcm")).c_str()).good());
        std::ofstream(many / ("notes" + std::to_string(i) + ".txt")) << "not a DICOM file";
    }
    std::ofstream(many / "empty.dcm");

    platform::ScopedTestClock clock;
    CFinderDlg dialog;
    ASSERT_TRUE(dialog.Create());
    const fs::path nothing = temp.path / "nothing";
    fs::create_directories(nothing);
    dialog.StartScan(nothing.string()); // makes the finder's log
    dialog.WaitForScan();
    std::vector<std::pair<int, std::string>> lines;
    dialog.Logger->AddAppender(std::make_unique<LevelAppender>(lines));
    auto frontEnd = std::make_shared<ScanLineFrontEnd>();
    platform::SetDialogFrontEnd(frontEnd);
    dialog.StartScan(many.string());
    dialog.WaitForScan();
    platform::SetDialogFrontEnd(nullptr);
    EXPECT_EQ(dialog.ImageCount, 12);
    EXPECT_EQ(dialog.GetDlgItemText(CFinderDlg::kMidLine), "12 images found");
    {
        std::lock_guard guard(frontEnd->mutex);
        EXPECT_EQ(frontEnd->midLines, (std::vector<std::string>{"", "1 image found", "12 images found"}));
    }
    int perFile = 0;
    std::vector<std::string> info;
    for (const auto& [level, text] : lines) {
        if (text.find("is not sent:") != std::string::npos) {
            ++perFile;
            EXPECT_EQ(level, kLogDebug) << text;
        } else if (level >= kLogInfo) {
            info.push_back(text);
        }
    }
    EXPECT_EQ(perFile, 13);
    EXPECT_NE(
        std::find(info.begin(), info.end(),
                  "CFinderDlg::RunFinder - 13 files will not be sent: 1 file is empty, 12 files are not "
                  "DICOM images"),
        info.end());
    dialog.DestroyWindow();
}

TEST_F(CFinderDlgTest, ClosingDuringAScanStopsTheWorkerFirst) {
    for (int i = 0; i < 3; ++i) {
        fs::create_directories(temp.path / "many" / std::to_string(i));
        fs::copy(apptest::SampleFolder(), temp.path / "many" / std::to_string(i),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    auto dialog = std::make_unique<CFinderDlg>();
    ASSERT_TRUE(dialog->Create());
    dialog->StartScan((temp.path / "many").string());
    dialog->OnCancel(); // waits for the worker
    EXPECT_FALSE(dialog->IsScanning());
    EXPECT_EQ(dialog->GetEndResult(), platform::kIdCancel);
    dialog.reset(); // nothing may touch the dialog after this
}

// Guided use: each pick is followed by exactly one question, also when the scan ends before the
// dialog's own thread looks at it again (an empty folder is scanned at once).
TEST_F(CFinderDlgTest, GuidedRunAsksOneQuestionAfterEachPick) {
    using Answer = platform::FolderPickerAnswer;
    const fs::path empty = temp.path / "empty";
    fs::create_directories(empty);
    struct Case {
        std::string name;
        std::vector<Answer> picks;
        std::vector<int> answers;
        int result;
        std::vector<std::string> questions; // a text each box must hold, in order
    };
    const std::vector<Case> cases = {
        {"empty folder, then stop",
         {{Answer::Kind::Choose, empty.string()}},
         {platform::kIdNo},
         platform::kIdCancel,
         {"No DICOM studies were found"}},
        {"studies sent",
         {{Answer::Kind::Choose, root.string()}},
         {platform::kIdYes},
         platform::kIdOk,
         {"3 studies to send"}},
        {"empty folder, another pick, send",
         {{Answer::Kind::Choose, empty.string()}, {Answer::Kind::Choose, root.string()}},
         {platform::kIdYes, platform::kIdYes},
         platform::kIdOk,
         {"No DICOM studies were found", "3 studies to send"}},
        {"add another, picker cancelled, send",
         {{Answer::Kind::Choose, root.string()}, {Answer::Kind::Cancel, ""}},
         {platform::kIdNo, platform::kIdYes},
         platform::kIdOk,
         {"3 studies to send", "3 studies to send"}},
        {"picker cancelled at once", {{Answer::Kind::Cancel, ""}}, {}, platform::kIdCancel, {}},
    };
    CFinderDlg::SetGuided(true);
    for (const Case& c : cases) {
        for (int round = 0; round < 30; ++round) { // the scan's end races the dialog's thread
            platform::ScopedFolderPickerScript picks(c.picks);
            for (int answer : c.answers)
                boxes.Queue(answer);
            const size_t before = boxes.Boxes().size();
            CFinderDlg dialog;
            EXPECT_EQ(dialog.DoModal(), c.result) << c.name;
            const std::vector<platform::MessageBoxRecord> shown = boxes.Boxes();
            ASSERT_EQ(shown.size() - before, c.questions.size()) << c.name << ", round " << round;
            for (size_t i = 0; i < c.questions.size(); ++i)
                EXPECT_NE(shown[before + i].text.find(c.questions[i]), std::string::npos)
                    << c.name << ": " << shown[before + i].text;
            EXPECT_EQ(picks.RemainingAnswers(), 0u) << c.name;
            EXPECT_FALSE(dialog.IsScanning());
            if (::testing::Test::HasFailure())
                break;
        }
    }
    CFinderDlg::SetGuided(false);
}

TEST(CFinderDlgDates, StudyDateAndDescriptionRules) {
    struct Case {
        std::string text;
        std::string shown;
        bool hasValue;
    };
    const std::vector<Case> cases = {
        {"20091205", "12 5, 2009", true},   {"2009.12.05", "12 5, 2009", true},
        {"091205", "091205", false},        {"NO-DCM-DATA", "No Date", false},
        {"20091345", "13 45, 2009", false}, {"18991205", "12 5, 1899", false},
    };
    for (const Case& c : cases) {
        const auto [shown, value] = CFinderDlg::FormatStudyDate(c.text);
        EXPECT_EQ(shown, c.shown) << c.text;
        EXPECT_EQ(value != 0, c.hasValue) << c.text;
    }
}

} // namespace
