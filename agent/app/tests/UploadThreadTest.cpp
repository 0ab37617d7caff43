#include "app/UploadThread.h"

#include "AppTestSupport.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "DovrelBase/cpp/XmlText.h"
#include "app/TransferDlgSupport.h"
#include "app/TypeName.h"
#include "app/VrkTransferTracker.h"
#include "app/VrkUploadStruct.h"
#include "model/CUADatabase.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUAProcess.h"
#include "model/CUAStudyEntry.h"
#include "platform/core/Clock.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Window.h"
#include "transfer/blocks/DicomTagModifications.h"

#include <algorithm>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

std::unique_ptr<CUAStudyEntry> Study(const std::string& uid, const std::vector<std::string>& files) {
    auto study = std::make_unique<CUAStudyEntry>();
    study->StudyInstanceUID = uid;
    int n = 0;
    for (const std::string& file : files) {
        auto entry = std::make_unique<CUADICOMEntry>();
        entry->StudyInstanceUID = uid;
        entry->SeriesInstanceUID = uid + ".1";
        entry->SOPInstanceUID = uid + ".1." + std::to_string(++n);
        entry->FilePath = file;
        entry->FileSizeBytes = static_cast<uint32_t>(fs::file_size(file));
        study->AddDICOMEntry(std::move(entry));
    }
    return study;
}

class UploadThreadTest : public ::testing::Test {
protected:
    apptest::TempFolder temp;
    std::string ct = apptest::SampleFolder() + "/CT_small.dcm";
};

TEST_F(UploadThreadTest, StudiesWithoutSeriesAreSkippedAndTheRestIsSent) {
    CUADatabase database;
    database.Entries.push_back(std::make_unique<CUAStudyEntry>()); // no series at all
    database.Entries.push_back(Study("1.2.3", {ct}));
    auto notSent = Study("1.2.4", {ct});
    notSent->Role = "DONOTSEND";
    database.Entries.push_back(std::move(notSent));
    UploadThread::Plan plan = UploadThread::BuildPlan(database, "", nullptr);
    EXPECT_EQ(plan.skippedStudies, 1);
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].path, ct);
    EXPECT_FALSE(plan.items[0].manual);
    EXPECT_EQ(plan.totalBytes, static_cast<int64_t>(fs::file_size(ct)));
    EXPECT_NE(plan.prepText.find("\t<study StudyInstanceUID=\"1.2.3\""), std::string::npos);
    EXPECT_NE(plan.prepText.find("\t\t<series Modality=\"CT\""), std::string::npos);
    EXPECT_NE(plan.prepText.find(" ImageCount=\"1\"/>\n"), std::string::npos);
    EXPECT_EQ(plan.patientName, "CompressedSamples^CT1");
}

// The window names each study as the finder does, decoded from the image's character set; the
// study list for the server keeps the file's bytes.
TEST_F(UploadThreadTest, TheWindowsNamesAreDecodedFromTheImagesCharacterSet) {
    const std::string charsets = apptest::SampleFolder() + "/../charset_files/";
    struct Case {
        std::string file;
        std::string shown;
        std::string stored; // as the file holds it
    };
    const Case cases[] = {
        {"chrH31.dcm", "Yamada^Tarou=\u5C71\u7530^\u592A\u90CE=\u3084\u307E\u3060^\u305F\u308D\u3046",
         "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B"},
        {"chrGerm.dcm", "\u00C4neas^R\u00FCdiger",
         "\xC4neas^R\xFC"
         "diger"},
        {"chrX2.dcm", "Wang^XiaoDong=\u738B^\u5C0F\u4E1C=", "Wang^XiaoDong=\xCD\xF5^\xD0\xA1\xB6\xAB="},
    };
    for (const Case& c : cases) {
        if (!fs::exists(charsets + c.file))
            GTEST_SKIP() << "pydicom's character set samples are not installed";
        CUADatabase database;
        database.Entries.push_back(Study("1.2.3", {charsets + c.file}));
        const UploadThread::Plan plan = UploadThread::BuildPlan(database, "", nullptr);
        EXPECT_EQ(plan.patientName, c.shown) << c.file;
        ASSERT_EQ(plan.items.size(), 1u);
        EXPECT_EQ(plan.items[0].study.PatientName, c.shown) << c.file;
        EXPECT_NE(plan.prepText.find("PatientsName=\"" + EscapeXml(c.stored) + "\""), std::string::npos)
            << c.file << "\n"
            << plan.prepText;
    }
}

TEST_F(UploadThreadTest, TagChangesHideTheIdentityUnlessTheyNameIt) {
    CUADatabase database;
    database.Entries.push_back(Study("9.9", {ct}));
    // (0008,1030) = 528432
    UploadThread::Plan plan = UploadThread::BuildPlan(database, "528432=New & \"odd\"", nullptr);
    EXPECT_NE(plan.prepText.find("PatientsName=\"XXXXXXX\""), std::string::npos) << plan.prepText;
    EXPECT_NE(plan.prepText.find("PatientID=\"XXXXXXX\""), std::string::npos);
    EXPECT_NE(plan.prepText.find("StudyDescription=\"New &amp; &quot;odd&quot;\""), std::string::npos);
    EXPECT_EQ(plan.patientName, "XXXXXXX");
}

TEST_F(UploadThreadTest, AMissingManualFileIsAnErrorAndNothingIsCreated) {
    std::ofstream(temp.path / "report.pdf") << std::string(3000, 'x');
    auto manual = std::make_unique<CUAManualStudyEntry>();
    manual->StudyInstanceUID = "7.7";
    manual->PatientLastName = "Doe";
    manual->PatientFirstName = "Jo";
    ASSERT_EQ(manual->AddFile(temp.pathText() + "/", "report.pdf"), 0);
    manual->FileNames.push_back("gone.pdf");
    manual->FileDirectories.push_back(temp.pathText() + "/");
    manual->FileMetas.push_back("");
    CUADatabase database;
    database.Entries.push_back(std::move(manual));
    UploadThread::Plan plan = UploadThread::BuildPlan(database, "", nullptr);
    EXPECT_EQ(plan.missingFile, temp.pathText() + "/gone.pdf");
    EXPECT_FALSE(fs::exists(temp.path / "gone.pdf"));

    // Without the missing file the study is described with its File elements.
    auto* study = static_cast<CUAManualStudyEntry*>(database.Entries[0].get());
    study->FileNames.pop_back();
    study->FileDirectories.pop_back();
    study->FileMetas.pop_back();
    plan = UploadThread::BuildPlan(database, "", nullptr);
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_TRUE(plan.items[0].manual);
    EXPECT_EQ(plan.items[0].meta, "<meta type=\"sf\"><fileName>report.pdf</fileName></meta>");
    EXPECT_EQ(plan.totalBytes, 3000);
    EXPECT_NE(plan.prepText.find("PatientsName=\"Doe^Jo\""), std::string::npos);
    EXPECT_NE(plan.prepText.find("<File FileName=\"report.pdf\" FileDesc=\"\" FileSizeBytes=\"3000\" />"),
              std::string::npos);
}

// A server name from the tracking file that is not a plain host ends the run before anything is
// sent, with the configuration box, and the dialog is told so it does not wait for the upload.
TEST_F(UploadThreadTest, AServerNameThatIsNoPlainHostEndsTheRunAndTellsTheDialog) {
    platform::ScopedMessageBoxScript boxes;
    CUADatabase database;
    database.Path = temp.pathText() + "/42.dat";
    auto process = std::make_unique<CUAProcess>();
    process->RemoteHost = "user@elsewhere.example/upload";
    process->RemotePort = 443;
    database.Entries.push_back(std::move(process));
    database.Entries.push_back(Study("1.2.3", {ct}));
    ASSERT_TRUE(database.Save());

    std::vector<uint32_t> messages;
    const platform::HWND window = platform::CreateWindow(
        [&](platform::HWND, uint32_t message, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
            messages.push_back(message);
            return 0;
        });
    VrkUploadStruct upload;
    upload.APIFileLocation = database.Path;
    upload.StatusWindow = window;
    EXPECT_EQ(UploadThread::Execute(&upload), 0u);
    platform::DestroyWindow(window);

    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, "Invalid Configuration");
    EXPECT_NE(std::find(messages.begin(), messages.end(), static_cast<uint32_t>(MSGB_TRANSFER_SETUP_ERROR)),
              messages.end());
}

// Log lines name the class of what was thrown, of an object caught by pointer too.
TEST(TypeName, NamesTheClassOfTheThrownObject) {
    const std::runtime_error thrown("x");
    const std::exception* caught = &thrown;
    EXPECT_EQ(TypeName(typeid(*caught)), "std::runtime_error");
    EXPECT_EQ(TypeName(typeid(int)), "int");
}

TEST(UploadThreadExecuters, CompressionTakesOneExecuterPerCoreWithinTheQueueLimits) {
    const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {10, 10}, {64, 10}};
    for (const auto& [cores, executers] : cases)
        EXPECT_EQ(UploadThread::GetCompressionExecuterCount(cores), executers) << cores << " cores";
}

TEST(UploadThreadUrl, OnlyPort443IsHttpsAndOthersNeedTheSetting) {
    EXPECT_EQ(UploadThread::GetApiUrl("h", 443, false), "https://h");
    EXPECT_EQ(UploadThread::GetApiUrl("h", 8080, false), "");
    EXPECT_EQ(UploadThread::GetApiUrl("h", 8080, true), "http://h:8080");
    // The tracking file's host never redirects the request (and its access code) elsewhere.
    for (const std::string host : {"user@evil.org", "evil.org/path", "h:8443", "two words", ""})
        EXPECT_EQ(UploadThread::GetApiUrl(host, 443, true), "") << host;
}

// A retry's error leaves the line once the transfer goes on, whichever transfer index carries the
// new bytes; a report without new bytes on another index changes nothing.
TEST(VrkTransferTracker, NewBytesOnAnyIndexEndTheRetriesBefore) {
    VrkTransferTracker tracker;
    tracker.OnStart(100);
    tracker.OnFileSize(0, 10 * 1024);
    tracker.OnError(1, 70500);
    tracker.OnFileSize(0, 10 * 1024); // the same count again
    EXPECT_TRUE(tracker.HasErrorFlag());
    tracker.OnFileSize(2, 0);
    EXPECT_TRUE(tracker.HasErrorFlag());
    tracker.OnFileSize(0, 20 * 1024);
    EXPECT_FALSE(tracker.HasErrorFlag());
}

TEST(VrkTransferTracker, ProgressSumsEveryTransferIndex) {
    VrkTransferTracker tracker;
    tracker.OnStart(100);
    tracker.OnError(5, 12029);
    tracker.OnFileSize(5, 0); // no bytes: only the error flag clears
    EXPECT_TRUE(tracker.DataSentMap.empty());
    EXPECT_FALSE(tracker.HasErrorFlag());
    tracker.OnFileSize(5, 40 * 1024);
    EXPECT_EQ(tracker.RemainingKB, 60);
    tracker.OnFileSize(2, 10 * 1024);
    EXPECT_EQ(tracker.RemainingKB, 50);
    // Block 5 refused by the server and sent again: its bytes no longer count as delivered.
    tracker.OnFileSize(5, 0);
    EXPECT_EQ(tracker.RemainingKB, 90);
    tracker.OnFileSize(5, 40 * 1024);
    EXPECT_EQ(tracker.RemainingKB, 50);
    EXPECT_TRUE(tracker.OnSpeed(2, 100, 1));
    EXPECT_FALSE(tracker.OnSpeed(2, -1, 2));
    tracker.SpeedLocked = 1;
    EXPECT_FALSE(tracker.OnSpeed(2, 300, 3));
    EXPECT_NE(tracker.Dump("").find("VrkTransferTracker:"), std::string::npos);
}

// The speed shown is what the indexes counted together over time, whatever rates they report:
// two blocks in parallel add up, a finished block's last rate does not linger.
TEST(VrkTransferTracker, SpeedComesFromTheCountedBytesOverAtLeastOneSecond) {
    platform::ScopedTestClock time;
    VrkTransferTracker tracker;
    tracker.OnStart(100000);
    tracker.OnFileSize(0, 1);      // the first count starts the measuring
    tracker.OnSpeed(0, 250000, 1); // a rate timed over a write into a buffer
    time.clock().Advance(std::chrono::milliseconds(500));
    tracker.OnFileSize(0, 1 + 1000 * 1024);
    EXPECT_FLOAT_EQ(tracker.SumSpeed(), 2000.0f); // the whole half second
    time.clock().Advance(std::chrono::milliseconds(500));
    tracker.OnFileSize(1, 1500 * 1024);
    tracker.OnSpeed(1, 9000, 2);
    EXPECT_FLOAT_EQ(tracker.SumSpeed(), 2500.0f);
    for (int second = 1; second <= 2; ++second) {
        time.clock().Advance(std::chrono::milliseconds(1000));
        tracker.OnFileSize(1, (1500 + 300 * second) * 1024); // block 0 ended, block 1 slows down
    }
    EXPECT_FLOAT_EQ(tracker.SumSpeed(), 300.0f);
    EXPECT_FLOAT_EQ(tracker.AverageSpeed(), (1000.0f + 2100.0f) / 3.0f);
    EXPECT_EQ(transfer_dlg::FinishedText(tracker).substr(0, 9), "FINISHED!");
    EXPECT_NE(transfer_dlg::FinishedText(tracker).find("@ 1033 KB/sec"), std::string::npos);
}

// A small transfer whose bytes all come in one report still took the time since its start.
TEST(VrkTransferTracker, AllBytesInOneReportAreTimedFromTheStart) {
    platform::ScopedTestClock time;
    VrkTransferTracker tracker;
    tracker.OnStart(141);
    time.clock().Advance(std::chrono::milliseconds(500));
    tracker.OnFileSize(0, 141 * 1024);
    EXPECT_FLOAT_EQ(tracker.AverageSpeed(), 282.0f);
    EXPECT_EQ(transfer_dlg::FinishedText(tracker), "FINISHED! 141 KB @ 282 KB/sec");
}

// Sizes are summed in bytes and rounded once: many small files are not each cut down, the total
// shown at the start is the one FINISHED reports, and nothing remains once every byte went.
TEST(VrkTransferTracker, SizesAreCountedInBytesAndRoundedOnce) {
    struct Case {
        int files;
        uint32_t bytesEach;
        const char* shown;
    };
    for (const Case& c : {Case{200, 3000, "586 KB"}, Case{1, 141254, "138 KB"}, Case{3, 200, "1 KB"},
                          Case{1, 1024, "1 KB"}, Case{2, 1535, "3 KB"}, Case{0, 0, "0 bytes"}}) {
        SCOPED_TRACE(c.shown);
        const int32_t totalKB = KilobytesForBytes(static_cast<int64_t>(c.files) * c.bytesEach);
        EXPECT_EQ(transfer_dlg::SizeText(totalKB), c.shown);
        VrkTransferTracker tracker;
        tracker.OnStart(totalKB);
        for (int index = 0; index < c.files; ++index)
            tracker.OnFileSize(index, c.bytesEach);
        EXPECT_EQ(tracker.RemainingKB, 0);
        if (c.files > 0) {
            const std::string finished = transfer_dlg::FinishedText(tracker);
            EXPECT_EQ(finished.rfind(std::string("FINISHED! ") + c.shown + " @", 0), 0u) << finished;
        }
    }
}

TEST_F(UploadThreadTest, AManualStudyOfManySmallFilesCountsEveryByte) {
    auto manual = std::make_unique<CUAManualStudyEntry>();
    manual->StudyInstanceUID = "7.8";
    for (int i = 0; i < 200; ++i) {
        const std::string name = "page" + std::to_string(i) + ".pdf";
        std::ofstream(temp.path / name) << std::string(3000, 'x');
        ASSERT_EQ(manual->AddFile(temp.pathText() + "/", name), i);
    }
    CUADatabase database;
    database.Entries.push_back(std::move(manual));
    const UploadThread::Plan plan = UploadThread::BuildPlan(database, "", nullptr);
    EXPECT_EQ(plan.totalBytes, 600000);
    EXPECT_EQ(KilobytesForBytes(plan.totalBytes), 586);
}

} // namespace

// The records' dumps in the common layout: " = " in column 41 on the header and on every field
// line; a map's entries four places deeper in the field names' width.
TEST(TransferRecordDump, EqualsStandsInColumn41) {
    VrkUploadStruct upload;
    upload.APIFileLocation = "/tmp/x.dat";
    VrkTransferTracker tracker;
    tracker.DataSentMap[3] = 7;
    for (const std::string& dump : {upload.Dump(""), tracker.Dump("")}) {
        std::istringstream lines(dump);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("        ", 0) == 0)
                EXPECT_EQ(line.find(" = "), 44u) << line; // a map entry
            else
                EXPECT_EQ(line.find(" = "), 40u) << line;
        }
    }
}
