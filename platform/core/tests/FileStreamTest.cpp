#include "platform/core/FileStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = fs::temp_directory_path() / ("file-stream-test-" + std::to_string(::getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // The descriptor flags of the one open descriptor of this process on `path`, or -1.
    static int FlagsOfDescriptorOn(const fs::path& path) {
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == path)
                return ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        }
        return -1;
    }

    fs::path m_folder;
};

TEST_F(FileStreamTest, WrittenAndReadBackThroughCloseOnExecDescriptors) {
    const fs::path path = m_folder / "data.bin";
    {
        platform::OutputFileStream out(path.string());
        ASSERT_TRUE(out.is_open());
        const int flags = FlagsOfDescriptorOn(path);
        ASSERT_GE(flags, 0);
        EXPECT_TRUE(flags & FD_CLOEXEC);
        out << std::string("a\0b\r\n", 5);
        EXPECT_TRUE(out.close());
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    platform::InputFileStream in(path.string());
    ASSERT_TRUE(in.is_open());
    const int flags = FlagsOfDescriptorOn(path);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string("a\0b\r\n", 5));
}

TEST_F(FileStreamTest, AFileThatCannotBeOpenedFailsTheStream) {
    platform::InputFileStream in((m_folder / "missing").string());
    EXPECT_FALSE(in.is_open());
    EXPECT_FALSE(in);
    platform::OutputFileStream out((m_folder / "no-folder" / "file").string());
    EXPECT_FALSE(out.is_open());
    EXPECT_FALSE(out);
    EXPECT_FALSE(out.close());
}

} // namespace
