// Shared helpers of the agent's tests: a private temporary folder with its own registry, and
// transfer files written by the reference server.
#pragma once

#include "platform/process/Process.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace apptest {

namespace fs = std::filesystem;

// A transfer code of this test run alone: an agent holds a machine-wide lock on its transfer, so
// copies of the suite running side by side would refuse each other a shared code.
inline std::string UniqueCode(const std::string& label) {
    return label + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A private temporary folder for the test, with its own registry: TMPDIR and PEROVEX_REGISTRY_DIR
// point into it while the object lives.
class TempFolder {
public:
    TempFolder() {
        fs::create_directories(path / "registry");
        ::setenv("PEROVEX_REGISTRY_DIR", (path / "registry").c_str(), 1);
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TempFolder() {
        ::unsetenv("TMPDIR");
        ::unsetenv("PEROVEX_REGISTRY_DIR");
    }
    std::string pathText() const { return path.string(); }

private:
    testsupport::TempFolder m_folder{"agent-app"};

public:
    const fs::path path{m_folder.path()};
};

using testsupport::ReadText;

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
    EXPECT_EQ(code, 0) << ReadText(folder / (name + ".log"));
    return out;
}

inline std::string SampleFolder() {
    return "/usr/lib/python3/dist-packages/pydicom/data/test_files";
}

} // namespace apptest
