#include "transfer/blocks/DownloadParser.h"

#include "transfer/blocks/BlockCommit.h"
#include "transfer/blocks/BlockItemCopier.h"
#include "transfer/blocks/DamagedBlockFiles.h"
#include "transfer/blocks/FileMD5.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/XmlText.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/LocalFault.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char* kParseWhere = "DownloadParser::Parse";
constexpr const char* kStudyWhere = "DownloadParser::Parse::Study";
constexpr int64_t kHeadLength = 48;
constexpr int kMaxZeroReads = 50;

uint32_t LastErrorFromErrno() {
    return platform::SetLastErrorFromErrno(errno);
}

std::string ErrorText(uint32_t code, int err) {
    return StringFormat("<%u><0x%08x> - %s", code, code, std::strerror(err));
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

// The error text of a read of an item that came short ("<what>: rqst ..."); `err` is the read's
// errno, 0 at the end of the input.
std::string ShortReadText(const char* where, int item, const char* what, int64_t requested, int64_t got,
                          int64_t byteCount, int64_t size, int err) {
    return StringFormat(
        "%s - Item # <%04d> - %s: rqst <%lld> actual <%lld> total read <%lld> total size <%lld> "
        "error %s",
        where, item, what, static_cast<long long>(requested),
        static_cast<long long>(std::max<int64_t>(got, 0)), static_cast<long long>(byteCount),
        static_cast<long long>(size), err != 0 ? std::strerror(err) : "end of file");
}

// The path as named inside the folder (the path itself when it lies elsewhere).
std::string NameInside(const std::string& folder, const std::string& path) {
    return path.compare(0, folder.size(), folder) == 0 ? path.substr(folder.size()) : path;
}

// True for 32 hexadecimal digits: a digest the data can be compared with.
bool IsDigestText(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool SameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The digest of what was added to the context, which is done with.
std::string HexOf(MD5Context& context) {
    unsigned char digest[16];
    context.MD5Final(digest);
    return MD5DigestToHex(digest);
}

// The MD5 of `size` bytes of the file from `offset` (the file's position is left as it was); nothing
// when they cannot all be read.
std::optional<std::string> DigestOfRange(int fd, int64_t offset, int64_t size) {
    std::vector<unsigned char> buffer(
        static_cast<size_t>(std::clamp<int64_t>(size, 1, DownloadParser::kCopyBufferSize)));
    MD5Context context;
    int64_t done = 0;
    while (done < size) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(buffer.size())));
        const ssize_t got = ::pread(fd, buffer.data(), want, offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        context.MD5Update(buffer.data(), static_cast<size_t>(got));
        done += got;
    }
    return HexOf(context);
}

} // namespace

DownloadParser::DownloadParser() = default;

DownloadParser::DownloadParser(Options options) : m_options(std::move(options)) {}

DownloadParser::~DownloadParser() {
    CloseFile();
}

void DownloadParser::Log(int level, const std::string& text) {
    if (m_options.Logger != nullptr) {
        m_options.Logger->LogMessage(level, text);
    }
}

void DownloadParser::CloseFile() {
    if (m_inputFile >= 0) {
        ::close(m_inputFile);
        m_inputFile = -1;
    }
}

void DownloadParser::NoteFolderOf(const std::string& path) {
    const std::string folder = platform::FolderPartWithSlash(path);
    if (!folder.empty() && std::find(m_createdDirectories.begin(), m_createdDirectories.end(), folder) ==
                               m_createdDirectories.end()) {
        m_createdDirectories.push_back(folder);
    }
}

bool DownloadParser::CreateFolderFor(const std::string& folder, const char* where) {
    // The folders receive study data: their owner's alone. A folder that cannot be made is
    // reported, never thrown.
    if (const int error = platform::MakeFolders(folder, platform::kPrivateFolderMode)) {
        const uint32_t code = platform::SetLastErrorFromErrno(error);
        const std::string why = platform::MakeFoldersFailure(error, folder);
        Log(kLogError, StringFormat("%s - While creating directory <%s> - error %s: %s", where,
                                    folder.c_str(), ErrorText(code, error).c_str(), why.c_str()));
        errno = error;
        return false;
    }
    return true;
}

std::string DownloadParser::GeneratedOutputName(int number) const {
    return m_options.AltOutput == 1 ? StringFormat("%sIM%06d", m_outputDirectory.c_str(), number)
                                    : StringFormat("%s%d.dcm", m_outputDirectory.c_str(), number);
}

// A part of a split file found sound in the block: where its data lie in the block and in its file.
struct DownloadParser::NotedPart {
    std::string path;
    int64_t offset = 0;
    int64_t size = 0;
    int64_t inputAt = 0;
    int item = 0;
    // It contradicts the file's other parts: not written (see DownloadFileRegistry::MarkConflict).
    bool refused = false;
};

// One run of Parse: the input and how far it has been read.
struct DownloadParser::ParseRun {
    int in = -1;
    std::string input;
    int64_t size = 0;
    int64_t byteCount = 0;
    int item = 0;
    // The block's files in order, each whole file with the temporary it waits in until the block
    // was read to its end.
    BlockCommit written;
    // The image of the last item read, for naming an item whose head cannot be read.
    std::string lastImage;
    // The parts of split files the block carries, written once the block was read sound.
    std::vector<NotedPart> parts;
    // The names this block took in the download's record of split files, free again when the block
    // fails.
    std::vector<std::string> takenNames;
    // The block's whole files (their items and names as the block gives them), noted in that
    // record once placed.
    std::vector<DownloadNames::PlacedItem> wholeItems;
    // The files of the items read so far that this fetch would put in place, for naming them when
    // the block turns out damaged; the name of the item being read, and where the next one starts
    // (-1 while its head or metadata are not read).
    std::vector<std::string> filesToPlace;
    std::string currentName;
    bool currentLeftOut = false;
    int64_t itemEnd = -1;
};

// The item of the standard layout being unpacked.
struct DownloadParser::UnpackedItem {
    int64_t size = 0;
    std::string metadata;
    bool hasMetadata = false;
    std::string outputName;
    // The metadata names the file (else its name is made up).
    bool named = false;
    // The name the metadata gives, below the output folder.
    std::string relativeName;
    std::string offsetText;
    int64_t offset = 0;
    // A part of a file whose other parts the parsers of this download share (Options::SplitFileParts).
    bool splitPart = false;
    // While damaged split files are rebuilt from their blocks fetched again, an item of no such
    // file is read and checked as ever, and then left out (nothing of it is written twice).
    bool leftOut = false;
    // The MD5 text of the head.
    std::string digest;
    // A whole file is written into a temporary file in its folder and put under outputName once
    // whole (gone after a failure); a split part goes to its file's temporary (see DownloadFileRegistry), a
    // part without a record of the other parts to outputName itself.
    platform::TemporaryOutputFile temporary;
};

bool DownloadParser::Parse(const std::string& input, const std::string& outputFolder) {
    const char* where = kParseWhere;
    StopWatch runWatch;
    runWatch.Start();
    m_createdDirectories.clear();
    m_damage.clear();
    const std::string folder = WithTrailingSlash(outputFolder);
    if (m_outputDirectory.empty()) {
        m_outputDirectory = folder;
    }
    if (m_options.Verbose) {
        Log(kLogInfo, StringFormat("%s - Opening Input File: <%s>", where, input.c_str()));
    }

    platform::FileDescriptor in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        const int err = errno;
        const uint32_t code = LastErrorFromErrno();
        Log(kLogError, StringFormat("%s - Error reading input file <%s>, Error: %s", where, input.c_str(),
                                    ErrorText(code, err).c_str()));
        m_parseError = "the block file cannot be opened: " + platform::DescribeSystemFault(err, input);
        return false;
    }
    ParseRun run;
    run.written = BlockCommit(m_options.OutputDurability);
    run.in = in.Get();
    run.input = input;
    struct stat info {};
    if (fstat(in.Get(), &info) == 0) {
        run.size = info.st_size;
    }
    if (m_options.Verbose) {
        Log(kLogInfo, StringFormat("%s - File <%s> Size: <%lld> bytes", where, input.c_str(),
                                   static_cast<long long>(run.size)));
    }

    bool unpacked = true;
    while (run.byteCount < run.size) {
        const ItemEnd end = UnpackItem(run);
        if (end == ItemEnd::Failed) {
            unpacked = false;
            break;
        }
        if (end == ItemEnd::EndMarker) {
            break;
        }
    }
    if (!unpacked && IsDamaged()) {
        NameFilesNotPlaced(run);
    }
    if (!unpacked || !PlaceBlockFiles(run)) {
        ReleaseNames(run);
        return false;
    }

    if (m_options.Logger != nullptr) {
        LogTimer(where, input, ClampToInt(run.size), runWatch);
    }
    in.Close();
    return true;
}

void DownloadParser::NameFilesNotPlaced(const ParseRun& run) {
    std::vector<std::string> names = run.filesToPlace;
    if (!run.currentName.empty() && !run.currentLeftOut) {
        names.push_back(run.currentName);
    }
    const bool restRead =
        run.itemEnd >= 0 ? NameItemsAfter(run, names) : run.byteCount + kHeadLength >= run.size;
    std::string all;
    m_damage +=
        DamagedBlockFiles::Describe(names, restRead ? std::string() : StringFormat("item %d", run.item), all);
    Log(kLogError,
        StringFormat("%s - the block was damaged; not put in place: %s", kParseWhere, all.c_str()));
}

bool DownloadParser::NameItemsAfter(const ParseRun& run, std::vector<std::string>& names) const {
    const bool rebuilding =
        m_options.SplitFileParts != nullptr && m_options.SplitFileParts->Assembly().Rebuilding();
    int64_t at = run.itemEnd;
    for (int number = run.item + 1;; ++number) {
        if (at >= run.size) {
            return at == run.size;
        }
        char head[kHeadLength];
        if (::pread(run.in, head, kHeadLength, at) != kHeadLength || head[0] != '0') {
            return false;
        }
        at += kHeadLength;
        if (std::string_view(head + 16, 32) == kEndMarker) {
            return true;
        }
        int64_t size = 0;
        unsigned char flag = 0;
        if (!ParseDecimal(std::string_view(head, 16), size) || ::pread(run.in, &flag, 1, at) != 1) {
            return false;
        }
        at += 1;
        std::string metadata;
        if (flag == 1) {
            char lengthText[4];
            int64_t length = 0;
            if (::pread(run.in, lengthText, 4, at) != 4 ||
                !ParseDecimal(std::string_view(lengthText, 4), length)) {
                return false;
            }
            metadata.resize(static_cast<size_t>(length));
            if (::pread(run.in, metadata.data(), metadata.size(), at + 4) != static_cast<ssize_t>(length)) {
                return false;
            }
            at += 4 + length;
        }
        const std::string fileName = metadata.empty() ? std::string() : GetXmlValue(metadata, "fileName");
        const auto relative = fileName.empty() ? std::nullopt : platform::SafeRelativePath(fileName);
        const bool whole = metadata.empty() || GetXmlValue(metadata, "offset").empty();
        if (!(rebuilding && whole &&
              m_options.SplitFileParts->Names().ItemPlaced(m_options.BlockId, number,
                                                           relative ? *relative : std::string()))) {
            names.push_back(
                relative ? *relative
                : fileName.empty()
                    ? NameInside(m_outputDirectory,
                                 GeneratedOutputName(m_options.AltOutput == 1 ? number + 1 : number))
                    : fileName);
        }
        at += size;
    }
}

bool DownloadParser::Fail(const std::string& text) {
    m_parseError = text;
    Log(kLogError, text);
    return false;
}

bool DownloadParser::FailDamaged(const std::string& damage, const std::string& text) {
    m_damage = damage;
    return Fail(text);
}

std::string DownloadParser::ItemForDamage(const ParseRun& run, const UnpackedItem* item) const {
    if (item != nullptr && !item->outputName.empty()) {
        return StringFormat("item %d (%s)", run.item,
                            NameInside(m_outputDirectory, item->outputName).c_str());
    }
    return run.lastImage.empty()
               ? StringFormat("item %d (the block's first)", run.item)
               : StringFormat("item %d (the one after %s)", run.item, run.lastImage.c_str());
}

bool DownloadParser::FailShortRead(const ParseRun& run, const char* what, int64_t requested, int64_t got,
                                   int err) {
    const std::string text =
        ShortReadText(kParseWhere, run.item, what, requested, got, run.byteCount, run.size, err);
    if (got < 0) {
        return Fail(text); // the local file cannot be read: no fault of the block
    }
    return FailDamaged(
        StringFormat("%s: the block ends inside its %s", ItemForDamage(run, nullptr).c_str(), what), text);
}

// Head, metadata, output file, data: one item from the input into its file.
DownloadParser::ItemEnd DownloadParser::UnpackItem(ParseRun& run) {
    UnpackedItem item;
    run.itemEnd = -1;
    run.currentName.clear();
    run.currentLeftOut = false;
    const ItemEnd head = ReadItemHead(run, item);
    if (head != ItemEnd::Unpacked) {
        return head;
    }
    if (!ReadItemMetadata(run, item)) {
        return ItemEnd::Failed;
    }
    run.itemEnd = run.byteCount + item.size;
    if (!ChooseItemOutput(run, item)) {
        return ItemEnd::Failed;
    }
    if (item.splitPart) {
        // The parts of one file meet in one place, whatever folder each block is unpacked into.
        SplitFileAssembly& assembly = m_options.SplitFileParts->Assembly();
        item.outputName =
            assembly.PathOfParts(item.named ? item.relativeName : item.outputName, item.outputName);
        item.leftOut = !assembly.TakesPartOf(item.outputName);
    }
    if (m_options.SplitFileParts != nullptr && !item.splitPart) {
        KeepItemNameApart(run, item);
    }
    // The item's folder is made only once its file is placed (or, for a part written straight into
    // its file, once the part was checked): a name damaged on the way leaves no folder behind.
    NoteFolderOf(item.outputName);
    run.currentName = NameInside(m_outputDirectory, item.outputName);
    run.currentLeftOut = item.leftOut;

    if (!CheckDigestField(run, item)) {
        return ItemEnd::Failed;
    }
    if (item.splitPart) {
        if (!NoteSplitPart(run, item)) {
            return ItemEnd::Failed;
        }
        if (!item.leftOut) {
            run.filesToPlace.push_back(run.currentName);
        }
        return ItemEnd::Unpacked;
    }
    // A part written straight into its file is checked before; every other item while it is copied.
    const bool checkAhead = !item.offsetText.empty();
    if (checkAhead && !CheckPartAhead(run, item)) {
        return ItemEnd::Failed;
    }
    std::optional<MD5Context> digest;
    if (!checkAhead && IsDigestText(item.digest)) {
        digest.emplace();
    }
    platform::FileDescriptor out(OpenItemOutput(run, item));
    if (!out.Valid()) {
        return ItemEnd::Failed;
    }
    int64_t itemRead = 0;
    if (!CopyItemData(run, item, out.Get(), itemRead, digest ? &*digest : nullptr) ||
        (digest && !CheckItemDigest(run, item, HexOf(*digest))) ||
        !FinishItemOutput(run, item, out, itemRead)) {
        return ItemEnd::Failed;
    }
    if (!item.leftOut) {
        if (!run.written.Add(item.outputName, std::move(item.temporary))) {
            const int err = errno;
            FailWrite(StringFormat("Item # <%04d> - Win32 Error Code <%u> while setting output file %s aside",
                                   run.item, LastErrorFromErrno(), item.outputName.c_str()),
                      err, item.outputName, std::string());
            return ItemEnd::Failed;
        }
        if (m_options.SplitFileParts != nullptr) {
            run.wholeItems.push_back({run.item, item.named ? item.relativeName : std::string()});
        }
        run.filesToPlace.push_back(run.currentName);
    }
    run.lastImage = run.currentName;
    run.byteCount += item.size;
    ++run.item;
    return ItemEnd::Unpacked;
}

// The 48-byte head: the item's size, or the end marker in place of its MD5.
DownloadParser::ItemEnd DownloadParser::ReadItemHead(ParseRun& run, UnpackedItem& item) {
    const char* where = kParseWhere;
    char head[kHeadLength];
    const int64_t gotHead = platform::ReadUpTo(run.in, head, kHeadLength);
    if (gotHead != kHeadLength) {
        const uint32_t code = gotHead < 0 ? LastErrorFromErrno() : platform::kErrorHandleEof;
        const std::string text =
            StringFormat("%s - Item # <%04d> - Parse Error - HEADLENGTH %lld/%lld/%lld [W32E:%u]", where,
                         run.item, static_cast<long long>(std::max<int64_t>(gotHead, 0)),
                         static_cast<long long>(run.byteCount), static_cast<long long>(run.size), code);
        if (gotHead < 0) {
            Fail(text);
        } else {
            FailDamaged(ItemForDamage(run, nullptr) + ": the block ends inside its head", text);
        }
        return ItemEnd::Failed;
    }
    run.byteCount += kHeadLength;
    const std::string headText(head, kHeadLength);
    if (head[0] != '0') {
        m_parseError =
            StringFormat("Item # <%04d> - Parse Error - HEADMISMATCH %d/%lld/%lld [W32E:%u]", run.item,
                         static_cast<int>(kHeadLength), static_cast<long long>(run.byteCount),
                         static_cast<long long>(run.size), platform::GetLastError());
        m_damage = ItemForDamage(run, nullptr) + ": its head cannot be read";
        Log(kLogError,
            StringFormat(
                "%s - Item # <%04d> - Header does not start with expected value [Header: %s] @ <%lld> "
                "bytes",
                where, run.item, headText.c_str(), static_cast<long long>(run.byteCount)));
        return ItemEnd::Failed;
    }
    const std::string sizeText = headText.substr(0, 16);
    const std::string md5Text = headText.substr(16, 32);
    item.digest = md5Text;
    if (md5Text == kEndMarker) {
        Log(kLogInfo, StringFormat("%s - Item # <%04d> - Parsing Complete", where, run.item));
        return ItemEnd::EndMarker;
    }
    if (!ParseDecimal(sizeText, item.size)) {
        FailDamaged(ItemForDamage(run, nullptr) + ": the size in its head cannot be read",
                    StringFormat("Item # <%04d> - Parse Error - HEADSIZE <%s> is not a decimal size",
                                 run.item, sizeText.c_str()));
        return ItemEnd::Failed;
    }
    if (item.size == 0) {
        Log(kLogError, StringFormat("%s - Item # <%04d> - sizeOfData => <%lld> --> ERROR?", where, run.item,
                                    static_cast<long long>(item.size)));
    }
    return ItemEnd::Unpacked;
}

bool DownloadParser::CheckDigestField(const ParseRun& run, const UnpackedItem& item) {
    if (IsDigestText(item.digest)) {
        return true;
    }
    if (item.digest == kNoDigest) {
        Log(kLogWarn, StringFormat("%s - Item # <%04d> - <%s> carries no MD5 <%s>; its data are not checked",
                                   kParseWhere, run.item, item.outputName.c_str(), item.digest.c_str()));
        return true;
    }
    return FailDamaged(
        StringFormat("%s: the MD5 in its head cannot be read", ItemForDamage(run, &item).c_str()),
        StringFormat("Item # <%04d> - the MD5 field <%s> of %s is neither a digest nor the "
                     "server's mark for none: the block was damaged on its way; nothing written",
                     run.item, item.digest.c_str(), item.outputName.c_str()));
}

bool DownloadParser::CheckItemDigest(const ParseRun& run, const UnpackedItem& item,
                                     const std::string& actual) {
    if (SameDigest(actual, item.digest)) {
        return true;
    }
    return FailDamaged(
        StringFormat("%s does not match its MD5 (MD5 %s, data %s)", ItemForDamage(run, &item).c_str(),
                     item.digest.c_str(), actual.c_str()),
        StringFormat(
            "Item # <%04d> - the data of %s do not match the MD5 the block carries for them (MD5 %s, "
            "data %s): the block was damaged on its way; nothing written",
            run.item, item.outputName.c_str(), item.digest.c_str(), actual.c_str()));
}

bool DownloadParser::CheckPartAhead(const ParseRun& run, const UnpackedItem& item) {
    if (!IsDigestText(item.digest)) {
        return true;
    }
    const off_t at = ::lseek(run.in, 0, SEEK_CUR);
    const std::optional<std::string> actual = at < 0 ? std::nullopt : DigestOfRange(run.in, at, item.size);
    if (!actual) {
        return true; // the copy reads the item again and names what is wrong with the input
    }
    return CheckItemDigest(run, item, *actual);
}

bool DownloadParser::PlaceBlockFiles(ParseRun& run) {
    if (!run.parts.empty()) {
        // The block's parts are judged and written with their files held: no other block writes,
        // changes or places them meanwhile.
        std::vector<std::string> paths;
        for (const NotedPart& part : run.parts) {
            paths.push_back(part.path);
        }
        const SplitFileTemporaries::Holds files =
            m_options.SplitFileParts->Temporaries().HoldFiles(std::move(paths));
        CheckBlockParts(run);
        // The block is sound: its names are its own from here on.
        run.takenNames.clear();
        if (!WriteBlockParts(run, files)) {
            return false;
        }
    }
    run.takenNames.clear();
    const size_t first = m_outputFiles.size();
    if (!CommitBlockFiles(run.written)) {
        return false;
    }
    NotePlacedWholeFiles(run, first);
    return true;
}

void DownloadParser::NotePlacedWholeFiles(const ParseRun& run, size_t firstPlaced) {
    if (m_options.SplitFileParts == nullptr || run.wholeItems.empty()) {
        return;
    }
    m_options.SplitFileParts->Names().NotePlacedItems(m_options.BlockId, run.wholeItems);
    if (!m_options.SplitFileParts->Assembly().Rebuilding()) {
        return;
    }
    // A whole file placed while damaged split files are rebuilt may bear the name its damaged fetch
    // gave a part.
    for (size_t at = firstPlaced; at < m_outputFiles.size(); ++at) {
        if (std::none_of(run.parts.begin(), run.parts.end(),
                         [&](const NotedPart& part) { return part.path == m_outputFiles[at]; })) {
            m_options.SplitFileParts->PlacedWhole(m_outputFiles[at]);
        }
    }
}

bool DownloadParser::CommitBlockFiles(BlockCommit& files) {
    if (files.Commit(m_outputFiles)) {
        return true;
    }
    const int err = errno;
    const uint32_t code = LastErrorFromErrno();
    const std::string& path = files.FailedPath();
    switch (files.FailedStep()) {
    case BlockCommit::Step::SyncData:
        return FailWrite(
            StringFormat("Win32 Error Code <%u> while making output file %s durable", code, path.c_str()),
            err, path, std::string());
    case BlockCommit::Step::SyncFolder: {
        const std::string words = platform::DescribeErrnoFault(err, path);
        return Fail(StringFormat("the folder %s cannot be made durable: %s", path.c_str(),
                                 words.empty() ? std::strerror(err) : words.c_str()));
    }
    default:
        return FailWrite(
            StringFormat("Win32 Error Code <%u> while putting output file %s in place", code, path.c_str()),
            err, path, std::string());
    }
}

// The metadata: a flag byte, then (flag 1) 4 decimal digits of length and the XML text.
bool DownloadParser::ReadItemMetadata(ParseRun& run, UnpackedItem& item) {
    unsigned char flag = 0;
    const int64_t got = platform::ReadUpTo(run.in, &flag, 1);
    if (got != 1) {
        return FailShortRead(run, "meta data flag", 1, got, got < 0 ? errno : 0);
    }
    run.byteCount += 1;
    if (flag != 1) {
        return true;
    }
    char lengthText[4];
    const int64_t gotLength = platform::ReadUpTo(run.in, lengthText, 4);
    if (gotLength != 4) {
        return FailShortRead(run, "meta data size", 4, gotLength, gotLength < 0 ? errno : 0);
    }
    run.byteCount += 4;
    int64_t metaLength = 0;
    if (!ParseDecimal(std::string_view(lengthText, 4), metaLength)) {
        return FailDamaged(
            ItemForDamage(run, nullptr) + ": the metadata size in its head cannot be read",
            StringFormat("Item # <%04d> - Parse Error - meta data size <%s> is not a decimal size", run.item,
                         std::string(lengthText, 4).c_str()));
    }
    item.metadata.resize(static_cast<size_t>(metaLength));
    const int64_t gotMeta = platform::ReadUpTo(run.in, item.metadata.data(), static_cast<size_t>(metaLength));
    if (gotMeta != metaLength) {
        return FailShortRead(run, "meta data ", metaLength, gotMeta, gotMeta < 0 ? errno : 0);
    }
    run.byteCount += metaLength;
    item.hasMetadata = true;
    return true;
}

// The output name (made up, or the metadata's fileName kept inside the output folder) and the
// offset of a part.
bool DownloadParser::ChooseItemOutput(const ParseRun& run, UnpackedItem& item) {
    const char* where = kParseWhere;
    item.outputName = GeneratedOutputName(m_options.AltOutput == 1 ? run.item + 1 : run.item);
    if (m_options.Verbose) {
        Log(kLogInfo, StringFormat("%s - Item # <%04d> - AltOutput <%d> OutputFileName <%s>", where, run.item,
                                   m_options.AltOutput, item.outputName.c_str()));
    }
    if (item.hasMetadata) {
        const std::string fileName = GetXmlValue(item.metadata, "fileName");
        if (!fileName.empty()) {
            item.named = true;
            const auto relative = platform::SafeRelativePath(fileName);
            if (!relative) {
                return Fail(
                    StringFormat("%s - Item # <%04d> - Parse Error - file name <%s> leaves the output "
                                 "folder or has a part too long for a name; refused",
                                 where, run.item, fileName.c_str()));
            }
            item.relativeName = *relative;
            item.outputName = m_outputDirectory + *relative;
            if (m_options.Verbose) {
                Log(kLogInfo, StringFormat("%s - Item # <%04d> - Metadata: <%s> -> Filename: <%s>", where,
                                           run.item, item.metadata.c_str(), item.outputName.c_str()));
            }
        }
        item.offsetText = GetXmlValue(item.metadata, "offset");
    }
    if (!item.offsetText.empty()) {
        if (!ParseDecimal(item.offsetText, item.offset) || item.offset > kLargestOutputFile ||
            item.size > kLargestOutputFile - item.offset) {
            return Fail(StringFormat("%s - Item # <%04d> - Parse Error - offset <%s> for <%lld> bytes "
                                     "is beyond any file a block can hold; refused",
                                     where, run.item, item.offsetText.c_str(),
                                     static_cast<long long>(item.size)));
        }
    }
    item.splitPart = !item.offsetText.empty() && m_options.SplitFileParts != nullptr;
    return true;
}

// A whole file of this download: its name kept apart from the files other blocks wrote (see
// DownloadFileRegistry).
void DownloadParser::KeepItemNameApart(ParseRun& run, UnpackedItem& item) {
    const char* where = kParseWhere;
    if (m_options.SplitFileParts->Assembly().Rebuilding()) {
        // An earlier fetch of the block that placed this file leaves this one only checked; a file
        // that fetch brought otherwise (as a part of a file, its name or offset damaged on the way)
        // is placed now.
        if (m_options.SplitFileParts->Names().ItemPlaced(m_options.BlockId, run.item,
                                                         item.named ? item.relativeName : std::string())) {
            item.leftOut = true;
            return;
        }
        Log(kLogWarn, StringFormat("%s - Item # <%04d> - <%s> was not placed by an earlier fetch of the "
                                   "block; it is placed now",
                                   where, run.item, item.outputName.c_str()));
    }
    if (!item.named) {
        // Every block numbers its unnamed items from the start: a number another block of this
        // download already used moves on to the next free one.
        const DownloadNames::Claim claim = m_options.SplitFileParts->Names().ClaimNumbered(
            m_options.AltOutput == 1 ? run.item + 1 : run.item,
            [this](int n) { return GeneratedOutputName(n); });
        if (claim.name != item.outputName) {
            Log(kLogInfo, StringFormat("%s - Item # <%04d> - <%s> was written earlier in this download; the "
                                       "item goes to <%s>",
                                       where, run.item, item.outputName.c_str(), claim.name.c_str()));
            item.outputName = claim.name;
        }
        run.takenNames.push_back(item.outputName);
        return;
    }
    if (m_options.SplitFileParts->Names().ClaimNamed(item.outputName).repeated) {
        Log(kLogWarn, StringFormat("%s - Item # <%04d> - the server names <%s> a second time in this "
                                   "download; the later item replaces the earlier file",
                                   where, run.item, item.outputName.c_str()));
        return;
    }
    run.takenNames.push_back(item.outputName);
}

void DownloadParser::ReleaseNames(ParseRun& run) {
    if (m_options.SplitFileParts == nullptr || run.takenNames.empty()) {
        return;
    }
    m_options.SplitFileParts->Names().Release(run.takenNames);
    run.takenNames.clear();
}

bool DownloadParser::NoteSplitPart(ParseRun& run, const UnpackedItem& item) {
    const off_t at = ::lseek(run.in, 0, SEEK_CUR);
    if (at < 0) {
        const int err = errno;
        return Fail(
            ShortReadText(kParseWhere, run.item, "file data", item.size, -1, run.byteCount, run.size, err));
    }
    if (item.size > run.size - at) {
        return FailDamaged(
            StringFormat("%s: the block ends inside its data", ItemForDamage(run, &item).c_str()),
            StringFormat("Item # <%04d> - Parse Error - the part of %s claims <%lld> bytes, the block holds "
                         "<%lld> more; nothing written",
                         run.item, item.outputName.c_str(), static_cast<long long>(item.size),
                         static_cast<long long>(run.size - at)));
    }
    if (IsDigestText(item.digest)) {
        const std::optional<std::string> actual = DigestOfRange(run.in, at, item.size);
        if (!actual) {
            const int err = errno;
            return Fail(ShortReadText(kParseWhere, run.item, "file data", item.size, -1, run.byteCount,
                                      run.size, err));
        }
        if (!CheckItemDigest(run, item, *actual)) {
            return false;
        }
    }
    if (::lseek(run.in, item.size, SEEK_CUR) < 0) {
        const int err = errno;
        return Fail(
            ShortReadText(kParseWhere, run.item, "file data", item.size, -1, run.byteCount, run.size, err));
    }
    if (!item.leftOut) {
        run.parts.push_back(NotedPart{item.outputName, item.offset, item.size, at, run.item});
        // The file is listed in the block's order; its bytes come with the block's other files.
        run.written.List(item.outputName);
    }
    run.lastImage = NameInside(m_outputDirectory, item.outputName);
    run.byteCount += item.size;
    ++run.item;
    return true;
}

void DownloadParser::CheckBlockParts(ParseRun& run) {
    for (size_t i = 0; i < run.parts.size(); ++i) {
        NotedPart& part = run.parts[i];
        // Each byte of a file comes in one part: parts that meet were placed wrong on the way (an
        // offset or a name damaged, which no MD5 covers), this one or the one it meets, and nothing
        // tells which. The file is rebuilt from every block that brought a part of it.
        SplitFileAssembly& assembly = m_options.SplitFileParts->Assembly();
        const bool rewritten = assembly.WasRewritten(part.path);
        bool meets = rewritten || assembly.Overlaps(part.path, part.offset, part.size);
        for (size_t j = 0; j < i && !meets; ++j) {
            const NotedPart& other = run.parts[j];
            meets = other.path == part.path && other.offset < part.offset + part.size &&
                    part.offset < other.offset + other.size;
        }
        if (!meets) {
            continue;
        }
        const std::string bytes = StringFormat("bytes [%lld, %lld)", static_cast<long long>(part.offset),
                                               static_cast<long long>(part.offset + part.size));
        const std::string why = rewritten ? "came after the file was completed and changed"
                                          : "meet bytes another part of it brought";
        Log(kLogWarn,
            StringFormat("%s - Item # <%04d> - the part of %s at offset <%lld> for <%lld> bytes %s; "
                         "the file is made anew from its blocks fetched again",
                         kParseWhere, part.item, part.path.c_str(), static_cast<long long>(part.offset),
                         static_cast<long long>(part.size), why.c_str()));
        assembly.MarkConflict(
            part.path, m_options.BlockId,
            StringFormat("%s has parts that contradict each other: %s of it in block %s %s; it is not put "
                         "in place",
                         part.path.c_str(), bytes.c_str(),
                         m_options.BlockId.empty() ? "(unknown)" : m_options.BlockId.c_str(), why.c_str()));
        part.refused = true;
    }
}

bool DownloadParser::WriteBlockParts(const ParseRun& run, const SplitFileTemporaries::Holds& files) {
    std::vector<unsigned char> buffer;
    for (const NotedPart& part : run.parts) {
        if (part.refused) {
            m_options.SplitFileParts->Names().Record(part.path);
            continue;
        }
        platform::FileDescriptor out(m_options.SplitFileParts->Temporaries().OpenPart(files.Of(part.path)));
        if (!out.Valid()) {
            const int err = errno;
            const uint32_t code = LastErrorFromErrno();
            return FailWrite(
                StringFormat("Item # <%04d> - Win32 Error Code <%u> while opening output file %s", part.item,
                             code, part.path.c_str()),
                err, part.path, std::string());
        }
        buffer.resize(static_cast<size_t>(std::clamp<int64_t>(part.size, 1, kCopyBufferSize)));
        int64_t done = 0;
        while (done < part.size) {
            const size_t want =
                static_cast<size_t>(std::min<int64_t>(part.size - done, static_cast<int64_t>(buffer.size())));
            const ssize_t got = ::pread(run.in, buffer.data(), want, part.inputAt + done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                const int err = got < 0 ? errno : EIO;
                return Fail(ShortReadText(kParseWhere, part.item, "file data", static_cast<int64_t>(want),
                                          got, part.inputAt + done, run.size, err));
            }
            if ((done == 0 && ::lseek(out.Get(), part.offset, SEEK_SET) != part.offset) ||
                !platform::WriteAll(out.Get(), buffer.data(), static_cast<size_t>(got))) {
                const int err = errno;
                const uint32_t code = LastErrorFromErrno();
                return FailWrite(
                    StringFormat("Item # <%04d> - Parse Error - LRE2 Win32 Code: <%u> -- %lld/%lld/%lld ",
                                 part.item, code, static_cast<long long>(got), static_cast<long long>(done),
                                 static_cast<long long>(part.size)),
                    err, part.path, std::string());
            }
            done += got;
        }
        if (!out.Close()) {
            const int err = errno;
            const uint32_t code = LastErrorFromErrno();
            return FailWrite(
                StringFormat("Item # <%04d> - Parse Error - LRE2 Win32 Code: <%u> -- %d/%lld/%lld ",
                             part.item, code, 0, static_cast<long long>(done),
                             static_cast<long long>(part.size)),
                err, part.path, std::string());
        }
        m_options.SplitFileParts->Assembly().AddPart(part.path, part.offset, part.size, m_options.BlockId);
        m_options.SplitFileParts->Names().Record(part.path);
    }
    return true;
}

// Opens the file the item's data goes to (see UnpackedItem::temporary) at its offset, emptied when
// written from its start. The descriptor, or -1 after a failure.
int DownloadParser::OpenItemOutput(const ParseRun& run, UnpackedItem& item) {
    const char* where = kParseWhere;
    const std::string& outputName = item.outputName;
    platform::FileDescriptor out;
    if (item.offsetText.empty()) {
        // Made new and kept open: no other file can be put in its place before it is whole.
        if (item.temporary.Create(outputName, m_options.OutputDurability,
                                  platform::TargetFolder::MadeOnCommit)) {
            out = platform::FileDescriptor(::fcntl(item.temporary.Fd(), F_DUPFD_CLOEXEC, 0));
        }
    } else {
        // A part without a record of the others goes into the file itself; one written from its
        // start empties it first, so no stale tail of an older file survives.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (item.offset == 0 ? O_TRUNC : 0);
        if (CreateFolderFor(platform::FolderPartWithSlash(outputName), where)) {
            out = platform::FileDescriptor(::open(outputName.c_str(), flags, platform::kPrivateFileMode));
        }
    }
    if (!out.Valid()) {
        const int err = errno;
        const uint32_t code = LastErrorFromErrno();
        Log(kLogError,
            StringFormat("%s - Item # <%04d> - Error writing to output file : %s -> Error Code: <%u>", where,
                         run.item, outputName.c_str(), code));
        FailWrite(StringFormat("Item # <%04d> - Win32 Error Code <%u> while opening output file %s", run.item,
                               code, outputName.c_str()),
                  err, outputName, std::string());
        item.temporary.Discard();
        return -1;
    }
    if (!item.offsetText.empty()) {
        struct stat outInfo {};
        bool positioned = fstat(out.Get(), &outInfo) == 0;
        if (positioned && outInfo.st_size < item.offset) {
            positioned = ::ftruncate(out.Get(), item.offset) == 0;
        }
        positioned = positioned && ::lseek(out.Get(), item.offset, SEEK_SET) == item.offset;
        if (!positioned) {
            const int err = errno;
            const uint32_t code = LastErrorFromErrno();
            FailWrite(StringFormat("Item # <%04d> - Win32 Error Code <%u> while moving to offset <%lld> "
                                   "of output file %s",
                                   run.item, code, static_cast<long long>(item.offset), outputName.c_str()),
                      err, outputName, std::string());
            return -1;
        }
        Log(kLogInfo, StringFormat("%s - Item # <%04d> - Setting File Pointer : %s -> %s", where, run.item,
                                   outputName.c_str(), item.offsetText.c_str()));
    }
    return out.Release();
}

bool DownloadParser::FinishItemOutput(const ParseRun& run, UnpackedItem& item, platform::FileDescriptor& out,
                                      int64_t itemRead) {
    if (!out.Close()) {
        const int err = errno;
        const uint32_t code = LastErrorFromErrno();
        return FailWrite(StringFormat("Item # <%04d> - Parse Error - LRE2 Win32 Code: <%u> -- %d/%lld/%lld ",
                                      run.item, code, 0, static_cast<long long>(itemRead),
                                      static_cast<long long>(item.size)),
                         err, item.outputName, std::string());
    }
    return true;
}

bool DownloadParser::FailWrite(const std::string& technical, int err, const std::string& path,
                               const std::string& working) {
    if (!working.empty()) {
        ::unlink(working.c_str());
    }
    // A part of the name that is a file, not a folder, is named.
    const std::string words = err == ENOTDIR ? platform::MakeFoldersFailure(err, platform::ParentFolder(path))
                                             : platform::DescribeSystemFault(err, path);
    // The technical line stays in the log; the user reads the cause in words, after the item's
    // number when the line has one.
    Log(kLogError, technical);
    const size_t numberEnd = technical.find('>');
    const bool numbered = technical.compare(0, 8, "Item # <") == 0 && numberEnd != std::string::npos;
    return Fail(numbered ? technical.substr(0, numberEnd + 1) + " - " + words : words);
}

// Copies the item's data a chunk at a time; the last chunk is sized to what is left of the item.
bool DownloadParser::CopyItemData(ParseRun& run, const UnpackedItem& item, int out, int64_t& itemRead,
                                  MD5Context* digest) {
    const char* where = kParseWhere;
    const int64_t itemSize = item.size;
    BlockItemCopier copier(kCopyBufferSize, itemSize);
    int zeroReads = 0;
    while (itemRead < itemSize) {
        const int64_t got = copier.CopyChunk(run.in, out, itemSize - itemRead, digest);
        if (got < 0 && copier.FailedSide == BlockItemCopier::Side::Read) {
            const int err = errno;
            const uint32_t code = LastErrorFromErrno();
            Log(kLogError, StringFormat("%s - Item <%d> ===> 1 error %s", where, run.item,
                                        ErrorText(code, err).c_str()));
            m_parseError =
                StringFormat("Item # <%04d> - Parse Error - LRE1 Win32 Code: <%u> -- %d/%lld/%lld ", run.item,
                             code, 0, static_cast<long long>(itemRead), static_cast<long long>(itemSize));
            return false;
        }
        if (got < 0) {
            const int err = errno;
            const uint32_t code = LastErrorFromErrno();
            return FailWrite(
                StringFormat("Item # <%04d> - Parse Error - LRE2 Win32 Code: <%u> -- %lld/%lld/%lld ",
                             run.item, code, static_cast<long long>(copier.Unwritten),
                             static_cast<long long>(itemRead), static_cast<long long>(itemSize)),
                err, item.outputName, std::string());
        }
        if (got == 0) {
            if (++zeroReads > kMaxZeroReads) {
                return FailDamaged(
                    StringFormat("%s: the block ends inside its data", ItemForDamage(run, &item).c_str()),
                    StringFormat("Item # <%04d> - Parse Error - ZeroRead > 50 -- %d/%lld/%lld ", run.item, 0,
                                 static_cast<long long>(itemRead), static_cast<long long>(itemSize)));
            }
            continue;
        }
        itemRead += got;
        const int64_t left = itemSize - itemRead;
        if (left > 0 && left < kCopyBufferSize && copier.ChunkSize() != left) {
            if (m_options.Verbose) {
                Log(kLogDebug,
                    StringFormat("%s - Item # <%04d> - Resizing Buffer to <%lld> bytes for final write",
                                 where, run.item, static_cast<long long>(left)));
            }
            copier.SetChunkSize(left);
        }
    }
    return true;
}

// One run of ParseStudy: the input and how far it has been read.
struct DownloadParser::StudyRun {
    std::string input;
    std::string folder;
    int64_t size = 0;
    int64_t byteCount = 0;
    int item = 0;
    // The block's files, each in its temporary until the block was read to its end.
    BlockCommit written;
};

// The item of the study layout being unpacked.
struct DownloadParser::StudyItem {
    StopWatch watch;
    std::string name;
    int64_t size = 0;
    std::string target;
    // The temporary file in the target's folder that the data goes to; put under the target's name
    // once whole, gone after a failure.
    platform::TemporaryOutputFile temporary;
};

bool DownloadParser::ParseStudy(const std::string& input, const std::string& outputFolder) {
    m_damage.clear();
    StudyRun run;
    run.written = BlockCommit(m_options.OutputDurability);
    run.input = input;
    run.folder = WithTrailingSlash(outputFolder);
    if (!OpenStudyInput(run)) {
        return false;
    }
    while (run.byteCount < run.size) {
        const ItemEnd end = UnpackStudyItem(run);
        if (end == ItemEnd::Failed) {
            return false;
        }
        if (end == ItemEnd::EndMarker) {
            break;
        }
    }
    CloseFile();
    return PlaceStudyFiles(run);
}

bool DownloadParser::PlaceStudyFiles(StudyRun& run) {
    const size_t first = m_outputFiles.size();
    const bool placed = CommitBlockFiles(run.written);
    if (m_options.SplitFileParts != nullptr) {
        // Their folders are looked through for what a killed run left, once the download completes.
        for (size_t at = first; at < m_outputFiles.size(); ++at) {
            m_options.SplitFileParts->Names().Record(m_outputFiles[at]);
        }
    }
    return placed;
}

void DownloadParser::MarkStudyDamage(const StudyRun& run, int64_t got, const char* what) {
    if (got >= 0) {
        m_damage = StringFormat("item %d: the block ends inside its %s", run.item, what);
    }
}

bool DownloadParser::FailStudy(const std::string& text) {
    m_parseError = text;
    Log(kLogError, text);
    CloseFile();
    return false;
}

bool DownloadParser::OpenStudyInput(StudyRun& run) {
    CloseFile();
    m_inputFile = ::open(run.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_inputFile < 0) {
        const int err = errno;
        const uint32_t code = LastErrorFromErrno();
        Log(kLogError, StringFormat("%s - Error reading input file <%s>, Error Code: <%u>", kStudyWhere,
                                    run.input.c_str(), code));
        m_parseError = "the block file cannot be opened: " + platform::DescribeSystemFault(err, run.input);
        return false;
    }
    struct stat info {};
    if (fstat(m_inputFile, &info) == 0) {
        run.size = info.st_size;
    }
    return true;
}

// Head, name, target file, data: one item from the input into its file.
DownloadParser::ItemEnd DownloadParser::UnpackStudyItem(StudyRun& run) {
    StudyItem item;
    const ItemEnd head = ReadStudyItemHead(run, item);
    if (head != ItemEnd::Unpacked) {
        return head;
    }
    if (!ChooseStudyTarget(run, item)) {
        return ItemEnd::Failed;
    }
    platform::FileDescriptor out(CreateStudyTarget(item));
    if (!out.Valid()) {
        return ItemEnd::Failed;
    }
    if (!CopyStudyItemData(run, item, out.Get())) {
        return ItemEnd::Failed;
    }
    if (!out.Close()) {
        const int err = errno;
        const uint32_t code = LastErrorFromErrno();
        FailWrite(StringFormat("%s -  ===> 2 Last Write Error %s", kStudyWhere, ErrorText(code, err).c_str()),
                  err, item.target, std::string());
        CloseFile();
        return ItemEnd::Failed;
    }
    // The whole file goes under its name with the block's other files, once the block was read to
    // its end; an older file or link of that name is replaced.
    if (!run.written.Add(item.target, std::move(item.temporary))) {
        const int err = errno;
        FailWrite(StringFormat("%s - Win32 Error Code <%u> while setting output file %s aside", kStudyWhere,
                               LastErrorFromErrno(), item.target.c_str()),
                  err, item.target, std::string());
        CloseFile();
        return ItemEnd::Failed;
    }
    // A block of many small files is placed in batches, each file held open no longer than its
    // batch: a block never needs more open files than that.
    if (run.written.Size() >= kStudyFilesHeld && !PlaceStudyFiles(run)) {
        CloseFile();
        return ItemEnd::Failed;
    }
    run.byteCount += item.size;
    const std::string shownName = m_options.AltOutput == 1 ? item.target : item.name;
    if (m_options.Logger != nullptr) {
        LogTimer(kStudyWhere, shownName, ClampToInt(item.size), item.watch);
    }
    Log(kLogInfo, StringFormat("%s - Wrote <%s> -> <%lld> bytes in <%lld> milliseconds", kStudyWhere,
                               shownName.c_str(), static_cast<long long>(item.size),
                               static_cast<long long>(item.watch.GetElapsedMilliseconds())));
    ++run.item;
    return ItemEnd::Unpacked;
}

// The 16-byte size (or the end marker), the 3-digit name length and the name.
DownloadParser::ItemEnd DownloadParser::ReadStudyItemHead(StudyRun& run, StudyItem& item) {
    const char* where = kStudyWhere;
    char head[16];
    const int64_t gotHead = platform::ReadUpTo(m_inputFile, head, 16);
    if (gotHead != 16) {
        MarkStudyDamage(run, gotHead, "head");
        FailStudy(ShortReadText(where, run.item, "HEADER-SIZE ", 16, gotHead, run.byteCount, run.size,
                                gotHead < 0 ? errno : 0));
        return ItemEnd::Failed;
    }
    run.byteCount += 16;
    const std::string headText(head, 16);
    Log(kLogInfo, StringFormat("%s - header <%s>", where, headText.c_str()));
    if (headText == kStudyEndMarker) {
        return ItemEnd::EndMarker;
    }
    char nameLengthText[3];
    const int64_t gotNameLength = platform::ReadUpTo(m_inputFile, nameLengthText, 3);
    if (gotNameLength != 3) {
        MarkStudyDamage(run, gotNameLength, "name length");
        FailStudy(ShortReadText(where, run.item, "file name size ", 3, gotNameLength, run.byteCount, run.size,
                                gotNameLength < 0 ? errno : 0));
        return ItemEnd::Failed;
    }
    run.byteCount += 3;
    int64_t nameLength = 0;
    if (!ParseDecimal(std::string_view(nameLengthText, 3), nameLength) ||
        !ParseDecimal(headText, item.size)) {
        m_damage = StringFormat("item %d: its head cannot be read", run.item);
        FailStudy(StringFormat("%s - Item # <%04d> - Parse Error - header <%s%s> is not decimal", where,
                               run.item, headText.c_str(), std::string(nameLengthText, 3).c_str()));
        return ItemEnd::Failed;
    }
    item.name.assign(static_cast<size_t>(nameLength), '\0');
    const int64_t gotName =
        platform::ReadUpTo(m_inputFile, item.name.data(), static_cast<size_t>(nameLength));
    if (gotName != nameLength) {
        MarkStudyDamage(run, gotName, "name");
        FailStudy(ShortReadText(where, run.item, "file name  ", nameLength, gotName, run.byteCount, run.size,
                                gotName < 0 ? errno : 0));
        return ItemEnd::Failed;
    }
    run.byteCount += nameLength;
    item.watch.Start();
    if (item.size > run.size) {
        Log(kLogInfo, StringFormat("%s - Source file <%s> is <%lld> bytes - trying to read <%lld> bytes",
                                   where, run.input.c_str(), static_cast<long long>(run.size),
                                   static_cast<long long>(item.size)));
    }
    return ItemEnd::Unpacked;
}

// The target inside the output folder (or the generated name) and its folder, made when new.
bool DownloadParser::ChooseStudyTarget(const StudyRun& run, StudyItem& item) {
    const char* where = kStudyWhere;
    const auto relative = platform::SafeRelativePath(item.name);
    if (!relative) {
        return FailStudy(
            StringFormat("%s - Item # <%04d> - Parse Error - file name <%s> leaves the output folder "
                         "or has a part too long for a name; refused",
                         where, run.item, item.name.c_str()));
    }
    item.target = run.folder + *relative;
    if (m_options.AltOutput == 1) {
        item.target = StringFormat("%sIM%6d", run.folder.c_str(), run.item);
        Log(kLogInfo, StringFormat("%s - Alternative File Output : %s", where, item.target.c_str()));
    }
    // Its folder is made only once the file is placed: a block found damaged leaves no folder.
    NoteFolderOf(item.target);
    return true;
}

// The temporary file the target is written under, made new in its folder: the target appears only
// once whole. The descriptor, or -1 after a failure.
int DownloadParser::CreateStudyTarget(StudyItem& item) {
    platform::FileDescriptor out(
        item.temporary.Create(item.target, m_options.OutputDurability, platform::TargetFolder::MadeOnCommit)
            ? ::fcntl(item.temporary.Fd(), F_DUPFD_CLOEXEC, 0)
            : -1);
    if (!out.Valid()) {
        const int err = errno;
        const uint32_t code = LastErrorFromErrno();
        FailWrite(StringFormat("%s - While writing to output file <%s> error %s", kStudyWhere,
                               item.target.c_str(), ErrorText(code, err).c_str()),
                  err, item.target, std::string());
        item.temporary.Discard();
        CloseFile();
        return -1;
    }
    return out.Release();
}

bool DownloadParser::CopyStudyItemData(const StudyRun& run, const StudyItem& item, int out) {
    const char* where = kStudyWhere;
    BlockItemCopier copier(kCopyBufferSize, item.size);
    int64_t itemRead = 0;
    while (itemRead < item.size) {
        const int64_t got = copier.CopyChunk(m_inputFile, out, item.size - itemRead);
        if (got < 0) {
            const int err = errno;
            const uint32_t code = LastErrorFromErrno();
            if (copier.FailedSide == BlockItemCopier::Side::Read) {
                return FailStudy(
                    StringFormat("%s -  ===> 1 Last Read Error : %s", where, ErrorText(code, err).c_str()));
            }
            FailWrite(StringFormat("%s -  ===> 2 Last Write Error %s", where, ErrorText(code, err).c_str()),
                      err, item.target, std::string());
            CloseFile();
            return false;
        }
        if (got == 0) {
            m_damage =
                StringFormat("item %d (%s): the block ends inside its data", run.item, item.name.c_str());
            return FailStudy(StringFormat("%s -  ===> No data read from source - Parse error!", where));
        }
        itemRead += got;
    }
    return true;
}
