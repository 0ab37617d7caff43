/*
 * Runs complete burns against an image file that takes the place of a drive, and checks return
 * codes, window messages and the contents of the image. A scripted disc layer makes a chosen step
 * fail, while the status window records what the burner sends and hands back prepared replies.
 * Script and replies must therefore be in place before Burn is called, and messages and call
 * counts are read after it. The last two tests leave whole burns aside and check the older burn's
 * time estimate and the recorder's argument checks.
 */
#include <gtest/gtest.h>

#include "output/CCDBurning.h"
#include "output/CDirObject.h"
#include "output/CFileObject.h"
#include "output/VrkDiscMasterProgressEvents.h"
#include "output/tests/DiscTestSupport.h"
#include "platform/core/Clock.h"
#include "platform/disc/DiscMastering.h"

using namespace platform::disc;
using namespace disctest;

namespace {

// Members are built in declaration order, so m_folder has to stay above m_dir, which takes its
// path. The test clock lives as long as the fixture, which lets the retry wait and the progress
// times be checked as exact numbers.
class CCDBurningTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previousDir = fs::current_path();
        fs::current_path(m_dir); // the older burn stages its files in the current directory
        m_image = (m_dir / "disc.iso").string();
        ::setenv("PEROVEX_DISC_DRIVE", ("stdio:" + m_image).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        WriteText(m_dir / "src" / "README.TXT", "Halvyn disc\r\n");
        WriteText(m_dir / "src" / "DICOM" / "IMG1", std::string(3000, 'd'));
    }
    // Leaves m_dir before the members, the temporary folder among them, are destroyed.
    void TearDown() override {
        fs::current_path(m_previousDir);
        ::unsetenv("PEROVEX_DISC_DRIVE");
    }
    // The last argument of both items is the src folder, and the paths on the disc come out
    // relative to it: src/DICOM/IMG1 is expected as /DICOM/IMG1. The files must exist by now,
    // because the directory tree is listed here and not during the burn.
    void FillItems(CCDBurning& burner) {
        burner.StatusWindow = m_window.handle();
        burner.Items.push_back(
            new CDirObject(nullptr, (m_dir / "src" / "DICOM").string(), (m_dir / "src").string()));
        burner.Items.push_back(
            new CFileObject((m_dir / "src" / "README.TXT").string(), nullptr, (m_dir / "src").string()));
    }
    // Comparing the returned vector as a whole checks the number of error messages as well as
    // their wording.
    std::vector<std::string> ErrorTexts() const {
        std::vector<std::string> texts;
        for (const Message& m : m_window.Of(MSGB_CD_BURNER_ERROR))
            texts.push_back(m.text);
        return texts;
    }

    testsupport::TempFolder m_folder{"burner"};
    const fs::path m_dir{m_folder.path()};
    fs::path m_previousDir;
    std::string m_image;
    StatusWindow m_window;
    platform::ScopedTestClock m_clock;
};

} // namespace

TEST_F(CCDBurningTest, GoodBurnWritesTheImageAndReportsProgressAndSuccess) {
    CCDBurning burner;
    FillItems(burner);
    EXPECT_EQ(CCDBurning::kBurnOk, burner.Burn());
    // Reads the image back with xorriso, so the check does not depend on the burner's own report.
    const std::string listing = RunCommand("xorriso -indev " + m_image + " -find / -type f 2>/dev/null");
    EXPECT_NE(std::string::npos, listing.find("'/README.TXT'")) << listing;
    EXPECT_NE(std::string::npos, listing.find("'/DICOM/IMG1'")) << listing;
    const auto progress = m_window.Of(MSGB_CD_BURNER_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(0, progress.front().wParam); // validating media: an all-zero record
    EXPECT_EQ(0, progress.front().progress.SectorCount);
    // A record counts as a full write when its last written block equals the sector count. The
    // test for a count above 0 is needed because an all-zero record would also satisfy that
    // equality.
    bool sawFullWrite = false;
    for (const Message& m : progress)
        if (m.wParam == 4 && m.progress.SectorCount > 0 &&
            m.progress.LastWrittenLba == m.progress.SectorCount)
            sawFullWrite = true;
    EXPECT_TRUE(sawFullWrite);
    // Success travels through the error message too: one message with wParam 0 and an empty text.
    ASSERT_EQ(1u, ErrorTexts().size());
    EXPECT_EQ("", ErrorTexts()[0]);
    EXPECT_EQ(0, m_window.Of(MSGB_CD_BURNER_ERROR)[0].wParam);
}

// Each failing step of the newer burn: its message text, its result, and whether Retry starts
// the whole burn again (a second attempt then succeeds).
TEST_F(CCDBurningTest, FailuresAtEachStepGiveTheirTextsResultsAndRetries) {
    struct Case {
        Step step;
        HRESULT result;
        // Goes to the script as the last argument of Fail. RecorderInitialize appears with 0 and
        // with 1 and expects a different text for each, so the two rows reach different calls of
        // the same step.
        int after;
        uint32_t message;
        std::string text;
        int resultWithoutRetry;
        bool offersRetry;
    };
    // Same value as the drive variable set in SetUp; the burner quotes it as the recorder's unique
    // ID.
    const std::string id = "stdio:" + m_image;
    const std::vector<Case> cases = {
        {Step::DeviceUniqueId, kFail, 0, MSGB_CD_BURNER_ERROR, "Error: Failed to setup Device UID", 1, true},
        {Step::RecorderInitialize, kFail, 0, MSGB_CD_BURNER_ERROR, "Error: Failed to initialize recorder", 1,
         true},
        {Step::RecorderInitialize, kFail, 1, MSGB_CD_BURNER_ERROR,
         "Failed to initialize recorder - Unique ID:" + id, 1, false},
        {Step::AcquireExclusiveAccess, kDiscRecorderLocked, 0, MSGB_CD_BURNER_ERROR,
         "Failed:  is exclusive owner", 1, false},
        {Step::FormatCreate, kFail, 0, MSGB_CD_BURNER_RETRY,
         "Unable to initialize device. Please check your CD/DVD device.", 1, true},
        {Step::PutClientName, kFail, 0, MSGB_CD_BURNER_RETRY,
         "Unable to initialize device. Please check your CD/DVD device.", 1, true},
        {Step::CurrentMediaType, kDiscNoMedia, 0, MSGB_CD_BURNER_ERROR, "Media Error", 3, true},
        {Step::ImageCreate, kFail, 0, MSGB_CD_BURNER_ERROR, "CreateMediaFileSystem error reported", 1, true},
        {Step::AddTree, kAccessDenied, 1, MSGB_CD_BURNER_ERROR, "CreateMediaFileSystem error reported", 1,
         true},
        {Step::CreateResultImage, kDiscImageSizeLimit, 0, MSGB_CD_BURNER_ERROR,
         "CreateMediaFileSystem error reported", 1, true},
        {Step::Write, kDiscWriteFailed, 0, MSGB_CD_BURNER_ERROR,
         "IDiscFormat2Data->Write Failed! Error: 0xc0aa0300 "
         "(scripted failure)",
         2, true},
    };
    for (const Case& c : cases) {
        for (bool retry : {false, true}) {
            SCOPED_TRACE(std::string(StepName(c.step)) + (retry ? " with Retry" : " with Cancel"));
            ScopedDiscScript scoped;
            // The failure is scripted for one occurrence, so a restarted burn gets past this step
            // and can succeed.
            scoped.script().Fail(c.step, c.result, 1, c.after);
            m_window.messages.clear();
            // An image step first reports its own failure, then asks about the image as a whole.
            const bool imageStep =
                c.step == Step::ImageCreate || c.step == Step::AddTree || c.step == Step::CreateResultImage;
            m_window.replies.clear();
            if (imageStep)
                m_window.replies.push_back(0);
            // Replies are used in order. AddTree with Retry queues 0 and then 1: the first answers
            // the step's own message, the second the question about the whole image.
            m_window.replies.push_back(retry ? 1 : 0);
            CCDBurning burner;
            FillItems(burner);
            const int64_t before = platform::GetClock().MonotonicMs();
            const int result = burner.Burn();
            // Searches for the text instead of comparing the full list, since an image step sends
            // more than one message.
            bool found = false;
            for (const Message& m : m_window.Of(c.message))
                found = found || m.text == c.text;
            EXPECT_TRUE(found) << c.text;
            const bool restarted = retry && c.offersRetry;
            // MasterCreate is called once per attempt, so its count shows whether the burn began
            // again. Write with Retry gives 2 calls, kBurnOk and 1000 ms on the test clock; with
            // Cancel it gives 1 call, result 2 and no wait.
            EXPECT_EQ(restarted ? 2 : 1, scoped.script().Calls(Step::MasterCreate));
            EXPECT_EQ(restarted ? CCDBurning::kBurnOk : c.resultWithoutRetry, result);
            EXPECT_EQ(restarted ? 1000 : 0, platform::GetClock().MonotonicMs() - before);
        }
    }
}

TEST_F(CCDBurningTest, RecorderHeldByAnotherProgramNamesTheOwner) {
    ScopedDiscScript scoped;
    scoped.script().SetExclusiveOwner("Other Burner");
    // Answers Retry, yet the burn still ends as failed: a locked recorder offers no second
    // attempt.
    m_window.replies = {1};
    CCDBurning burner;
    FillItems(burner);
    EXPECT_EQ(CCDBurning::kBurnFailed, burner.Burn());
    EXPECT_EQ(std::vector<std::string>{"Failed: Other Burner is exclusive owner"}, ErrorTexts());
}

TEST_F(CCDBurningTest, OlderBurnIsTheFallBackWhenTheDiscMasterFails) {
    {
        ScopedDiscScript scoped;
        scoped.script().Fail(Step::MasterCreate, kFail);
        CCDBurning burner;
        FillItems(burner);
        EXPECT_EQ(CCDBurning::kBurnOk, burner.Burn());
        EXPECT_EQ(1, scoped.script().Calls(Step::V1Record));
        // The older burn reports success with a null text, where the newer one sends an empty
        // string.
        EXPECT_EQ(std::vector<std::string>{"<null>"}, ErrorTexts());
        EXPECT_FALSE(m_window.Of(MSGB_CD_BURNER_PROGRESS).empty());
        // The staged copy must be gone once the older burn is done.
        EXPECT_FALSE(fs::exists(m_dir / CCDBurning::kStagingName));
        const std::string listing = RunCommand("xorriso -indev " + m_image + " -find / -type f 2>/dev/null");
        EXPECT_NE(std::string::npos, listing.find("'/DICOM/IMG1'")) << listing;
    }
    struct Case {
        Step step;
        HRESULT result;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {Step::V1EnumerateRecorders, kFalse, "Error - No devices suitable for recording..."},
             {Step::V1SetActiveRecorder, kDiscV1DiscFull, "Disc is full."},
             {Step::V1SetActiveRecorder, kDiscV1DeviceNotPresent,
              "Device is no longer available - removed from system?"},
             {Step::V1SetActiveRecorder, kDiscV1MediumNotPresent, "No media is available in drive"},
         }) {
        SCOPED_TRACE(c.text);
        ScopedDiscScript scoped;
        // Reaches the older burn by another route than above: the disc master is created but
        // reports an unsupported environment.
        scoped.script().Fail(Step::SupportedEnvironment, kFalse);
        scoped.script().Fail(c.step, c.result);
        m_window.messages.clear();
        m_window.replies = {1}; // the older burn never retries
        CCDBurning burner;
        FillItems(burner);
        EXPECT_EQ(CCDBurning::kBurnFailed, burner.Burn());
        EXPECT_EQ(std::vector<std::string>{c.text}, ErrorTexts());
        EXPECT_EQ(c.text, burner.ErrorText);
        // One call despite the Retry reply shows that the burn was not started over.
        EXPECT_EQ(1, scoped.script().Calls(Step::MasterCreate));
    }
}

TEST_F(CCDBurningTest, FileGoneBeforeTheBurnFailsBothBurnsInsteadOfMissingFromTheDisc) {
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "older burn" : "newer burn");
        // Written anew in both passes, because the pass before removed it, and before FillItems so
        // that the tree includes it.
        WriteText(m_dir / "src" / "DICOM" / "IMG2", "second image");
        ScopedDiscScript scoped;
        if (older)
            scoped.script().Fail(Step::MasterCreate, kFail);
        m_window.messages.clear();
        CCDBurning burner;
        FillItems(burner);
        fs::remove(m_dir / "src" / "DICOM" / "IMG2"); // the tree still lists it
        EXPECT_EQ(CCDBurning::kBurnFailed, burner.Burn());
        // The missing file has to stop the burn before anything is recorded, so the recording step
        // of the chosen burn is not reached.
        EXPECT_EQ(0, scoped.script().Calls(older ? Step::V1Record : Step::Write));
    }
}

TEST_F(CCDBurningTest, OlderProgressSinkEstimatesWithoutDividingByZero) {
    VrkDiscMasterProgressEvents* sink = nullptr;
    ASSERT_EQ(kOk, VrkDiscMasterProgressEvents::CreateInstance(&sink));
    sink->StatusWindow = m_window.handle();
    // With 0 blocks done there is no rate to estimate from, so total and remaining time stay 0.
    // The call returns kNotImplemented although it does post its progress message.
    EXPECT_EQ(kNotImplemented, sink->NotifyBlockProgress(0, 500));
    m_clock.clock().Advance(std::chrono::seconds(10));
    // 100 of 500 blocks in 10 seconds gives 10 * 500 / 100 = 50 seconds in total, of which 40
    // remain.
    sink->NotifyBlockProgress(100, 500);
    const auto progress = m_window.Of(MSGB_CD_BURNER_PROGRESS);
    ASSERT_EQ(2u, progress.size());
    EXPECT_EQ(0, progress[0].progress.TotalTime);
    EXPECT_EQ(0, progress[0].progress.RemainingTime);
    EXPECT_EQ(10, progress[1].progress.ElapsedTime);
    EXPECT_EQ(50, progress[1].progress.TotalTime);
    EXPECT_EQ(40, progress[1].progress.RemainingTime);
    EXPECT_EQ(500, progress[1].progress.SectorCount);
    EXPECT_EQ(4, progress[1].wParam);
    EXPECT_EQ(kPointer, VrkDiscMasterProgressEvents::CreateInstance(nullptr));
    // CreateInstance handed out the only reference, so this release brings the count to 0 and the
    // sink must not be used afterwards.
    EXPECT_EQ(0, sink->Release());
}

TEST(CDiscRecorderTest, ClientNamesAreCheckedBeforeAnyCall) {
    EXPECT_TRUE(CDiscRecorder::IsValidClientName("Halvyn"));
    // 63 characters is the longest name accepted; 64 is refused, as are an empty name and one with
    // a slash.
    EXPECT_TRUE(CDiscRecorder::IsValidClientName(std::string(63, 'a')));
    EXPECT_FALSE(CDiscRecorder::IsValidClientName(std::string(64, 'a')));
    EXPECT_FALSE(CDiscRecorder::IsValidClientName(""));
    EXPECT_FALSE(CDiscRecorder::IsValidClientName("a/b"));
    CDiscRecorder recorder;
    EXPECT_FALSE(recorder.AcquireExclusiveAccess("Halvyn")); // no recorder yet
    recorder.VolumePaths = {"/media/cd/"};
    EXPECT_EQ("/media/cd/", recorder.GetVolumePath(0));
    // An index past the end of VolumePaths yields an empty string.
    EXPECT_EQ("", recorder.GetVolumePath(1));
}
