// The end of a download run's state: what the run's split files wait in goes with the run, not
// with the next run or the manager.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/TemporaryOutputFile.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/blocks/DownloadFileRegistry.h"
#include "transfer/manager/DownloadRunState.h"

namespace fs = std::filesystem;
using testsupport::TempFolder;

namespace {

// Every later temporary is named (or not) as the case asks, until the end of the case.
class TemporaryNaming {
public:
    explicit TemporaryNaming(bool named) { platform::TemporaryOutputFile::UseNamedFilesOnly(named); }
    ~TemporaryNaming() { platform::TemporaryOutputFile::UseNamedFilesOnly(false); }
    TemporaryNaming(const TemporaryNaming&) = delete;
    TemporaryNaming& operator=(const TemporaryNaming&) = delete;
};

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Writes the first part of `path`, a file that comes in parts, as a parse of a block does.
void WriteFirstPart(DownloadFileRegistry& record, const std::string& path) {
    const SplitFileTemporaries::Hold hold = record.Temporaries().HoldFile(path);
    const int fd = record.Temporaries().OpenPart(hold);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string part(4096, 'p');
    const ssize_t written = ::write(fd, part.data(), part.size());
    ::close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(part.size()));
}

} // namespace

// A run that ends with a file whose parts have not all come (the run stopped, or failed before it
// placed its files) leaves nothing of that file: its temporary is gone as the run ends, while the
// manager (and the next run) may be far off, and a parse that still holds the run's record writes
// no part after that. Named temporaries (file systems without unnamed files) and unnamed ones
// alike; the run ended by its own end and by the end of the state.
TEST(DownloadRunStateEnd, TheRunsSplitFileTemporariesGoWithIt) {
    struct Case {
        const char* name;
        bool named;
        bool byDestructor;
    };
    const Case cases[] = {
        {"named, End", true, false},
        {"unnamed, End", false, false},
        {"named, the state's end", true, true},
        {"unnamed, the state's end", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryNaming naming(c.named);
        const TempFolder out("run-state-out");
        const std::string image = out / "series/image.dcm";
        int jobsWaitedFor = 0;
        auto run = std::make_unique<DownloadRunState>([&jobsWaitedFor] { ++jobsWaitedFor; });
        // The parse keeps the run's record as a running job does.
        std::shared_ptr<DownloadFileRegistry> parse = std::make_shared<DownloadFileRegistry>();
        run->SplitFiles.record = parse;
        WriteFirstPart(*parse, image);
        ASSERT_TRUE(parse->Temporaries().Waits(image));
        if (c.named) {
            ASSERT_EQ(Entries(out.path()).size(), 1u) << "the named temporary is where the test looks";
        }

        if (c.byDestructor)
            run.reset();
        else
            run->End();

        EXPECT_EQ(jobsWaitedFor, 1) << "the run waits for its jobs before it ends";
        EXPECT_FALSE(parse->Temporaries().Waits(image)) << "the ended run's split file still waits";
        EXPECT_TRUE(Entries(out.path()).empty()) << "the ended run left files in its output folder";
        EXPECT_FALSE(fs::exists(image));
        // A part that comes after the run's end is refused, not written where no one removes it.
        const SplitFileTemporaries::Hold late = parse->Temporaries().HoldFile(image);
        errno = 0;
        const int latePart = parse->Temporaries().OpenPart(late);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_EQ(latePart, -1);
        if (latePart >= 0)
            ::close(latePart);
        EXPECT_TRUE(Entries(out.path()).empty());
    }
}
