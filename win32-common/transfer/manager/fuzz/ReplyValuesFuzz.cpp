// libFuzzer target for the values of the server's set-up and download replies as the manager
// takes them over: every input is one reply, read as both. Whatever it says, nothing may crash and:
// - a buffer size lies between 1 and the largest, a count of jobs between 0 (none) and 10, a block
//   size is 0 (none named) or at least the smallest, a blocking timeout lies between 1 and the
//   longest, a PACS port between 0 (none) and 65535;
// - the reader of whole numbers agrees with the C library's on every text made of blanks, a sign
//   and digits, and refuses every other text;
// - a folder the download takes from the reply (output folder, DICOMDIR folder) passes the safety
//   check only without a ".." part and without control characters, "\" counted as "/".
#include "transfer/download/DownloadPaths.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/manager/TransferReplyValues.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace values = TransferReplyValues;

[[noreturn]] void Fail(const std::string& what) {
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

void CheckSizes(const char* reply, int fileBufferSize, int inetBufferSize, int concurrents,
                int blockingTimeout) {
    if (fileBufferSize < 1 || fileBufferSize > values::kLargestBufferSize)
        Fail(std::string(reply) + ": file buffer size " + std::to_string(fileBufferSize));
    if (inetBufferSize < 1 || inetBufferSize > values::kLargestBufferSize)
        Fail(std::string(reply) + ": inet buffer size " + std::to_string(inetBufferSize));
    if (concurrents < 0 || concurrents > values::kMostConcurrents)
        Fail(std::string(reply) + ": concurrents " + std::to_string(concurrents));
    if (blockingTimeout < 1 || blockingTimeout > CZantroConnect::kLongestBlockingTimeout)
        Fail(std::string(reply) + ": blocking timeout " + std::to_string(blockingTimeout));
}

// The reference: blanks, an optional sign, one digit or more, blanks; strtoll's value, saturated.
void CheckWholeNumber(const std::string& text) {
    const std::optional<int64_t> number = values::WholeNumber(text);
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    bool shaped = first != std::string::npos;
    if (shaped) {
        const size_t last = text.find_last_not_of(blanks);
        size_t digits = first + (text[first] == '+' || text[first] == '-' ? 1 : 0);
        shaped = digits <= last;
        for (size_t i = digits; shaped && i <= last; ++i)
            shaped = text[i] >= '0' && text[i] <= '9';
    }
    if (!shaped) {
        if (number)
            Fail("a number read from a text that is not one: " + std::to_string(*number));
        return;
    }
    errno = 0;
    const long long expected = std::strtoll(text.c_str() + first, nullptr, 10);
    if (!number || *number != expected)
        Fail("the whole number differs from strtoll's " + std::to_string(expected));
}

// Safe must mean: no ".." part, no control character, not empty.
void CheckFolder(const char* what, const std::string& folder) {
    if (!DownloadPaths::IsSafeServerFolder(folder))
        return;
    if (folder.empty())
        Fail(std::string(what) + ": an empty folder passes");
    const std::string path = "/" + DownloadPaths::ToLocalSeparators(folder) + "/";
    if (path.find("/../") != std::string::npos)
        Fail(std::string(what) + ": a folder with a \"..\" part passes: " + folder);
    for (const unsigned char c : folder)
        if (c < 0x20 || c == 0x7f)
            Fail(std::string(what) + ": a folder with a control character passes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const values::SetupReply setup = values::SetupReply::Read(reply);
    CheckSizes("set-up reply", setup.fileBufferSize, setup.inetBufferSize, setup.concurrents,
               setup.blockingTimeout);
    if (setup.blockSize != 0 && setup.blockSize < values::kSmallestBlockSize)
        Fail("set-up reply: block size " + std::to_string(setup.blockSize));
    const values::DownloadReply download = values::DownloadReply::Read(reply);
    CheckSizes("download reply", download.fileBufferSize, download.inetBufferSize, download.concurrents,
               download.blockingTimeout);
    if (download.dicomdir && reply.find("<dicomdir>true</dicomdir>") == std::string::npos)
        Fail("download reply: a DICOMDIR asked for without \"true\"");
    if (download.remotePort < 0 || download.remotePort > 65535)
        Fail("download reply: PACS port " + std::to_string(download.remotePort));
    CheckFolder("output folder", download.folder);
    CheckFolder("DICOMDIR folder", download.dicomdirLocation);
    // The whole input as one value, as a number tag holds it.
    if (size <= 64)
        CheckWholeNumber(reply);
    return 0;
}
