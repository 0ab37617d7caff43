#include "transfer/http/DeliveredFileRemoval.h"

#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class DeliveredFileRemovalTest : public basetest::TempFolderTest {
protected:
    std::string MakeFile(const std::string& name) {
        const std::string path = TempFile(name);
        std::ofstream(path) << std::string(64 * 1024, 'x');
        return path;
    }
    static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
};

// Files handed over from several senders at once are all gone when Drain returns; the others in
// the folder stay.
TEST_F(DeliveredFileRemovalTest, DrainReturnsWhenEveryFileHandedOverIsGone) {
    DeliveredFileRemoval removal;
    std::vector<std::string> handed;
    std::vector<std::string> kept;
    for (int n = 0; n < 40; ++n)
        (n % 4 == 3 ? kept : handed).push_back(MakeFile("block-" + std::to_string(n) + ".dat"));
    {
        std::vector<std::jthread> senders;
        for (int sender = 0; sender < 3; ++sender)
            senders.emplace_back([&, sender] {
                for (size_t n = sender; n < handed.size(); n += 3)
                    removal.Remove("test", "SourceFile", handed[n], false);
            });
    }
    removal.Drain();
    for (const std::string& path : handed)
        EXPECT_FALSE(Exists(path)) << path;
    for (const std::string& path : kept)
        EXPECT_TRUE(Exists(path)) << path;
    removal.Drain(); // nothing queued: returns at once
}

// A file that cannot be removed (gone already) neither holds Drain nor the files after it.
TEST_F(DeliveredFileRemovalTest, AFailedRemovalHoldsNothing) {
    DeliveredFileRemoval removal;
    const std::string later = MakeFile("block-1.dat");
    removal.Remove("test", "ScratchFile", TempFile("no-such-block.dat"), false);
    removal.Remove("test", "SourceFile", later, false);
    removal.Drain();
    EXPECT_FALSE(Exists(later));
}

// A removal that ends with files still queued removes them first: a stopped run leaves none.
TEST_F(DeliveredFileRemovalTest, EndingRemovesWhatIsQueued) {
    std::vector<std::string> paths;
    {
        DeliveredFileRemoval removal;
        for (int n = 0; n < 20; ++n) {
            paths.push_back(MakeFile("block-" + std::to_string(n) + ".dat"));
            removal.Remove("test", "SourceFile", paths.back(), false);
        }
    }
    for (const std::string& path : paths)
        EXPECT_FALSE(Exists(path)) << path;
}

} // namespace
