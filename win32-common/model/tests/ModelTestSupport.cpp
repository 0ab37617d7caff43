/*
 * Gives the model tests their scratch folders, byte-level file access and a way to compare files
 * against dcmdump's view of them. A global environment redirects TMPDIR and the registry folder
 * for the whole process before the first test runs, and the fixture then adds a folder per test.
 * The DICOM helpers form a chain: one dcmdump run through the shell, its output cut into one
 * listing per file, each listing parsed into a map.
 */
#include "model/tests/ModelTestSupport.h"

#include "platform/core/SystemPaths.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace model_test {

namespace {

// Every test process writes its logs and settings into a folder of its own.
class PrivateEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = platform::TempFolder() + "/study-model-env-XXXXXX";
        // mkdtemp replaces the six X's in place, so it needs the writable buffer, and `pattern`
        // holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        setenv("TMPDIR", m_folder.c_str(), 1);
        setenv("PEROVEX_REGISTRY_DIR", m_folder.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

private:
    std::string m_folder;
};

// Registered during static initialisation, before main starts the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PrivateEnvironment);

} // namespace

void TempFolderTest::SetUp() {
    m_temp.emplace("study-model-test");
    folder = m_temp->path();
}

void TempFolderTest::TearDown() {
    // Destroys the folder at the end of the test instead of with the fixture; `folder` still holds
    // the old path afterwards.
    m_temp.reset();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    const std::string text = testsupport::ReadText(path);
    return {text.begin(), text.end()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    testsupport::WriteText(path, std::string(bytes.begin(), bytes.end()));
}

std::string RunCommand(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int raw = ::pclose(pipe);
    // pclose returns a wait status, not an exit code: a command ending with `exit 3` gives 3 here,
    // one killed by a signal gives -1.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

namespace {

// Parses dcmdump's listing of one file.
std::map<std::string, std::string> ParseDcmdump(const std::string& output) {
    std::map<std::string, std::string> elements;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        // Top-level elements start in the first column: "(gggg,eeee) VR value  # len, vm Name".
        if (line.size() < 16 || line[0] != '(' || line[10] != ')' || line.compare(1, 4, "0002") == 0) {
            continue;
        }
        // Searches from the right because the value may itself contain " #". The value starts at
        // column 15, so a smaller position would make `hash - 15` wrap.
        const size_t hash = line.rfind(" #");
        if (hash == std::string::npos || hash < 15) {
            continue;
        }
        std::string value = line.substr(15, hash - 15);
        // Padding goes before the brackets do, so blanks inside "[CT ]" survive as part of the
        // value.
        while (!value.empty() && value.back() == ' ') {
            value.pop_back();
        }
        if (value == "(no value available)") {
            value.clear();
        } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
            value = value.substr(1, value.size() - 2);
        }
        std::string key = line.substr(1, 9);
        for (char& c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        elements.emplace(key, value); // the first occurrence wins
    }
    return elements;
}

} // namespace

std::map<std::string, std::string> DcmdumpElements(const std::string& path) {
    const auto all = DcmdumpElementsOfFiles({path});
    return all.empty() ? std::map<std::string, std::string>() : all.front();
}

std::vector<std::map<std::string, std::string>>
DcmdumpElementsOfFiles(const std::vector<std::string>& paths) {
    std::string command = "dcmdump -q +L -Un";
    for (const auto& path : paths) {
        command += " '" + path + "'";
    }
    int status = 0;
    const std::string output = RunCommand(command + " 2>/dev/null", status);
    // Each file's listing begins with this line.
    const std::string marker = "# Dicom-File-Format\n";
    std::vector<std::map<std::string, std::string>> result;
    size_t at = output.find(marker);
    while (at != std::string::npos) {
        // A file that yields no marker adds no map, so results line up with `paths` only when
        // dcmdump could read each file.
        const size_t next = output.find(marker, at + marker.size());
        result.push_back(
            ParseDcmdump(output.substr(at, next == std::string::npos ? std::string::npos : next - at)));
        at = next;
    }
    return result;
}

std::string SampleFolder() {
    return "/usr/lib/python3/dist-packages/pydicom/data/test_files";
}

} // namespace model_test
