// libFuzzer target for the walk over the server's block list: every input is the "blocks" text of
// a download reply. Whatever it says, the walk must end without a crash, an integer that wraps or a
// size that leaves its type, and a list that holds a block must either queue something or name
// what it could not read.
#include "FuzzFolder.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string& Scratch() {
    static const std::string scratch = fuzzsupport::NewFolder("block-list-fuzz");
    return scratch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string blocks(reinterpret_cast<const char*>(data), size);
    CZantroConnectMgr manager("ERROR");
    manager.SetScratchDir(Scratch());
    manager.SetTrackingId("FUZZ");
    // The queued jobs stay in the queue and go with the manager.
    manager.TransferCMThreadedJobQ->DispatchPaused = 1;
    manager.Blocks = blocks;
    const int64_t totalKb = manager.StartDownloadJobForEachBlock("Stream", Scratch());
    const int queued = manager.TransferCMThreadedJobQ->TotalJobs.load();
    const size_t failures = DownloadBlockFailures::Get(&manager).size();
    DownloadBlockFailures::Clear(&manager);
    if (totalKb < 0 || queued < 0) {
        std::fprintf(stderr, "negative total <%lld> or count <%d>\n", static_cast<long long>(totalKb),
                     queued);
        std::abort();
    }
    // A list with a block element start (a "<block" not continued by a longer name) that queues
    // nothing must say why. Skipped kept files cannot happen here: the scratch folder stays empty.
    bool hasBlock = false;
    for (size_t at = blocks.find("<block"); at != std::string::npos && !hasBlock;
         at = blocks.find("<block", at + 1)) {
        const size_t after = at + 6;
        const unsigned char next = after < blocks.size() ? static_cast<unsigned char>(blocks[after]) : ' ';
        hasBlock = !(std::isalnum(next) || next == '_' || next == '-' || next == '.' || next == ':');
    }
    if (hasBlock && queued == 0 && failures == 0 && blocks.find("keepFile") == std::string::npos) {
        std::fprintf(stderr, "a block list was dropped without a word\n");
        std::abort();
    }
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(Scratch(), ignored))
        fs::remove_all(entry.path(), ignored);
    return 0;
}
