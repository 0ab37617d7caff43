// The values of the server's set-up reply and of its download reply (the block list reply), read
// out of their XML and turned into the numbers, texts and flags the transfer manager takes over.
// A number the manager cannot use never gets through: a buffer size that is not a whole number
// above 0 is the default, one above the largest is the largest; a count of jobs outside 1 to 10 is
// "none" (the counts in force stay). The folders are taken as the server names them: the download
// checks them once their markers are resolved (DownloadPaths).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace TransferReplyValues {

inline constexpr int kDefaultFileBufferSize = 1024;
inline constexpr int kDefaultInetBufferSize = 65535;
// A larger buffer would only cost memory: each split of a file and each socket holds one.
inline constexpr int kLargestBufferSize = 64 << 20;
inline constexpr int64_t kSmallestBlockSize = 10000000;
// The largest block the server can name: its size is a 32-bit signed number on the server's side
// and in the block tracker, and a larger one would overflow the sizes computed from it.
inline constexpr int64_t kLargestBlockSize = 2147483647;
inline constexpr int kMostConcurrents = 10;

// The whole decimal number of a text (blanks around it allowed), or nothing for a text that is
// not one; a number too large for 64 bits is the largest.
std::optional<int64_t> WholeNumber(const std::string& text);
// A buffer size: a whole number above 0, at most kLargestBufferSize; `fallback` otherwise.
int BufferSize(const std::string& text, int fallback);
// A count of concurrent jobs: 1 to kMostConcurrents, or 0 for any other text.
int Concurrents(const std::string& text);
// A TCP port: 1 to 65535, or 0 (no port: nothing connects) for any other text.
int Port(const std::string& text);

// What both replies carry: the transfer, its blocks and where they go, and the numbers that tune it.
struct CommonReply {
    std::string blocks;
    std::string environment;
    std::string transferId;
    std::string accessUrl;
    // The text as sent (the manager logs one out of range) and the seconds taken.
    std::string blockingTimeoutText;
    int blockingTimeout = 0;
    int concurrents = 0;
    int fileBufferSize = kDefaultFileBufferSize;
    int inetBufferSize = kDefaultInetBufferSize;
    std::string compression;

protected:
    void ReadCommon(const std::string& reply);
};

// The set-up reply (SetupTransfer, CheckTransfer).
struct SetupReply : CommonReply {
    // 0 when the reply names none (the size in force stays), else from kSmallestBlockSize to
    // kLargestBlockSize (a size beyond either end is taken as that end).
    int64_t blockSize = 0;

    static SetupReply Read(const std::string& reply);
};

// The download reply: the block list and what the download does with the blocks.
struct DownloadReply : CommonReply {
    // "localstorage", else the first "stinfo" attribute: the output folder with its markers
    // ("ASKUSER", "%TEMP%", "CDROM", "--Holding--"); it may be absolute.
    std::string folder;
    std::string dicomdirLocation;
    // The PACS the download stores to.
    std::string remoteHost;
    int remotePort = 0;
    std::string callingAE;
    std::string calledAE;
    std::string pacsProfile;
    std::string description;
    std::string transcodeText;
    bool dicomdir = false;
    bool transcode = false;

    static DownloadReply Read(const std::string& reply);
};

} // namespace TransferReplyValues
