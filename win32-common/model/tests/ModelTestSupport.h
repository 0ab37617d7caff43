// Shared helpers of the study-model tests: a private temporary folder per test, file bytes,
// running the DCMTK and openssl tools, and reading dcmdump's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace model_test {

// Each test gets its own folder, removed afterwards.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string PathOf(const std::string& name) const { return folder + "/" + name; }

    std::string folder;

private:
    std::optional<testsupport::TempFolder> m_temp;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
using testsupport::FileExists;

// Runs a shell command; returns its standard output and sets `status` to its exit status.
std::string RunCommand(const std::string& command, int& status);

// Hex text of bytes ("0a1b...").
std::string ToHex(const std::vector<uint8_t>& bytes);

// The data-set elements at the top level of a DICOM file as dcmdump prints them: key
// "gggg,eeee" (lower-case hex), value with the brackets removed ("" for an element without
// value). Meta-header elements (group 0002) are left out.
std::map<std::string, std::string> DcmdumpElements(const std::string& path);
// The same for several files in one run of dcmdump (every file must be readable).
std::vector<std::map<std::string, std::string>> DcmdumpElementsOfFiles(const std::vector<std::string>& paths);

// Folder of the DICOM samples that come with python3-pydicom.
std::string SampleFolder();

} // namespace model_test
