/*
 * Tests disc mastering from source folder to finished image, using a pseudo-drive in place of
 * hardware. The fixture gives each test its own folder, which holds the sources, the image file
 * and the drive's lock files. BurnFolder takes the whole route through recorder, writer and image,
 * while other tests use a single class directly. The remaining cases cover refused sources,
 * scripted failures, exclusive access and the capacity of the media.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/disc/DiscMastering.h"
#include "tools/testsupport/ScopedPermissionChecks.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using namespace platform::disc;

namespace {

class DiscMasteringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel out of each other's
        // folders.
        m_dir = fs::temp_directory_path() / ("disc-master-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process id may have left files behind.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "src");
        m_image = (m_dir / "disc.iso").string();
        ::setenv("PEROVEX_DISC_DRIVE", ("stdio:" + m_image).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PEROVEX_DISC_DRIVE");
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
    std::string m_image;
};

// Builds the image of `src`'s top level and writes it to the pseudo-drive.
HRESULT BurnFolder(const fs::path& src, std::vector<WriteAction>* actions = nullptr) {
    // Each step runs only if those before it succeeded, so the result returned is that of the
    // first failure.
    DiscMaster master;
    HRESULT result = master.Create();
    std::string id;
    // Index 0 is the pseudo-drive, because drives named by the environment variable are listed
    // before real ones.
    if (Succeeded(result))
        result = master.GetItem(0, id);
    DiscRecorder recorder;
    if (Succeeded(result))
        result = recorder.Create();
    if (Succeeded(result))
        result = recorder.InitializeDiscRecorder(id);
    if (Succeeded(result))
        result = recorder.AcquireExclusiveAccess(true, "Test");
    DataWriter writer;
    if (Succeeded(result))
        result = writer.Create();
    if (Succeeded(result))
        result = writer.PutRecorder(&recorder);
    FileSystemImage image;
    if (Succeeded(result))
        result = image.Create();
    // Visits the top level only; AddTree brings in what lies below each folder.
    for (const auto& entry : fs::directory_iterator(src))
        if (Succeeded(result))
            result = image.AddTree(entry.path().string(), true);
    if (Succeeded(result))
        result = image.CreateResultImage();
    std::shared_ptr<ImageStream> stream;
    if (Succeeded(result))
        result = image.GetImageStream(stream);
    if (Succeeded(result))
        result = writer.Write(*stream, [actions](WriteAction action, const WriteProgress&) {
            // Without a list the events are dropped; answering true lets the write go on.
            if (actions)
                actions->push_back(action);
            return true;
        });
    return result;
}

} // namespace

TEST_F(DiscMasteringTest, PseudoDriveImageHoldsTheTreeWithJolietNames) {
    testsupport::WriteText(m_dir / "src" / "README.TXT", "read me\r\n");
    // Spaces and lower-case letters are not allowed in plain ISO 9660 names, so finding this name
    // again shows that the Joliet names were written.
    testsupport::WriteText(m_dir / "src" / "Viewer" / "Long Viewer Name.exe", std::string(5000, 'x'));
    testsupport::WriteText(m_dir / "src" / "DICOM" / "ST000" / "IMG001", "image");
    std::vector<WriteAction> actions;
    ASSERT_EQ(kOk, BurnFolder(m_dir / "src", &actions));
    // Has to stop the test, since front() and back() on an empty vector are undefined.
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(kActionValidatingMedia, actions.front());
    // This event is sent only after the drive has reported a good write.
    EXPECT_EQ(kActionCompleted, actions.back());

    // The image is read back by a separate program. xorriso must be installed: its error output is
    // dropped, so without it the listing is empty and the checks below fail.
    const std::string listing =
        testsupport::RunShell("xorriso -indev " + m_image + " -find / -type f 2>/dev/null");
    EXPECT_NE(std::string::npos, listing.find("/README.TXT")) << listing;
    EXPECT_NE(std::string::npos, listing.find("/Viewer/Long Viewer Name.exe")) << listing;
    EXPECT_NE(std::string::npos, listing.find("/DICOM/ST000/IMG001")) << listing;
    const fs::path out = m_dir / "out.txt";
    // "-osirrox on" permits copying from the image to disk. The line ending in the compared text
    // shows that the bytes arrive unchanged.
    testsupport::RunShell("xorriso -osirrox on -indev " + m_image + " -extract /README.TXT " + out.string() +
                          " 2>/dev/null");
    EXPECT_EQ("read me\r\n", testsupport::ReadText(out));
}

TEST_F(DiscMasteringTest, UnreadableOrMissingSourceAddsNothing) {
    FileSystemImage image;
    ASSERT_EQ(kOk, image.Create());
    EXPECT_EQ(kFileNotFound, image.AddTree((m_dir / "absent").string(), true));
    testsupport::WriteText(m_dir / "src" / "sub" / "a.bin", "a");
    testsupport::WriteText(m_dir / "src" / "sub" / "b.bin", "b");
    // An unreadable file refuses the whole tree, also for root (as CI runs the tests).
    fs::permissions(m_dir / "src" / "sub" / "b.bin", fs::perms::none);
    {
        testsupport::ScopedPermissionChecks checks;
        // Without working permission checks the next expectation would prove nothing, so the test
        // stops and says why.
        ASSERT_TRUE(checks.Active()) << checks.Why();
        EXPECT_TRUE(Failed(image.AddTree((m_dir / "src" / "sub").string(), true)));
        // The readable a.bin must not be counted either: the tree is added whole or not at all.
        EXPECT_EQ(0, image.FileCount());
    }
    fs::permissions(m_dir / "src" / "sub" / "b.bin", fs::perms::owner_all);
    // Uses the same image again. Had the refused attempt left the folder's name behind, this call
    // would fail as a duplicate.
    EXPECT_EQ(kOk, image.AddTree((m_dir / "src" / "sub").string(), true));
    // Two files; the folder itself is not counted.
    EXPECT_EQ(2, image.FileCount());
    // The same name twice at one level is refused.
    EXPECT_EQ(kDiscNameNotUnique, image.AddTree((m_dir / "src" / "sub").string(), true));
}

TEST_F(DiscMasteringTest, ScriptedStepsFailWithTheirResultAndCountCalls) {
    testsupport::WriteText(m_dir / "src" / "a.txt", "a");
    ScopedDiscScript scoped;
    // The last argument limits the failure to one call, so the second burn goes through.
    scoped.script().Fail(Step::Write, kDiscWriteFailed, 1);
    EXPECT_EQ(kDiscWriteFailed, BurnFolder(m_dir / "src"));
    EXPECT_EQ(kOk, BurnFolder(m_dir / "src"));
    // The call that was made to fail counts as well.
    EXPECT_EQ(2, scoped.script().Calls(Step::Write));

    // kFalse is a success code: the query itself returns kOk, and the "no" arrives in the output
    // value.
    scoped.script().Fail(Step::SupportedEnvironment, kFalse);
    DiscMaster master;
    ASSERT_EQ(kOk, master.Create());
    // Starts as true so that a call which leaves it untouched fails the test.
    bool supported = true;
    EXPECT_EQ(kOk, master.IsSupportedEnvironment(supported));
    EXPECT_FALSE(supported);
}

TEST_F(DiscMasteringTest, ExclusiveAccessIsHeldAgainstASecondRecorder) {
    DiscRecorder first, second;
    // Both recorders use the same drive address, which is what makes them compete.
    const std::string id = "stdio:" + m_image;
    ASSERT_EQ(kOk, first.Create());
    ASSERT_EQ(kOk, first.InitializeDiscRecorder(id));
    ASSERT_EQ(kOk, second.Create());
    ASSERT_EQ(kOk, second.InitializeDiscRecorder(id));
    ASSERT_EQ(kOk, first.AcquireExclusiveAccess(true, "Owner One"));
    EXPECT_EQ(kDiscRecorderLocked, second.AcquireExclusiveAccess(true, "Halvyn"));
    std::string owner;
    // A recorder that does not hold the drive can still learn who does.
    EXPECT_EQ(kOk, second.GetExclusiveAccessOwner(owner));
    EXPECT_EQ("Owner One", owner);
    EXPECT_EQ(kOk, first.ReleaseExclusiveAccess());
    EXPECT_EQ(kOk, second.AcquireExclusiveAccess(true, "Halvyn"));
}

// The drive's lock files in the runtime folder.
std::vector<fs::path> DriveLocks(const fs::path& runtime) {
    // Looks for names that begin with "disc-"; the image "disc.iso" does not match. A missing
    // folder gives an empty list, because the error goes to `error` instead of being thrown.
    std::vector<fs::path> locks;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(runtime, error))
        if (entry.path().filename().string().rfind("disc-", 0) == 0)
            locks.push_back(entry.path());
    return locks;
}

TEST_F(DiscMasteringTest, ALetGoLockLeavesNoFileAndALinkInItsPlaceIsNeverFollowed) {
    const std::string id = "stdio:" + m_image;
    DiscRecorder first, second;
    for (DiscRecorder* recorder : {&first, &second}) {
        ASSERT_EQ(kOk, recorder->Create());
        ASSERT_EQ(kOk, recorder->InitializeDiscRecorder(id));
    }
    ASSERT_EQ(kOk, first.AcquireExclusiveAccess(true, "Owner One"));
    // Remembers where the lock lies, so that a link can be put in exactly that place later.
    const std::vector<fs::path> held = DriveLocks(m_dir);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(kOk, first.ReleaseExclusiveAccess());
    EXPECT_TRUE(DriveLocks(m_dir).empty());
    // Taken and let go again by another recorder: still nothing left behind.
    ASSERT_EQ(kOk, second.AcquireExclusiveAccess(true, "Halvyn"));
    // The refused attempt must leave no file of its own, which the check after the release would
    // find.
    EXPECT_EQ(kDiscRecorderLocked, first.AcquireExclusiveAccess(true, "Owner One"));
    EXPECT_EQ(kOk, second.ReleaseExclusiveAccess());
    EXPECT_TRUE(DriveLocks(m_dir).empty());

    // A link planted where the lock goes is refused, and what it points at stays as it was.
    const fs::path target = m_dir / "precious.txt";
    std::ofstream(target) << "keep";
    // Possible only because the released lock no longer occupies this path.
    fs::create_symlink(target, held.front());
    EXPECT_EQ(kAccessDenied, first.AcquireExclusiveAccess(true, "Owner One"));
    // Opening the lock through the link could have emptied or overwritten the target.
    EXPECT_EQ(testsupport::ReadText(target.string()), "keep");
}

TEST_F(DiscMasteringTest, MediaCapacityLimitsTheImage) {
    // A sparse file larger than a CD: laying the image out reads no data.
    const fs::path big = m_dir / "src" / "big.bin";
    { std::ofstream(big, std::ios::binary); }
    // 800 MiB are 409,600 sectors of 2048 bytes; an 80-minute CD holds about 360,000, a
    // single-layer DVD well over two million.
    fs::resize_file(big, 800ull * 1024 * 1024);
    struct Case {
        int32_t media;
        HRESULT expected;
    };
    for (const Case& c :
         {Case{kMediaCdR, kDiscImageSizeLimit}, Case{kMediaDvdPlusR, kOk}, Case{kMediaDisk, kOk}}) {
        // A fresh image for each case, so that neither the file added nor the capacity chosen
        // carries over.
        FileSystemImage image;
        ASSERT_EQ(kOk, image.Create());
        ASSERT_EQ(kOk, image.ChooseImageDefaultsForMediaType(c.media));
        ASSERT_EQ(kOk, image.AddTree(big.string(), true));
        EXPECT_EQ(c.expected, image.CreateResultImage()) << c.media;
    }
}
