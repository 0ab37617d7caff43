// libFuzzer target for the transfer-file reader: every input becomes one transfer file. With the
// first byte even the rest is the file's deciphered text, which the harness enciphers with the
// server's key into a file of the current format ("VRK001" and hexadecimal pairs), so that the
// fuzzer reaches the content; with it odd the rest is the file as it stands. Whatever the file
// says, the read ends without a crash and:
// - the result is one of the reader's, and a refused file names its cause (and only it does);
// - an accepted file is gone, and its command line is one the start-up knows, a download's with
//   exactly its four values; a finder file kept for a person is still there.
// Nobody can be asked here (standard input is not a terminal), as in a service run.
#include "app/CFileProcessor.h"

#include "DovrelBase/cpp/Blowfish.h"
#include "FuzzFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

const std::string& Scratch() {
    static const std::string scratch = [] {
        const std::string folder = fuzzsupport::NewFolder("file-processor-fuzz");
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) {
            std::perror("/dev/null");
            std::abort();
        }
        ::close(null);
        return folder;
    }();
    return scratch;
}

std::string Encipher(const std::string& plain) {
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    bytes.resize((bytes.size() + 7) / 8 * 8, 0);
    CBlowfishCipher cipher;
    cipher.Initialize(std::array<uint8_t, 8>{}, CFileProcessor::GetKey());
    if (!bytes.empty())
        cipher.EncryptECB(bytes.size(), bytes.data());
    std::string text = "VRK001";
    static const char kHex[] = "0123456789ABCDEF";
    for (uint8_t byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

size_t CountFields(const std::string& line) {
    size_t fields = 0;
    for (size_t at = 0; at < line.size();) {
        const size_t blank = line.find(' ', at);
        if (blank == at)
            Fail("an empty field in the command line <" + line + ">");
        ++fields;
        if (blank == std::string::npos)
            break;
        at = blank + 1;
        if (at == line.size())
            Fail("a blank at the end of the command line <" + line + ">");
    }
    return fields;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string path = Scratch() + "/transfer.vrk";
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        const std::string text = (data[0] & 1) != 0 ? rest : Encipher(rest);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    CFileProcessor reader;
    const int32_t result = reader.Process(path);
    struct stat info {};
    const bool kept = ::stat(path.c_str(), &info) == 0;
    ::unlink(path.c_str());

    const std::string& failure = reader.GetFailure();
    const std::string& line = reader.GetCommandLine();
    switch (result) {
    case CFileProcessor::kError:
        if (failure.empty())
            Fail("a refused file names no cause");
        return 0;
    case CFileProcessor::kExpired:
    case CFileProcessor::kNotSupported:
        break;
    case CFileProcessor::kNeedsPerson:
        if (!kept)
            Fail("a finder file kept for a person is gone");
        break;
    case CFileProcessor::kAccepted:
        if (kept)
            Fail("an accepted file is still there");
        if (line.rfind("-download ", 0) == 0) {
            if (CountFields(line) != 5)
                Fail("the download's command line <" + line + "> does not hold exactly its four values");
            for (unsigned char c : line)
                if (c < 0x20 || c == 0x7F)
                    Fail("a control character in the command line <" + line + ">");
        } else if (line != "-finder" && line != "-findersend" && line.rfind("-transfer ", 0) != 0) {
            Fail("an accepted file gave the command line <" + line + ">");
        }
        break;
    default:
        Fail("the reader gave the result " + std::to_string(result));
    }
    if (!failure.empty())
        Fail("a file that was not refused names the failure <" + failure + ">");
    return 0;
}
