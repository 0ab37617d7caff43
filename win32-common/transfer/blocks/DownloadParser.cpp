#include "transfer/blocks/DownloadParser.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/XmlText.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"

#include <dcmtk/dcmdata/dcfilefo.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kParseWhere = "DownloadParser::Parse";
constexpr const char* kStudyWhere = "DownloadParser::Parse::Study";
constexpr int64_t kHeadLength = 48;
constexpr int kMaxZeroReads = 50;

// An open file descriptor, closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Closes; false when the close reported an error (a write that did not reach the disk).
    bool Close() {
        if (m_fd < 0) {
            return true;
        }
        const bool ok = ::close(m_fd) == 0;
        m_fd = -1;
        return ok;
    }

private:
    int m_fd;
};

uint32_t LastErrorFromErrno() {
    return platform::SetLastErrorFromErrno(errno);
}

std::string ErrorText(uint32_t code, int err) {
    return StringFormat("<%u><0x%08x> - %s", code, code, std::strerror(err));
}

// Reads up to `length` bytes, retrying partial reads; the count got, or -1 on an error.
int64_t ReadUpTo(int fd, void* buffer, int64_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    int64_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, bytes + got, static_cast<size_t>(length - got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

// Writes all bytes; false on an error (errno set).
bool WriteAll(int fd, const unsigned char* data, int64_t length, int64_t& unwritten) {
    unwritten = length;
    while (unwritten > 0) {
        const ssize_t n = ::write(fd, data + (length - unwritten), static_cast<size_t>(unwritten));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        unwritten -= n;
    }
    return true;
}

// A decimal field: every character a digit. Empty fields are not numbers.
bool ParseDecimal(std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

int ClampToInt(int64_t value) {
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::string WithTrailingSlash(std::string folder) {
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// The folder part of a path, ending in "/".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

void DownloadParser::SplitFiles::AddPart(const std::string& path, int64_t offset, int64_t size) {
    auto& parts = m_files[path].parts;
    parts.emplace_back(offset, offset + size);
    std::sort(parts.begin(), parts.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& part : parts) {
        if (!merged.empty() && part.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, part.second);
        } else {
            merged.push_back(part);
        }
    }
    parts = std::move(merged);
}

bool DownloadParser::SplitFiles::JoinsUpFromStart(const std::string& path) const {
    const auto found = m_files.find(path);
    return found != m_files.end() && found->second.parts.size() == 1 &&
           found->second.parts.front().first == 0;
}

bool DownloadParser::SplitFiles::WasRewritten(const std::string& path) const {
    const auto found = m_files.find(path);
    return found != m_files.end() && found->second.rewritten;
}

DownloadParser::DownloadParser() = default;

DownloadParser::~DownloadParser() {
    CloseFile();
}

void DownloadParser::Log(int level, const std::string& text) {
    if (Logger != nullptr) {
        Logger->LogMessage(level, text);
    }
}

void DownloadParser::CloseFile() {
    if (InputFile >= 0) {
        ::close(InputFile);
        InputFile = -1;
    }
}

bool DownloadParser::CreateFolderFor(const std::string& folder, const char* where) {
    if (!CreatedDirectories.empty() && CreatedDirectories.back() == folder) {
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error && !std::filesystem::is_directory(folder)) {
        const uint32_t code = platform::SetLastErrorFromErrno(error.value());
        Log(kLogError, StringFormat("%s - While creating directory <%s> - error %s", where, folder.c_str(),
                                    ErrorText(code, error.value()).c_str()));
        return false;
    }
    CreatedDirectories.push_back(folder);
    return true;
}

std::string DownloadParser::GeneratedOutputName(int number) const {
    return AltOutput == 1 ? StringFormat("%sIM%06d", OutputDirectory.c_str(), number)
                          : StringFormat("%s%d.dcm", OutputDirectory.c_str(), number);
}

bool DownloadParser::Parse(const std::string& input, const std::string& outputFolder) {
    const char* where = kParseWhere;
    StopWatch runWatch;
    runWatch.Start();
    CreatedDirectories.clear();
    const std::string folder = WithTrailingSlash(outputFolder);
    if (OutputDirectory.empty()) {
        OutputDirectory = folder;
    }
    if (Verbose) {
        Log(kLogInfo, StringFormat("%s - Opening Input File: <%s>", where, input.c_str()));
    }

    Descriptor in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        const int err = errno;
        const uint32_t code = LastErrorFromErrno();
        Log(kLogError, StringFormat("%s - Error reading input file <%s>, Error: %s", where, input.c_str(),
                                    ErrorText(code, err).c_str()));
        ParseError = StringFormat("Win32 Error Code <%u> while opening input file <%s>", code, input.c_str());
        return false;
    }
    struct stat info {};
    int64_t size = 0;
    if (fstat(in.Get(), &info) == 0) {
        size = info.st_size;
    }
    if (Verbose) {
        Log(kLogInfo, StringFormat("%s - File <%s> Size: <%lld> bytes", where, input.c_str(),
                                   static_cast<long long>(size)));
    }

    int item = 0;
    int64_t byteCount = 0;
    bool endSeen = false;
    auto fail = [&](int level, const std::string& text) {
        ParseError = text;
        Log(level, text);
        return false;
    };

    while (byteCount < size && !endSeen) {
        StopWatch itemWatch;
        itemWatch.Start();
        if (Trace) {
            Log(kLogInfo,
                StringFormat("%s - Top of loop - File <%s> Size: <%lld> bytes read <%lld> bytes total", where,
                             input.c_str(), static_cast<long long>(size), static_cast<long long>(byteCount)));
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - Reading Header Data", where, item));
        }

        char head[kHeadLength];
        const int64_t gotHead = ReadUpTo(in.Get(), head, kHeadLength);
        if (gotHead != kHeadLength) {
            const uint32_t code = gotHead < 0 ? LastErrorFromErrno() : platform::kErrorHandleEof;
            return fail(kLogError,
                        StringFormat("%s - Item # <%04d> - Parse Error - HEADLENGTH %lld/%lld/%lld [W32E:%u]",
                                     where, item, static_cast<long long>(std::max<int64_t>(gotHead, 0)),
                                     static_cast<long long>(byteCount), static_cast<long long>(size), code));
        }
        byteCount += kHeadLength;
        const std::string headText(head, kHeadLength);
        if (Trace) {
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - Header: %s", where, item, headText.c_str()));
        }
        if (head[0] != '0') {
            ParseError = StringFormat("Item # <%04d> - Parse Error - HEADMISMATCH %d/%lld/%lld [W32E:%u]",
                                      item, static_cast<int>(kHeadLength), static_cast<long long>(byteCount),
                                      static_cast<long long>(size), platform::GetLastError());
            Log(kLogError,
                StringFormat(
                    "%s - Item # <%04d> - Header does not start with expected value [Header: %s] @ <%lld> "
                    "bytes",
                    where, item, headText.c_str(), static_cast<long long>(byteCount)));
            return false;
        }
        const std::string sizeText = headText.substr(0, 16);
        const std::string md5Text = headText.substr(16, 32);
        if (Trace) {
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - MD5: %s", where, item, md5Text.c_str()));
        }
        if (md5Text == kEndMarker) {
            endSeen = true;
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - Parsing Complete", where, item));
            break;
        }
        if (Trace) {
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - Size: %s", where, item, sizeText.c_str()));
        }
        int64_t itemSize = 0;
        if (!ParseDecimal(sizeText, itemSize)) {
            return fail(kLogError,
                        StringFormat("Item # <%04d> - Parse Error - HEADSIZE <%s> is not a decimal size",
                                     item, sizeText.c_str()));
        }
        if (itemSize == 0) {
            Log(kLogError, StringFormat("%s - Item # <%04d> - sizeOfData => <%lld> --> ERROR?", where, item,
                                        static_cast<long long>(itemSize)));
        }

        // Metadata: flag byte, then 4 decimal digits of length and the XML text.
        std::string metadata;
        bool hasMetadata = false;
        {
            unsigned char flag = 0;
            const int64_t got = ReadUpTo(in.Get(), &flag, 1);
            if (got != 1) {
                const int err = got < 0 ? errno : 0;
                return fail(
                    kLogError,
                    StringFormat(
                        "%s - Item # <%04d> - meta data flag: rqst <%d> actual <%lld> total read <%lld> "
                        "total size <%lld> error %s",
                        where, item, 1, static_cast<long long>(std::max<int64_t>(got, 0)),
                        static_cast<long long>(byteCount), static_cast<long long>(size),
                        err != 0 ? std::strerror(err) : "end of file"));
            }
            byteCount += 1;
            if (flag == 1) {
                char lengthText[4];
                const int64_t gotLength = ReadUpTo(in.Get(), lengthText, 4);
                if (gotLength != 4) {
                    const int err = gotLength < 0 ? errno : 0;
                    return fail(kLogError,
                                StringFormat("%s - Item # <%04d> - meta data size: rqst <%d> actual <%lld> "
                                             "total read <%lld> total size <%lld> error %s",
                                             where, item, 4,
                                             static_cast<long long>(std::max<int64_t>(gotLength, 0)),
                                             static_cast<long long>(byteCount), static_cast<long long>(size),
                                             err != 0 ? std::strerror(err) : "end of file"));
                }
                byteCount += 4;
                int64_t metaLength = 0;
                if (!ParseDecimal(std::string_view(lengthText, 4), metaLength)) {
                    return fail(kLogError,
                                StringFormat(
                                    "Item # <%04d> - Parse Error - meta data size <%s> is not a decimal size",
                                    item, std::string(lengthText, 4).c_str()));
                }
                metadata.resize(static_cast<size_t>(metaLength));
                const int64_t gotMeta = ReadUpTo(in.Get(), metadata.data(), metaLength);
                if (gotMeta != metaLength) {
                    const int err = gotMeta < 0 ? errno : 0;
                    return fail(
                        kLogError,
                        StringFormat("%s - Item # <%04d> - meta data : rqst <%lld> actual <%lld> total read "
                                     "<%lld> total size <%lld> error %s",
                                     where, item, static_cast<long long>(metaLength),
                                     static_cast<long long>(std::max<int64_t>(gotMeta, 0)),
                                     static_cast<long long>(byteCount), static_cast<long long>(size),
                                     err != 0 ? std::strerror(err) : "end of file"));
                }
                byteCount += metaLength;
                hasMetadata = true;
            }
        }

        // Output name: generated, or the metadata's fileName kept inside the output folder.
        std::string outputName = GeneratedOutputName(AltOutput == 1 ? item + 1 : item);
        if (Verbose) {
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - AltOutput <%d> OutputFileName <%s>", where, item,
                                       AltOutput, outputName.c_str()));
        }
        std::string offsetText;
        bool named = false;
        if (hasMetadata) {
            const std::string fileName = GetXmlValue(metadata, "fileName");
            if (!fileName.empty()) {
                named = true;
                const auto relative = platform::SafeRelativePath(fileName);
                if (!relative) {
                    return fail(
                        kLogError,
                        StringFormat("%s - Item # <%04d> - Parse Error - file name <%s> leaves the output "
                                     "folder; refused",
                                     where, item, fileName.c_str()));
                }
                outputName = OutputDirectory + *relative;
                if (Verbose) {
                    Log(kLogInfo, StringFormat("%s - Item # <%04d> - Metadata: <%s> -> Filename: <%s>", where,
                                               item, metadata.c_str(), outputName.c_str()));
                }
            }
            offsetText = GetXmlValue(metadata, "offset");
        }
        int64_t offset = 0;
        if (!offsetText.empty()) {
            if (!ParseDecimal(offsetText, offset) || offset > kLargestOutputFile ||
                itemSize > kLargestOutputFile - offset) {
                return fail(kLogError,
                            StringFormat("%s - Item # <%04d> - Parse Error - offset <%s> for <%lld> bytes "
                                         "is beyond any file a block can hold; refused",
                                         where, item, offsetText.c_str(), static_cast<long long>(itemSize)));
            }
        }

        // Parts of a split file written by other parsers of this download are kept; see SplitFiles.
        const bool splitPart = !offsetText.empty() && SplitFileParts != nullptr;
        if (SplitFileParts != nullptr && !splitPart) {
            auto namesLock = SplitFileParts->Lock();
            if (!named) {
                // Every block numbers its unnamed items from the start: a number another block of
                // this download already used moves on to the next free one.
                int number = AltOutput == 1 ? item + 1 : item;
                const std::string generated = outputName;
                while (SplitFileParts->WasWritten(outputName)) {
                    ++number;
                    outputName = GeneratedOutputName(number);
                }
                if (outputName != generated) {
                    Log(kLogInfo,
                        StringFormat("%s - Item # <%04d> - <%s> was written earlier in this download; the "
                                     "item goes to <%s>",
                                     where, item, generated.c_str(), outputName.c_str()));
                }
            } else if (SplitFileParts->WasWritten(outputName)) {
                Log(kLogWarn, StringFormat("%s - Item # <%04d> - the server names <%s> a second time in this "
                                           "download; the later item replaces the earlier file",
                                           where, item, outputName.c_str()));
            }
            SplitFileParts->AddWrittenName(outputName);
        }

        const std::string outputFolderPart = FolderOf(outputName);
        if (!outputFolderPart.empty()) {
            CreateFolderFor(outputFolderPart, where);
        }

        std::unique_lock<std::mutex> splitLock;
        bool emptyFirst = offset == 0;
        if (splitPart) {
            splitLock = SplitFileParts->Lock();
            if (SplitFileParts->WasRewritten(outputName)) {
                return fail(
                    kLogError,
                    StringFormat("%s - Item # <%04d> - Parse Error - a part of %s at offset <%lld> came "
                                 "after the file was completed and changed",
                                 where, item, outputName.c_str(), static_cast<long long>(offset)));
            }
            // The first part this download writes empties what an older file left; later parts keep
            // the parts written before them, whatever their order.
            emptyFirst = SplitFileParts->IsNew(outputName);
            SplitFileParts->AddWrittenName(outputName);
        }
        // A file written from its start is emptied first, so no stale tail of an older file survives.
        const int flags =
            O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (emptyFirst && offset == 0 ? O_TRUNC : 0);
        Descriptor out(::open(outputName.c_str(), flags, 0644));
        if (out.Valid() && splitPart && emptyFirst && offset > 0 && ::ftruncate(out.Get(), offset) != 0) {
            const uint32_t code = LastErrorFromErrno();
            return fail(kLogError,
                        StringFormat("Item # <%04d> - Win32 Error Code <%u> while emptying output file %s",
                                     item, code, outputName.c_str()));
        }
        if (!out.Valid()) {
            const uint32_t code = LastErrorFromErrno();
            ParseError = StringFormat("Item # <%04d> - Win32 Error Code <%u> while opening output file %s",
                                      item, code, outputName.c_str());
            Log(kLogError,
                StringFormat("%s - Item # <%04d> - Error writing to output file : %s -> Error Code: <%u>",
                             where, item, outputName.c_str(), code));
            return false;
        }
        if (!offsetText.empty()) {
            struct stat outInfo {};
            bool positioned = fstat(out.Get(), &outInfo) == 0;
            if (positioned && outInfo.st_size < offset) {
                positioned = ::ftruncate(out.Get(), offset) == 0;
            }
            positioned = positioned && ::lseek(out.Get(), offset, SEEK_SET) == offset;
            if (!positioned) {
                const uint32_t code = LastErrorFromErrno();
                return fail(
                    kLogError,
                    StringFormat("Item # <%04d> - Win32 Error Code <%u> while moving to offset <%lld> "
                                 "of output file %s",
                                 item, code, static_cast<long long>(offset), outputName.c_str()));
            }
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - Setting File Pointer : %s -> %s", where, item,
                                       outputName.c_str(), offsetText.c_str()));
        }
        OutputFiles.push_back(outputName);
        if (Trace) {
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - Reading file for <%lld> bytes", where, item,
                                       static_cast<long long>(itemSize)));
        }

        // Copy the data through one buffer; the last read is sized to what is left of the item.
        std::vector<unsigned char> buffer(
            static_cast<size_t>(std::min(kCopyBufferSize, std::max<int64_t>(itemSize, 1))));
        int64_t itemRead = 0;
        int zeroReads = 0;
        while (itemRead < itemSize) {
            const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), itemSize - itemRead);
            const ssize_t got = ::read(in.Get(), buffer.data(), static_cast<size_t>(want));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int err = errno;
                const uint32_t code = LastErrorFromErrno();
                Log(kLogError, StringFormat("%s - Item <%d> ===> 1 error %s", where, item,
                                            ErrorText(code, err).c_str()));
                ParseError =
                    StringFormat("Item # <%04d> - Parse Error - LRE1 Win32 Code: <%u> -- %d/%lld/%lld ", item,
                                 code, 0, static_cast<long long>(itemRead), static_cast<long long>(itemSize));
                return false;
            }
            if (got == 0) {
                if (++zeroReads > kMaxZeroReads) {
                    return fail(kLogError,
                                StringFormat("Item # <%04d> - Parse Error - ZeroRead > 50 -- %d/%lld/%lld ",
                                             item, 0, static_cast<long long>(itemRead),
                                             static_cast<long long>(itemSize)));
                }
                continue;
            }
            int64_t unwritten = 0;
            if (!WriteAll(out.Get(), buffer.data(), got, unwritten)) {
                const uint32_t code = LastErrorFromErrno();
                return fail(
                    kLogError,
                    StringFormat("Item # <%04d> - Parse Error - LRE2 Win32 Code: <%u> -- %lld/%lld/%lld ",
                                 item, code, static_cast<long long>(unwritten),
                                 static_cast<long long>(itemRead), static_cast<long long>(itemSize)));
            }
            itemRead += got;
            const int64_t left = itemSize - itemRead;
            if (left > 0 && left < kCopyBufferSize && static_cast<int64_t>(buffer.size()) != left) {
                if (Verbose) {
                    Log(kLogDebug,
                        StringFormat("%s - Item # <%04d> - Resizing Buffer to <%lld> bytes for final write",
                                     where, item, static_cast<long long>(left)));
                }
                buffer.resize(static_cast<size_t>(left));
            }
        }
        byteCount += itemSize;
        if (!out.Close()) {
            const uint32_t code = LastErrorFromErrno();
            return fail(kLogError,
                        StringFormat("Item # <%04d> - Parse Error - LRE2 Win32 Code: <%u> -- %d/%lld/%lld ",
                                     item, code, 0, static_cast<long long>(itemRead),
                                     static_cast<long long>(itemSize)));
        }
        if (splitPart) {
            SplitFileParts->AddPart(outputName, offset, itemSize);
        }
        if (ItemTiming) {
            Log(kLogDebug,
                StringFormat("%s - Item # <%04d> - Wrote <%s> -> <%lld> bytes in <%lld> milliseconds", where,
                             item, outputName.c_str(), static_cast<long long>(itemSize),
                             static_cast<long long>(itemWatch.GetElapsedMilliseconds())));
        }
        ++item;
        if (Trace) {
            Log(kLogInfo,
                StringFormat(
                    "%s - Item # <%04d> - Read/Write Complete. File Read [%lld] -- Total Read [%lld]", where,
                    item, static_cast<long long>(itemRead), static_cast<long long>(byteCount)));
        }
    }

    if (Logger != nullptr) {
        LogTimer(where, input, ClampToInt(size), runWatch);
    }
    in.Close();
    if (Trace) {
        Log(kLogInfo, StringFormat("%s - Closed File", where));
    }
    return true;
}

bool DownloadParser::ParseStudy(const std::string& input, const std::string& outputFolder) {
    const char* where = kStudyWhere;
    const std::string folder = WithTrailingSlash(outputFolder);
    CloseFile();
    InputFile = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (InputFile < 0) {
        const uint32_t code = LastErrorFromErrno();
        Log(kLogError,
            StringFormat("%s - Error reading input file <%s>, Error Code: <%u>", where, input.c_str(), code));
        ParseError = StringFormat("Win32 Error Code <%u> while opening input file <%s>", code, input.c_str());
        return false;
    }
    struct stat info {};
    int64_t size = 0;
    if (fstat(InputFile, &info) == 0) {
        size = info.st_size;
    }
    auto fail = [&](const std::string& text) {
        ParseError = text;
        Log(kLogError, text);
        CloseFile();
        return false;
    };
    auto readError = [&](int64_t got) {
        return got < 0 ? std::string(std::strerror(errno)) : std::string("end of file");
    };

    int item = 0;
    int64_t byteCount = 0;
    while (byteCount < size) {
        char head[16];
        const int64_t gotHead = ReadUpTo(InputFile, head, 16);
        if (gotHead != 16) {
            return fail(StringFormat(
                "%s - Item # <%04d> - HEADER-SIZE : rqst <%d> actual <%lld> total read <%lld> "
                "total size <%lld> error %s",
                where, item, 16, static_cast<long long>(std::max<int64_t>(gotHead, 0)),
                static_cast<long long>(byteCount), static_cast<long long>(size), readError(gotHead).c_str()));
        }
        byteCount += 16;
        const std::string headText(head, 16);
        Log(kLogInfo, StringFormat("%s - header <%s>", where, headText.c_str()));
        if (headText == kStudyEndMarker) {
            break;
        }
        char nameLengthText[3];
        const int64_t gotNameLength = ReadUpTo(InputFile, nameLengthText, 3);
        if (gotNameLength != 3) {
            return fail(StringFormat(
                "%s - Item # <%04d> - file name size : rqst <%d> actual <%lld> total read <%lld> "
                "total size <%lld> error %s",
                where, item, 3, static_cast<long long>(std::max<int64_t>(gotNameLength, 0)),
                static_cast<long long>(byteCount), static_cast<long long>(size),
                readError(gotNameLength).c_str()));
        }
        byteCount += 3;
        int64_t nameLength = 0;
        int64_t itemSize = 0;
        if (!ParseDecimal(std::string_view(nameLengthText, 3), nameLength) ||
            !ParseDecimal(headText, itemSize)) {
            return fail(StringFormat("%s - Item # <%04d> - Parse Error - header <%s%s> is not decimal", where,
                                     item, headText.c_str(), std::string(nameLengthText, 3).c_str()));
        }
        std::string name(static_cast<size_t>(nameLength), '\0');
        const int64_t gotName = ReadUpTo(InputFile, name.data(), nameLength);
        if (gotName != nameLength) {
            return fail(StringFormat(
                "%s - Item # <%04d> - file name  : rqst <%lld> actual <%lld> total read <%lld> "
                "total size <%lld> error %s",
                where, item, static_cast<long long>(nameLength),
                static_cast<long long>(std::max<int64_t>(gotName, 0)), static_cast<long long>(byteCount),
                static_cast<long long>(size), readError(gotName).c_str()));
        }
        byteCount += nameLength;
        StopWatch itemWatch;
        itemWatch.Start();
        if (itemSize > size) {
            Log(kLogInfo,
                StringFormat("%s - Source file <%s> is <%lld> bytes - trying to read <%lld> bytes", where,
                             input.c_str(), static_cast<long long>(size), static_cast<long long>(itemSize)));
        }

        const auto relative = platform::SafeRelativePath(name);
        if (!relative) {
            return fail(
                StringFormat("%s - Item # <%04d> - Parse Error - file name <%s> leaves the output folder; "
                             "refused",
                             where, item, name.c_str()));
        }
        std::string target = folder + *relative;
        std::string targetFolder = FolderOf(target);
        if (AltOutput == 1) {
            target = StringFormat("%sIM%6d", folder.c_str(), item);
            Log(kLogInfo, StringFormat("%s - Alternative File Output : %s", where, target.c_str()));
        }
        if (!CreateFolderFor(targetFolder, where)) {
            return fail(StringFormat("%s - Item # <%04d> - could not create folder <%s>", where, item,
                                     targetFolder.c_str()));
        }

        // Any older file of that name is replaced, never followed through a link.
        ::unlink(target.c_str());
        Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!out.Valid()) {
            const int err = errno;
            const uint32_t code = LastErrorFromErrno();
            return fail(StringFormat("%s - While writing to output file <%s> error %s", where, target.c_str(),
                                     ErrorText(code, err).c_str()));
        }
        OutputFiles.push_back(target);

        std::vector<unsigned char> buffer(
            static_cast<size_t>(std::min(kCopyBufferSize, std::max<int64_t>(itemSize, 1))));
        int64_t itemRead = 0;
        while (itemRead < itemSize) {
            const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), itemSize - itemRead);
            const int64_t got = ReadUpTo(InputFile, buffer.data(), want);
            if (got < 0) {
                const int err = errno;
                const uint32_t code = LastErrorFromErrno();
                return fail(
                    StringFormat("%s -  ===> 1 Last Read Error : %s", where, ErrorText(code, err).c_str()));
            }
            if (got == 0) {
                return fail(StringFormat("%s -  ===> No data read from source - Parse error!", where));
            }
            int64_t unwritten = 0;
            if (!WriteAll(out.Get(), buffer.data(), got, unwritten)) {
                const int err = errno;
                const uint32_t code = LastErrorFromErrno();
                return fail(
                    StringFormat("%s -  ===> 2 Last Write Error %s", where, ErrorText(code, err).c_str()));
            }
            itemRead += got;
        }
        byteCount += itemSize;
        if (!out.Close()) {
            const int err = errno;
            const uint32_t code = LastErrorFromErrno();
            return fail(
                StringFormat("%s -  ===> 2 Last Write Error %s", where, ErrorText(code, err).c_str()));
        }
        const std::string shownName = AltOutput == 1 ? target : name;
        if (Logger != nullptr) {
            LogTimer(where, shownName, ClampToInt(itemSize), itemWatch);
        }
        Log(kLogInfo, StringFormat("%s - Wrote <%s> -> <%lld> bytes in <%lld> milliseconds", where,
                                   shownName.c_str(), static_cast<long long>(itemSize),
                                   static_cast<long long>(itemWatch.GetElapsedMilliseconds())));
        ++item;
    }
    CloseFile();
    return true;
}
