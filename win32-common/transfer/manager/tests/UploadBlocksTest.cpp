// The upload's block writer on its own: item layout, part files, block numbering, the tracker,
// recovery from a failing read and the items it refuses. The jobs it queues are held back (the
// "Compression" queue does not dispatch), so nothing is sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/UploadPackingFaults.h"
#include "transfer/manager/UploadRun.h"
#include "transfer/manager/UploadScratchNames.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadText;
using testsupport::WriteText;

// The same seed gives the same bytes on every run, so a failure can be repeated. The bytes take
// any value, including zero, which would show up code that treats file contents as text.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// One item parsed back out of a block file.
struct Item {
    // Counts the data bytes alone, not the header fields before them.
    long long length = 0;
    bool hasMeta = false;
    std::string meta;
    std::string md5;
    std::string data;
};

// Reads items laid end to end: 16 digits of length, one flag byte, then, if the flag is 1, four
// digits of meta length and the meta text, then 32 characters of MD5 and the data. An item of 500
// bytes without meta so takes 16 + 1 + 32 + 500 = 549 bytes. A length that is no number makes
// stoll or stoi throw, which fails the test.
std::vector<Item> ParseBlock(const std::string& block) {
    std::vector<Item> items;
    size_t at = 0;
    while (at < block.size()) {
        Item item;
        item.length = std::stoll(block.substr(at, 16));
        at += 16;
        item.hasMeta = block[at++] == '\1';
        if (item.hasMeta) {
            const int metaLength = std::stoi(block.substr(at, 4));
            at += 4;
            item.meta = block.substr(at, static_cast<size_t>(metaLength));
            at += static_cast<size_t>(metaLength);
        }
        item.md5 = block.substr(at, 32);
        at += 32;
        item.data = block.substr(at, static_cast<size_t>(item.length));
        at += static_cast<size_t>(item.length);
        items.push_back(item);
    }
    return items;
}

// Calls the manager's packing methods directly, without a transfer run around them. SetUp
// therefore fills in the parts of the run's state they work on: the block's budget and the open
// tracker file.
class UploadBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side out of each
        // other's folders; the removal below clears what an earlier process with the same id left.
        m_dir = fs::temp_directory_path() / ("perovex-upload-blocks-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "scratch");
        fs::create_directories(m_dir / "input");
        m_manager = std::make_unique<CZantroConnectMgr>("INFO");
        // Nothing queued here is sent: the "Compression" queue keeps its jobs.
        m_manager->CompressionCMThreadedJobQ->DispatchPaused = 1;
        m_manager->SetScratchDir((m_dir / "scratch").string());
        // Token() is made from this same code. If one changes without the other, the tests look
        // for block files under the wrong names.
        m_manager->TrackingId = "T1";
        // Error reports to the server find nobody listening and end at once.
        m_manager->SetApiUrl("http://127.0.0.1:1");
        m_manager->ErrorLimit = 1;
        // BreakTracker is the budget left in the open block, so a fresh block starts with the
        // whole BlockSize.
        m_manager->CurrentUploadRun().BreakTracker = m_manager->BlockSize;
        // Created anew for each test, so Tracker() starts out empty and the tests can compare its
        // whole text.
        m_manager->CurrentUploadRun().BlockTrackerHandle = FileHandle::CreateFile(
            nullptr, false, Scratch(Token() + ".trk"), FileHandle::kGenericWrite, 0, nullptr,
            FileHandle::kCreateAlways, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, "test");
    }
    void TearDown() override {
        // The fault hook is set through a free function and so outlasts the manager. The hooks set
        // here capture locals of the test body by reference, and those are gone by now: the hook
        // must not stay for the next test.
        SetPackingReadFaultForTests({});
        m_manager.reset();
        fs::remove_all(m_dir);
    }

    std::string Input(const std::string& name, const std::string& bytes) {
        const std::string path = (m_dir / "input" / name).string();
        WriteText(path, bytes);
        return path;
    }
    std::string Scratch(const std::string& name) const { return (m_dir / "scratch" / name).string(); }
    // What the names of the transfer "T1" start with.
    static std::string Token() { return UploadScratchNames::Token("T1"); }
    // An entry is "block/part/parts|" for a part of a split file and "block|" for a block of whole
    // files: "1/0/2|" is the first of two parts of block 1.
    std::string Tracker() { return ReadText(Scratch(Token() + ".trk")); }
    // Syncs the open block file but leaves it open, so a test can read what has been written so
    // far and then go on adding items to the same block. With no block open it does nothing.
    void CloseBlockForReading() {
        if (m_manager->CurrentUploadRun().BlockFileHandle != FileHandle::kInvalidHandle)
            ::fsync(m_manager->CurrentUploadRun().BlockFileHandle);
    }

    platform::ScopedTestClock m_clock;
    fs::path m_dir;
    std::unique_ptr<CZantroConnectMgr> m_manager;
};

TEST_F(UploadBlocksTest, ItemsCarryLengthFlagMetaAndMD5) {
    struct Case {
        std::string meta;
        size_t size;
    };
    // An empty file, a single byte, a file with meta text and one of 49159 bytes. Together they
    // hold 89161 bytes and are expected in block 0, the one file read below.
    const std::vector<Case> cases = {
        {"", 0},
        {"", 1},
        {"<meta type=\"sf\"><fileName>a.pdf</fileName></meta>", 40000},
        {"", 16384 * 3 + 7},
    };
    std::vector<std::string> contents;
    for (size_t i = 0; i < cases.size(); ++i) {
        contents.push_back(RandomBytes(cases[i].size, static_cast<unsigned>(i + 1)));
        const std::string path = Input("f" + std::to_string(i), contents.back());
        m_manager->AddToBlockFile(path, static_cast<int64_t>(cases[i].size), cases[i].meta,
                                  static_cast<int>(i), static_cast<int>(cases.size()));
    }
    CloseBlockForReading();
    const std::vector<Item> items = ParseBlock(ReadText(Scratch(Token() + "-block-0.dat")));
    // Stops here on a wrong count, since the loop below indexes items by the number of cases.
    ASSERT_EQ(items.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].length, static_cast<long long>(cases[i].size));
        EXPECT_EQ(items[i].hasMeta, !cases[i].meta.empty());
        EXPECT_EQ(items[i].meta, cases[i].meta);
        // The digest is computed from the bytes in memory, so it also covers the way through the
        // input file.
        EXPECT_EQ(items[i].md5, ComputeBufferMD5(contents[i].data(), contents[i].size()));
        EXPECT_EQ(items[i].data, contents[i]);
    }
    // No scratch copies are left behind.
    for (const auto& entry : fs::directory_iterator(m_dir / "scratch"))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(UploadBlocksTest, LargeFileIsCutIntoRawPartsOfItsOwnNumber) {
    // 25000000 bytes make parts of 10000000, 10000000 and 5000000.
    const std::string bytes = RandomBytes(25000000, 7);
    m_manager->CreateFileParts(UploadFileItem(Input("big.dcm", bytes), "", false), 25000000);
    EXPECT_EQ(Tracker(), "0/0/3|0/1/3|0/2/3|");
    // With no meta text and the last argument false, a part file is the bare slice of the input,
    // with no length, flag or MD5 in front.
    EXPECT_EQ(ReadText(Scratch(Token() + "-block-0-0.dat")), bytes.substr(0, 10000000));
    EXPECT_EQ(ReadText(Scratch(Token() + "-block-0-1.dat")), bytes.substr(10000000, 10000000));
    EXPECT_EQ(ReadText(Scratch(Token() + "-block-0-2.dat")), bytes.substr(20000000));
    // The jobs are still outstanding because the paused queue starts none of them.
    EXPECT_EQ(m_manager->GetOutstandingUploadJobs(), 3);
    EXPECT_EQ(m_manager->JobIndex, 4);
}

// With the flag set to true each part gets an item header, and its meta text tells where the part
// belongs in the file. The second part is checked because its offset is not 0.
TEST_F(UploadBlocksTest, ManualFilePartsCarryTheirOffset) {
    const std::string bytes = RandomBytes(20000001, 9);
    const std::string meta = "<meta type=\"sf\"><fileName>scan.pdf</fileName></meta>";
    m_manager->CreateFileParts(UploadFileItem(Input("scan.pdf", bytes), meta, true), 20000001);
    const std::string part1 = ReadText(Scratch(Token() + "-block-0-1.dat"));
    // The offset element goes in just before the closing </meta>, so the meta length must be
    // counted after it is added.
    const std::string expectedMeta =
        "<meta type=\"sf\"><fileName>scan.pdf</fileName><offset>10000000</offset></meta>";
    ASSERT_GT(part1.size(), 21 + expectedMeta.size());
    // The length here covers header, meta and data, unlike the items AddToBlockFile writes, so
    // ParseBlock cannot read these parts. 53 is 16 + 1 + 4 + 32; with 77 characters of meta the
    // field reads 10000130.
    EXPECT_EQ(std::stoll(part1.substr(0, 16)), 53 + static_cast<long long>(expectedMeta.size()) + 10000000);
    EXPECT_EQ(part1[16], '\1');
    EXPECT_EQ(std::stoi(part1.substr(17, 4)), static_cast<int>(expectedMeta.size()));
    EXPECT_EQ(part1.substr(21, expectedMeta.size()), expectedMeta);
    // A part carries this fixed text in place of a digest; it is 32 characters long, so the data
    // still starts where the layout expects it.
    EXPECT_EQ(part1.substr(21 + expectedMeta.size(), 32), "MD5MD5MD5MD5MD5MD5MD5MD5MD5MD5MD");
    EXPECT_EQ(part1.substr(53 + expectedMeta.size()), bytes.substr(10000000, 10000000));
}

TEST_F(UploadBlocksTest, BlockOpenDuringASplitKeepsItsOwnNumber) {
    const std::string small = RandomBytes(1000, 1);
    // Opens block 0 and leaves it open, so the split that follows has to take number 1.
    m_manager->AddToBlockFile(Input("a", small), 1000, "", 0, 3);
    m_manager->CreateFileParts(UploadFileItem(Input("big", RandomBytes(13000000, 2)), "", false), 13000000);
    // Still the first block; the split file took the next number.
    EXPECT_EQ(m_manager->CurrentUploadRun().BlockIdx, 0);
    EXPECT_TRUE(fs::exists(Scratch(Token() + "-block-1-0.dat")));
    EXPECT_TRUE(fs::exists(Scratch(Token() + "-block-1-1.dat")));
    // A file that uses up the budget closes block 0 under its own number; the next block is 2.
    m_manager->AddToBlockFile(Input("c", RandomBytes(100, 3)), 10000001, "", 2, 3);
    // Block 0 comes last because a block is tracked when it is closed, not when it is opened. The
    // file holds 100 bytes but is passed with a size of 10000001: the size argument is what uses
    // up the budget.
    EXPECT_EQ(Tracker(), "1/0/2|1/1/2|0|");
    EXPECT_EQ(m_manager->CurrentUploadRun().BlockIdx, 2);
    EXPECT_TRUE(fs::exists(Scratch(Token() + "-block-0.dat")));
    EXPECT_TRUE(fs::exists(Scratch(Token() + "-block-2.dat")));
}

TEST_F(UploadBlocksTest, FailedReadCutsTheItemBackAndTheRetryWritesItWhole) {
    const std::string first = RandomBytes(500, 4);
    const std::string second = RandomBytes(16384 * 4, 5);
    m_manager->AddToBlockFile(Input("first", first), 500, "", 0, 2);
    int failures = 1;
    // The read that takes in byte 32768 of the second file fails once.
    SetPackingReadFaultForTests([&](const std::string&, int64_t offset, int64_t length) {
        // Asks whether the read covers byte 32768 instead of comparing offsets, so the fault hits
        // however the file is cut into reads. The counter lets the retry through.
        if (offset <= 16384 * 2 && 16384 * 2 < offset + length && failures > 0) {
            --failures;
            return true;
        }
        return false;
    });
    const std::string path = Input("second", second);
    EXPECT_THROW(m_manager->AddToBlockFile(path, static_cast<int64_t>(second.size()), "", 1, 2),
                 ErrorCodeException);
    CloseBlockForReading();
    // 549 bytes, the first item alone: nothing of the second item's header or data is left, so the
    // retry can append right behind the first.
    EXPECT_EQ(fs::file_size(Scratch(Token() + "-block-0.dat")), 16 + 1 + 32 + 500u);
    m_manager->AddToBlockFile(path, static_cast<int64_t>(second.size()), "", 1, 2);
    CloseBlockForReading();
    const std::vector<Item> items = ParseBlock(ReadText(Scratch(Token() + "-block-0.dat")));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].data, first);
    EXPECT_EQ(items[1].data, second);
    // The failed attempt charged the block's budget only once.
    EXPECT_EQ(m_manager->CurrentUploadRun().BreakTracker,
              m_manager->BlockSize - static_cast<int64_t>(second.size()));
}

// A cancel while a large file is packed stops between two of its pieces: the block is cut back to
// the items before it and the file's charge to the block's budget is undone.
TEST_F(UploadBlocksTest, CancelWhilePackingStopsBetweenPiecesAndCutsTheItemBack) {
    auto cancel = SysEvent::CreateEventManagementBlock(
        nullptr, "test", "CancelTransferEvent-packing-" + std::to_string(::getpid()));
    ASSERT_TRUE(cancel);
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
    // The manager gets a plain pointer while the test owns the event. It is taken back at the end,
    // because the manager is destroyed in TearDown, after the event has gone.
    m_manager->CancelEventManagementBlock = cancel.get();
    const std::string first = RandomBytes(500, 7);
    m_manager->AddToBlockFile(Input("first", first), 500, "", 0, 2);
    const int64_t budget = m_manager->CurrentUploadRun().BreakTracker;
    const std::string big = RandomBytes(5 << 20, 8);
    const std::string path = Input("big", big);
    // The cancel comes while the file's first piece is read.
    std::vector<int64_t> reads;
    // Returns false, so the read itself succeeds and the event alone stops the packing. The path
    // check keeps reads of other files from setting it.
    SetPackingReadFaultForTests([&](const std::string& read, int64_t offset, int64_t) {
        if (read == path) {
            reads.push_back(offset);
            SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
        }
        return false;
    });
    // Unlike a failed read, a cancel does not throw: the call returns, and the undone item is seen
    // from the block's size and budget.
    m_manager->AddToBlockFile(path, static_cast<int64_t>(big.size()), "", 1, 2);
    // One read at offset 0 proves that no second piece of the 5242880 bytes was begun.
    EXPECT_EQ(reads, std::vector<int64_t>{0});
    CloseBlockForReading();
    EXPECT_EQ(ReadText(Scratch(Token() + "-block-0.dat")).size(), 16 + 1 + 32 + first.size());
    EXPECT_EQ(m_manager->CurrentUploadRun().BreakTracker, budget);
    m_manager->CancelEventManagementBlock = nullptr;
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
}

TEST_F(UploadBlocksTest, FailedReadOfASplitFileLeavesNoPartsAndKeepsItsNumber) {
    bool failed = false;
    SetPackingReadFaultForTests([&](const std::string&, int64_t offset, int64_t) {
        // The parts cover bytes 0 to 9999999 and 10000000 to 12999999. Failing from 11000000 on
        // hits the second part, when the first has already been read in full.
        if (failed || offset < 11000000)
            return false;
        failed = true;
        return true;
    });
    const std::string bytes = RandomBytes(13000000, 6);
    const UploadFileItem item(Input("big", bytes), "", false);
    EXPECT_THROW(m_manager->CreateFileParts(item, 13000000), ErrorCodeException);
    // The first part goes too, although its own bytes were read without a fault: a split file is
    // kept whole or not at all.
    EXPECT_FALSE(fs::exists(Scratch(Token() + "-block-0-0.dat")));
    // No entry may be written before the whole file is split, or a resumed transfer would look for
    // parts that do not exist.
    EXPECT_EQ(Tracker(), "");
    SetPackingReadFaultForTests({});
    m_manager->CreateFileParts(item, 13000000);
    // The number 0 is free again after the failure, so the retry yields what an undisturbed split
    // would have.
    EXPECT_EQ(Tracker(), "0/0/2|0/1/2|");
    EXPECT_EQ(ReadText(Scratch(Token() + "-block-0-1.dat")), bytes.substr(10000000));
}

TEST_F(UploadBlocksTest, RefusedItemsLeaveTheBlockUntouched) {
    const std::string good = RandomBytes(300, 8);
    m_manager->AddToBlockFile(Input("good", good), 300, "", 0, 3);
    const int64_t budget = m_manager->CurrentUploadRun().BreakTracker;
    // A meta text the four-digit length cannot hold, and a file that is gone.
    m_manager->AddToBlockFile(Input("meta", "x"), 1, "<meta>" + std::string(10000, 'm') + "</meta>", 1, 3);
    m_manager->AddToBlockFile((m_dir / "input" / "missing").string(), 5, "", 2, 3);
    CloseBlockForReading();
    const std::vector<Item> items = ParseBlock(ReadText(Scratch(Token() + "-block-0.dat")));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, good);
    EXPECT_EQ(m_manager->CurrentUploadRun().BreakTracker, budget);
}

TEST_F(UploadBlocksTest, BlocksTheServerHasAreNeitherTrackedNorQueued) {
    (*m_manager->BlockStatusMap)["0/1"] = true;
    // 21000000 bytes make three parts, and "0/1", block 0 part 1, is marked as already at the
    // server. The other entries still say 3 parts, since the total counts the skipped one.
    m_manager->CreateFileParts(UploadFileItem(Input("big", RandomBytes(21000000, 3)), "", false), 21000000);
    EXPECT_EQ(Tracker(), "0/0/3|0/2/3|");
    EXPECT_EQ(m_manager->GetOutstandingUploadJobs(), 2);
    EXPECT_FALSE(fs::exists(Scratch(Token() + "-block-0-1.dat")));
}

// Puts the same key in three places, the key itself, an attribute of the prep XML and the query of
// an address, as masking one of them would still leave it readable in the others.
TEST(UploadManagerDumpTest, SecretsAreMasked) {
    platform::ScopedTestClock clock;
    CZantroConnectMgr manager("DEBUG");
    manager.SetApiKey("S3cr3t-Key");
    manager.SetPrepXML("<prep accesscode=S3cr3t-Key/>");
    manager.StreamAccessUrl = "pri=https://h/?apikey=S3cr3t-Key";
    const std::string dump = manager.Dump("");
    EXPECT_EQ(dump.find("S3cr3t-Key"), std::string::npos) << dump;
    // Without this an empty dump would pass the check above.
    EXPECT_NE(dump.find("CZantroConnectMgr:"), std::string::npos);
    // The manager was built with "DEBUG", yet its level is expected to read "INFO".
    EXPECT_EQ(manager.LogLevel, "INFO");
}

} // namespace
