// libFuzzer target for the tracking-file loader. The first input byte chooses what the rest is:
//   0: a stored tracking file, read through CUADatabase::Load from a file;
//   1: a stored container, deciphered and parsed in memory;
//   2: a plain record stream (version byte first), parsed in memory;
//   3: a plain record stream, enciphered, deciphered and parsed (the container round trip).
// Every stream that parses must write itself again, and what it writes must parse to the same
// bytes.
#include "model/CUADatabase.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void CheckRewrite(const std::vector<std::unique_ptr<CUAEntry>>& entries) {
    std::vector<uint8_t> written;
    written.push_back(1);
    for (const auto& entry : entries) {
        const uint32_t size = entry->GetSerializedSize();
        const size_t start = written.size();
        written.resize(start + size);
        if (entry->Serialize(std::span<uint8_t>(written).subspan(start, size)) != size) {
            std::abort();
        }
    }
    const auto again = CUADatabase::ParseRecords(std::span<const uint8_t>(written).subspan(1));
    std::vector<uint8_t> rewritten;
    rewritten.push_back(1);
    for (const auto& entry : again) {
        const uint32_t size = entry->GetSerializedSize();
        const size_t start = rewritten.size();
        rewritten.resize(start + size);
        entry->Serialize(std::span<uint8_t>(rewritten).subspan(start, size));
    }
    if (rewritten != written) {
        std::abort();
    }
}

void ParsePlain(std::span<const uint8_t> plain) {
    if (plain.empty() || plain[0] != 1) {
        return;
    }
    try {
        CheckRewrite(CUADatabase::ParseRecords(plain.subspan(1)));
    } catch (const CUARecordFormatError&) {
    }
}

std::string ScratchPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr ? tmp : "/tmp") + "/tracking-fuzz-" + std::to_string(::getpid()) +
               ".dat";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        const std::string path = ScratchPath();
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(input.data(), 1, input.size(), file);
            std::fclose(file);
        }
        CUADatabase database;
        try {
            database.Load(path);
        } catch (const CUADatabaseError&) {
        }
        CheckRewrite(database.Entries);
        ::unlink(path.c_str());
        break;
    }
    case 1:
        try {
            ParsePlain(CUADatabase::DecipherChunks(input));
        } catch (const CUARecordFormatError&) {
        }
        break;
    case 2:
        ParsePlain(input);
        break;
    case 3:
        if (!input.empty()) {
            const auto stored = CUADatabase::EncipherChunks(input);
            const auto plain = CUADatabase::DecipherChunks(stored);
            if (!std::equal(plain.begin(), plain.end(), input.begin(), input.end())) {
                std::abort();
            }
            ParsePlain(plain);
        }
        break;
    }
    return 0;
}
