// libFuzzer target for the transfer-file reader: every input becomes one transfer file. With the
// first byte even the rest is the file's deciphered text, which the harness enciphers with the
// server's key into a file of the current format ("VRK001" and hexadecimal pairs), so that the
// fuzzer reaches the content; with it odd the rest is the file as it stands. Whatever the file
// says, the read ends without a crash and:
// - the result is one of the reader's, and a refused file names its cause (and only it does);
// - an accepted file is gone, and its command line is one the start-up knows, a download's with
//   exactly its four values (server, port and code single words; the user name, last, any text
//   without control characters that does not begin as an option, blanks allowed: "Jane Doe"); a
//   finder file kept for a person is still there.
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

bool HasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// A download's values and its command line: four values, server, port and code each one word,
// the user name any text without control characters that does not begin with '-', the line
// "-download" and the values.
void ExpectDownload(const std::string& line, const std::vector<std::string>& values) {
    if (values.size() != 4)
        Fail("the download of <" + line + "> does not hold exactly its four values");
    for (size_t at = 0; at < values.size(); ++at) {
        const std::string& value = values[at];
        if (value.empty() || HasControl(value))
            Fail("an empty value or a control character in the download <" + line + ">");
        if (at < 3 && value.find(' ') != std::string::npos)
            Fail("a blank inside the download's server, port or code <" + value + ">");
    }
    if (values[3].front() == '-')
        Fail("a user name that reads as an option <" + values[3] + ">");
    if (line != "-download " + values[0] + " " + values[1] + " " + values[2] + " " + values[3])
        Fail("the download's command line <" + line + "> is not its values");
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
            ExpectDownload(line, reader.GetDownloadArguments());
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
