// Shared helpers of the agent's tests: a private temporary folder with its own registry, and
// transfer files written by the reference server.
#pragma once

#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace apptest {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        static const fs::path base = fs::temp_directory_path(); // before any test changed TMPDIR
        path = base / ("agent-app-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                       info->name());
        fs::remove_all(path);
        fs::create_directories(path / "registry");
        ::setenv("PEROVEX_REGISTRY_DIR", (path / "registry").c_str(), 1);
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TempFolder() {
        ::unsetenv("TMPDIR");
        ::unsetenv("PEROVEX_REGISTRY_DIR");
        std::error_code error;
        fs::remove_all(path, error);
    }
    std::string pathText() const { return path.string(); }
    fs::path path;
};

inline std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the reference server's transfer-file writer with `arguments` and returns the file.
inline std::string WriteTransferFile(const fs::path& folder, const std::string& name,
                                     const std::vector<std::string>& arguments) {
    const std::string out = (folder / name).string();
    platform::ProcessOptions options;
    options.arguments = {"python3", std::string(PEROVEX_SOURCE_DIR) + "/tools/refserver/run",
                         "transfer-file"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.arguments.push_back("--out");
    options.arguments.push_back(out);
    options.standardOutput = (folder / (name + ".log")).string();
    options.mergeErrorIntoOutput = true;
    const int code = platform::RunProcess(options);
    EXPECT_EQ(code, 0) << ReadFile(folder / (name + ".log"));
    return out;
}

inline std::string SampleFolder() {
    return "/usr/lib/python3/dist-packages/pydicom/data/test_files";
}

} // namespace apptest
