/*
 * Gives the block tests their input and their outside reference: repeatable noise, hand-built
 * blocks, and the output of shell commands. A block is made by joining items of one layout and
 * closing them with that layout's end head. Sizes are zero-padded decimal text, so a reader can
 * cut the fields at fixed places.
 */
#include "transfer/blocks/tests/BlocksTestSupport.h"

#include "transfer/blocks/FileMD5.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace blocks_test {

std::set<std::string> ListTree(const std::string& folder) {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        entries.insert(std::filesystem::relative(entry.path(), folder).generic_string());
    }
    return entries;
}

std::string NoiseBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    // For seed 0 the product is 0; without the + 1 the shifts and xors would then yield zeros for
    // ever.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    // Reading to the end before pclose keeps a command with much output from being cut off by a
    // closed pipe.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, got);
    }
    const int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    // A command ended by a signal gives -1, the same as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string Md5sum(const std::string& path) {
    std::string output;
    RunCommand("md5sum " + ShellQuote(path), &output);
    // The line starts with 32 hex digits; a run that prints nothing gives an empty string.
    return output.substr(0, 32);
}

std::string StandardItem(const std::string& data, const std::string& metadata) {
    char head[24];
    std::snprintf(head, sizeof head, "%016zu", data.size());
    std::string item = std::string(head, 16) + ComputeBufferMD5(data.data(), data.size());
    if (metadata.empty()) {
        item += '\0';
    } else {
        char length[24];
        // Only four digits are kept, so metadata must not exceed 9999 bytes.
        std::snprintf(length, sizeof length, "%04zu", metadata.size());
        item += '\x01';
        item += std::string(length, 4) + metadata;
    }
    return item + data;
}

std::string StandardEnd() {
    return std::string(16, '0') + "ENDENDENDENDENDENDENDENDENDEND!!";
}

std::string StudyItem(const std::string& name, const std::string& data) {
    char head[48];
    // A name "a.dcm" with 5 bytes of data gives "0000000000000005005". Names must stay below 1000
    // bytes to keep the head at 19.
    std::snprintf(head, sizeof head, "%016zu%03zu", data.size(), name.size());
    return std::string(head, 19) + name + data;
}

std::string StudyEnd() {
    return "ENDENDENDENDENDE";
}

std::string Python() {
    return FileExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::string SampleFolder() {
    return "/usr/lib/python3/dist-packages/pydicom/data/test_files";
}

} // namespace blocks_test
