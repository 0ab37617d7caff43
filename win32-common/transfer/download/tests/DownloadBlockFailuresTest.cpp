// What the user reads of a download's failed blocks: each cause once, with how much it stopped.
#include <gtest/gtest.h>

#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/manager/CZantroConnectMgr.h"

namespace {

// One call to Record, in the order of its arguments after the manager. The reason is a borrowed
// pointer, so the string behind it has to outlive the table.
struct Failure {
    const char* blockId;
    const char* reason;
    int images;
    // False for an entry that is not a block, such as "split files": it still counts as a part,
    // but not in the "(n blocks)" tally.
    bool block = true;
};

TEST(DownloadBlockFailures, EachCauseIsToldOnceWithTheBlocksAndImagesItStopped) {
    const std::string full = "the disk holding /srv/dl/dicom is full";
    const std::string pacs = "the PACS PACS at 127.0.0.9 port 104: Failed to Connect or TCP Error [45795] - "
                             "<796>/TCP Initialization Error: Connection refused";
    struct Case {
        const char* name;
        std::vector<Failure> failures;
        std::string summary;
    };
    // Ten different blocks with one identical reason must collapse into a single bracket that
    // gives the count and drops the block names.
    std::vector<Failure> tenFull;
    for (const char* block : {"B0", "B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8", "B9"})
        tenFull.push_back({block, full.c_str(), 0});
    // A cause met once keeps its block's name as a prefix; a shared one gets a block count
    // instead. Images are added up per cause, so 2 + 1 + 4 reads "7 images", and a sum of 0 is
    // left out.
    const std::vector<Case> cases = {
        {"nothing failed", {}, ""},
        {"one block", {{"B2", full.c_str(), 0}}, "1 part(s) of the download failed: [B2: " + full + "]"},
        {"a full disk in ten blocks", tenFull,
         "10 part(s) of the download failed: [" + full + " (10 blocks)]"},
        {"a PACS that is down, three blocks of two, one and four images",
         {{"B1", pacs.c_str(), 2}, {"B0", pacs.c_str(), 1}, {"B2", pacs.c_str(), 4}},
         "3 part(s) of the download failed: [" + pacs + " (3 blocks, 7 images)]"},
        {"a PACS that is down, two blocks and the files that came in parts, one image each",
         {{"B1", pacs.c_str(), 1}, {"split files", pacs.c_str(), 1, false}, {"B2", pacs.c_str(), 1}},
         "3 part(s) of the download failed: [" + pacs + " (2 blocks, 3 images)]"},
        {"the files that came in parts alone",
         {{"split files", "/dl/a.dcm is missing part(s)", 1, false}},
         "1 part(s) of the download failed: [split files: /dl/a.dcm is missing part(s) (1 image)]"},
        {"one block's images",
         {{"B1", pacs.c_str(), 1}},
         "1 part(s) of the download failed: [B1: " + pacs + " (1 image)]"},
        {"two causes, in the order first met",
         {{"B3", "HTTP status 500 after 3 attempt(s)", 0}, {"B1", full.c_str(), 0}, {"B4", full.c_str(), 0}},
         "3 part(s) of the download failed: [B3: HTTP status 500 after 3 attempt(s)] [" + full +
             " (2 blocks)]"},
    };
    for (const Case& c : cases) {
        CZantroConnectMgr manager("INFO");
        // Order matters here: the summary lists causes as first recorded, so B3's HTTP error
        // precedes the full disk.
        for (const Failure& failure : c.failures)
            DownloadBlockFailures::Record(&manager, failure.blockId, failure.reason, failure.images,
                                          failure.block);
        // EXPECT rather than ASSERT lets a mismatch fall through to Clear and the remaining cases.
        EXPECT_EQ(DownloadBlockFailures::Summary(&manager), c.summary) << c.name;
        // The per-block record (for the server and the log) keeps every block.
        EXPECT_EQ(DownloadBlockFailures::Get(&manager).size(), c.failures.size()) << c.name;
        DownloadBlockFailures::Clear(&manager);
    }
}

} // namespace
