#include "app/TransferLock.h"
#include "app/TransferIdentity.h"

#include "AppTestSupport.h"
#include "model/CUADatabase.h"
#include "model/CUAProcess.h"

#include <unistd.h>

#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;
using apptest::UniqueCode;

// A second lock on the transfer finds the first, and learns its holder (here this process); once
// the first is gone the transfer is free again.
TEST(TransferLock, IsHeldOnceAndNamesItsHolder) {
    const std::string key = TransferIdentity::OfCode(UniqueCode("code"), "download", "").Key();
    std::optional<TransferLock> first(std::in_place, key);
    ASSERT_EQ(first->GetState(), TransferLock::State::Taken) << first->Error();
    {
        TransferLock second(key);
        EXPECT_EQ(second.GetState(), TransferLock::State::HeldElsewhere);
        EXPECT_EQ(second.HolderPid(), ::getpid());
        // Another transfer is not held up.
        TransferLock other(TransferIdentity::OfCode(UniqueCode("other"), "upload", "").Key());
        EXPECT_EQ(other.GetState(), TransferLock::State::Taken);
    }
    first.reset();
    TransferLock again(key);
    EXPECT_EQ(again.GetState(), TransferLock::State::Taken);
}

// One code is one transfer whoever runs it and wherever; the key shows nothing of the code.
TEST(TransferIdentity, TheCodeAloneMakesTheTransferAndStaysHidden) {
    const TransferIdentity download = TransferIdentity::OfCode("SECRET-CODE", "download", "a.example");
    EXPECT_EQ(download.Key(), TransferIdentity::OfCode("SECRET-CODE", "upload", "b.example").Key());
    EXPECT_NE(download.Key(), TransferIdentity::OfCode("SECRET-CODF", "download", "a.example").Key());
    EXPECT_EQ(download.Key().size(), 64u);
    EXPECT_EQ(download.Key().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(download.Description(), "the download **** from a.example");
    EXPECT_EQ(TransferLock::SocketName(download.Key()).find("SECRET"), std::string::npos);
}

// A tracking file is one transfer however it is reached; another file is another one.
TEST(TransferIdentity, ATrackingFileIsOneTransferByAnyPath) {
    apptest::TempFolder temp;
    std::ofstream(temp.path / "1.dat") << "x";
    std::ofstream(temp.path / "2.dat") << "x";
    fs::create_symlink(temp.path / "1.dat", temp.path / "link.dat");
    const auto one = TransferIdentity::OfTrackingFile((temp.path / "1.dat").string());
    const auto link = TransferIdentity::OfTrackingFile((temp.path / "link.dat").string());
    const auto two = TransferIdentity::OfTrackingFile((temp.path / "2.dat").string());
    ASSERT_TRUE(one && link && two);
    EXPECT_EQ(one->Key(), link->Key());
    EXPECT_NE(one->Key(), two->Key());
    EXPECT_FALSE(TransferIdentity::OfTrackingFile((temp.path / "gone.dat").string()));
}

// Only the transfer's own tracking files go: not another transfer's, not one that names none, not
// a damaged file, not a link, not a file named otherwise.
TEST(TransferIdentity, RemovesOnlyItsOwnTrackingFiles) {
    apptest::TempFolder temp;
    const TransferIdentity mine = TransferIdentity::OfCode("MINE", "upload", "");
    const TransferIdentity other = TransferIdentity::OfCode("OTHER", "upload", "");
    auto save = [&](const std::string& name, const TransferIdentity* transfer) {
        CUADatabase database;
        auto process = std::make_unique<CUAProcess>();
        process->RemoteHost = "server.example";
        if (transfer)
            transfer->RecordIn(*process);
        database.Entries.push_back(std::move(process));
        database.Path = (temp.path / name).string();
        ASSERT_TRUE(database.Save());
    };
    save("100.dat", &mine);
    save("-200.dat", &mine);
    save("300.dat", &other);
    save("400.dat", nullptr);
    save("mine.dat", &mine);
    std::ofstream(temp.path / "500.dat") << "not a tracking file";
    fs::copy_file(temp.path / "100.dat", temp.path / "kept.dat");
    fs::create_symlink(temp.path / "kept.dat", temp.path / "600.dat");

    EXPECT_EQ(mine.RemoveTrackingFiles(temp.pathText(), nullptr), 2);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp.path))
        if (entry.path().extension() == ".dat")
            left.insert(entry.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{"300.dat", "400.dat", "500.dat", "600.dat", "kept.dat", "mine.dat"}));
}

} // namespace
