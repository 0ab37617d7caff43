#include "output/CCDROMBurnAction.h"
#include "platform/core/FileStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcddirif.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "model/DicomLengthCheck.h"
#include "output/CDirObject.h"
#include "output/CFileObject.h"
#include "output/DicomDirBuilder.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/LinkBound.h"
#include "platform/core/LocalFault.h"
#include "platform/core/ScratchFolder.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/TemporaryOutputFile.h"
#include "platform/core/VisitedFolders.h"
#include "platform/core/Win32Error.h"

namespace {

constexpr const char* kFilePrefix = "FILE:";
constexpr const char* kDirPrefix = "DIR:";

// JPEG decoders are registered process-wide, once, and stay registered: the codec list is shared
// with every other reader of the process (a store to a PACS converts with it), and removing it at
// the end of one DICOMDIR would leave those without a decoder.
struct JpegDecoders {
    JpegDecoders() {
        static std::once_flag once;
        std::call_once(once, [] { DJDecoderRegistration::registerCodecs(); });
    }
};

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Names the DICOMDIR leaves out: the viewer, the disc's start files and DICOMDIR files themselves.
bool IsLeftOutOfDicomDir(const std::string& relative) {
    if (relative.compare(0, 6, "Viewer") == 0)
        return true;
    if (EqualsIgnoringCase(relative, "AUTORUN.INF") || EqualsIgnoringCase(relative, "README.TXT"))
        return true;
    return relative.size() >= 8 && EqualsIgnoringCase(relative.substr(0, 8), "DICOMDIR");
}

constexpr const char* kCreateDicomDir = "CCDROMBurnAction::CreateDicomDirectoryObject";

// The name, relative to `folder`, of the file an entry of the file list names; empty for a folder
// entry, a file outside the folder and the files the DICOMDIR leaves out.
std::string DicomDirFileOf(const std::string& entry, const std::string& folder) {
    if (entry.compare(0, 5, kFilePrefix) != 0 || entry.compare(5, folder.size(), folder) != 0)
        return {};
    std::string relative = entry.substr(5 + folder.size());
    relative.erase(0, relative.find_first_not_of('/'));
    return IsLeftOutOfDicomDir(relative) ? std::string() : relative;
}

std::string WithoutTrailingSlashes(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entries of a folder in name order; false (errno set) when it cannot be read.
bool ReadFolder(const std::string& folder, std::vector<std::string>& names) {
    DIR* handle = ::opendir(folder.c_str());
    if (!handle)
        return false;
    errno = 0;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int error = errno;
    ::closedir(handle);
    std::sort(names.begin(), names.end());
    errno = error;
    return error == 0;
}

// What a failed file operation on `path` tells the user: the local fault it is, else the system's
// words for it.
std::string FaultText(int err, const std::string& path) {
    const std::string words = platform::DescribeErrnoFault(err, path);
    return words.empty() ? std::strerror(err) : words;
}

// Once a file of the DICOMDIR's is in place (its data on the disk): what runs that have ended left
// of their files in its folder goes, and the folder's names reach the disk, before the transfer is
// reported complete. The cause in words when either fails, else empty.
std::string SettleFolderOf(const std::string& path) {
    const std::string folder = platform::ParentFolder(path);
    if (!platform::TemporaryOutputFile::RemoveRecordedLeftovers({folder}))
        return "the temporary files that earlier runs left in its folder cannot be removed: " +
               FaultText(errno, platform::TemporaryOutputFile::LedgerPath());
    if (!platform::SyncFolder(folder))
        return "its folder cannot be made durable: " + FaultText(errno, folder);
    return std::string();
}

std::string LastErrorText() {
    return SysUtil::GetErrorText(platform::Win32ErrorFromErrno(errno));
}

// DICOM file IDs are up to eight components of one to eight upper-case letters, digits and
// underscores; files from a server often have names of their own ("CT_small.dcm"), which the
// DICOMDIR writer refuses. Such files are handed to it under a stand-in name (a link in a private
// folder outside the user's folder), and the written DICOMDIR is given their own names back. The
// files themselves are never renamed.
class OwnNameStandIns {
public:
    OwnNameStandIns() = default;
    OwnNameStandIns(const OwnNameStandIns&) = delete;
    OwnNameStandIns& operator=(const OwnNameStandIns&) = delete;
    // A stand-in name for `target` inside Folder(); empty when none could be made.
    std::string Make(const std::string& target) {
        if (!m_folder.Valid() && !m_folder.Create())
            return {};
        const std::string name = StringFormat("F%07d", ++m_count);
        const std::string link = m_folder.Path() + "/" + name;
        std::error_code error;
        const std::string absolute = std::filesystem::absolute(target, error).string();
        if (error || ::symlink(absolute.c_str(), link.c_str()) != 0)
            return {};
        return name;
    }
    const std::string& Folder() const { return m_folder.Path(); }
    // Stand-in file ID -> the file's own ID ("sub\CT_small.dcm").
    std::map<std::string, std::string> OwnIds;

private:
    platform::ScratchFolder m_folder; // the links, removed with it
    int m_count = 0;
};

// A stream that takes everything and keeps nothing.
class DiscardingBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Reads a loaded DICOMDIR through as the toolkit shows it (as its dump and dcmdump do), which throws
// on a record the toolkit cannot show; the cause in words, else empty.
std::string ShowsWhole(DcmFileFormat& file) {
    try {
        DiscardingBuffer discard;
        std::ostream out(&discard);
        file.print(out);
        return {};
    } catch (const std::exception& e) {
        return std::string("the DICOM toolkit cannot show it (") + e.what() + ")";
    }
}

// Whether a file's own path, relative to the DICOMDIR's folder, can stand as its file ID: at most
// eight components (the most a file ID has), each a value the toolkit reads back whole (one to
// sixteen printable characters, the longest a code string holds, none of them a "\"). A longer
// name would make a DICOMDIR that the toolkit cannot read back.
bool CanBeOwnFileId(const std::string& relative) {
    constexpr size_t kMostComponents = 8;
    constexpr size_t kLongestComponent = 16;
    size_t components = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        const size_t length = end - start;
        if (length == 0 || length > kLongestComponent || ++components > kMostComponents)
            return false;
        for (size_t i = start; i < end; ++i)
            if (relative[i] < 0x20 || relative[i] > 0x7e || relative[i] == '\\')
                return false;
        if (end == relative.size())
            return true;
        start = end + 1;
    }
}

// Gives a file the download wrote, whose name cannot stand as a file ID, a name that can: "P" and
// seven digits (apart from the stand-ins' "F" names), in its own folder when that folder's path can stand in
// a file ID, else in the DICOMDIR's folder; never over another file. The new name relative to `folder`, or
// empty (errno set) when the file could not be moved.
std::string GiveFileId(const std::string& folder, const std::string& relative, int& counter) {
    const size_t slash = relative.rfind('/');
    std::string within = slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
    if (!within.empty() && !CanBeOwnFileId(within + "P0000000"))
        within.clear();
    const std::string from = platform::JoinPath(folder, relative);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = within + StringFormat("P%07d", ++counter);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, platform::JoinPath(folder, name).c_str(),
                        RENAME_NOREPLACE) == 0)
            return name;
        if (errno != EEXIST)
            return {};
    }
    errno = EEXIST;
    return {};
}

// The file ID of a path relative to the DICOMDIR's folder: its components joined by "\".
std::string ToFileId(std::string relative) {
    std::replace(relative.begin(), relative.end(), '/', '\\');
    return relative;
}

// Gives the records of the written DICOMDIR their files' own IDs in place of the stand-ins.
// False (and nothing usable left at `path`) when that failed.
bool RestoreOwnFileIds(const std::string& path, const std::map<std::string, std::string>& ownIds, ::CLog* log,
                       const char* where) {
    size_t restored = 0;
    OFCondition wrote = EC_IllegalCall;
    {
        DcmDicomDir dicomDir(OFFilename(path.c_str()));
        if (dicomDir.error().good()) {
            std::function<void(DcmDirectoryRecord&)> walk = [&](DcmDirectoryRecord& record) {
                OFString id;
                if (record.findAndGetOFStringArray(DCM_ReferencedFileID, id).good()) {
                    const auto own = ownIds.find(id.c_str());
                    if (own != ownIds.end() &&
                        record.putAndInsertString(DCM_ReferencedFileID, own->second.c_str()).good())
                        ++restored;
                }
                for (unsigned long i = 0; i < record.cardSub(); ++i)
                    if (DcmDirectoryRecord* sub = record.getSub(i))
                        walk(*sub);
            };
            walk(dicomDir.getRootRecord());
            if (restored == ownIds.size())
                wrote = dicomDir.write(DICOMDIR_DEFAULT_TRANSFERSYNTAX, EET_ExplicitLength, EGL_withoutGL);
        } else {
            wrote = dicomDir.error();
        }
    }
    if (restored == ownIds.size() && wrote.good())
        return true;
    LogTo(
        log, kLogError,
        StringFormat("%s - could not give <%d> of <%d> records of <%s> their files' own names <%d><%s>; the "
                     "DICOMDIR is removed",
                     where, static_cast<int>(ownIds.size() - restored), static_cast<int>(ownIds.size()),
                     path.c_str(), wrote.code(), wrote.text()));
    ::unlink(path.c_str());
    return false;
}

} // namespace

// DCMTK's disable...() setters take the check's new state: OFFalse turns a check off.
void CCDROMBurnAction::SetDicomDirOptions(DicomDirInterface& dicomDir, uint32_t mode) {
    dicomDir.disableBackupMode(OFFalse);
    dicomDir.disableEncodingCheck(OFFalse);
    dicomDir.disableResolutionCheck(OFFalse);
    dicomDir.disableTransferSyntaxCheck(OFFalse);
    dicomDir.enableInventMode(OFTrue);
    dicomDir.disableFileFormatCheck(OFFalse);
    dicomDir.enableAbortMode(OFFalse);
    dicomDir.disableConsistencyCheck(mode == 0 ? OFFalse : OFTrue);
}

CCDROMBurnAction::CCDROMBurnAction() {
    Initialise();
}

CCDROMBurnAction::CCDROMBurnAction(TransferJobOwner* owner) : CActionEvent(owner) {
    Initialise();
}

void CCDROMBurnAction::Initialise() {
    InputDir.clear();
    CCDBurning = std::make_unique<::CCDBurning>();
    Files.clear();
    DicomApplicationProfile = 1;
}

CCDROMBurnAction::~CCDROMBurnAction() {
    CCDBurning.reset();
}

std::string CCDROMBurnAction::Dump(const std::string& indent) {
    const int width = 40 - static_cast<int>(indent.size());
    std::string text =
        StringFormat("%s%-*s = <0x%08x>\n", indent.c_str(), width > 0 ? width : 0, "CCDROMBurnAction",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    text += CActionEvent::Dump(indent + "    ");
    const std::string inner = indent + "    ";
    const int fieldWidth = width - 4 > 0 ? width - 4 : 0;
    text += StringFormat("%s%-*s = <%s>\n", inner.c_str(), fieldWidth, "InputDir", InputDir.c_str());
    text += StringFormat("%s%-*s = <0x%08x>\n", inner.c_str(), fieldWidth, "CCDBurning",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(CCDBurning.get())));
    text += StringFormat("%s%-*s = <0x%08x>\n", inner.c_str(), fieldWidth, "Files",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(&Files)));
    text += StringFormat("%s%-*s = <0x%08x>\n", inner.c_str(), fieldWidth, "DicomApplicationProfile",
                         static_cast<unsigned>(DicomApplicationProfile));
    return text;
}

void CCDROMBurnAction::LoadFiles(const std::string& folder, const std::string& pattern, bool recursive) {
    // Each real folder is loaded once: a link back into the tree (to "." or "..") never loops.
    // The DICOMDIR references only what lies inside the folder: no link out of it is followed.
    platform::VisitedFolders visited;
    visited.Enter(folder);
    const platform::LinkBound bound(folder);
    LoadFolder(folder, pattern, recursive, visited, bound);
}

void CCDROMBurnAction::LoadFolder(const std::string& folder, const std::string& pattern, bool recursive,
                                  platform::VisitedFolders& visited, const platform::LinkBound& bound) {
    static const char* const where = "CCDROMBurnAction::LoadFiles";
    ::CLog* log = GetLogger();
    LogTo(log, kLogInfo,
          StringFormat("%s - Source <%s> Pattern <%s> Recursive <%s>", where, folder.c_str(), pattern.c_str(),
                       recursive ? "true" : "false"));
    if (folder.empty()) {
        // An empty folder would search the working directory.
        LogTo(log, kLogWarn, StringFormat("%s - No folder given; nothing loaded", where));
        return;
    }
    // The patterns are appended to the folder, which therefore ends in a separator.
    const std::string base = folder.back() == '/' ? folder : folder + "/";
    const bool trace = BaseSettings(log).GetTraceFindFirstFile() == 1;

    if (recursive) {
        const std::string search = base + "*";
        if (trace)
            LogTo(log, kLogInfo,
                  StringFormat("%s - Searching for directorys that match <%s>", where, search.c_str()));
        std::vector<std::string> names;
        if (!ReadFolder(base, names)) {
            LogTo(log, kLogError,
                  StringFormat("%s - While searching for <%s> error %s", where, search.c_str(),
                               LastErrorText().c_str()));
            return;
        }
        for (const std::string& name : names) {
            if (!IsDirectory(base + name) || !platform::LinkBound::Follows(bound.Judge(base + name)))
                continue; // links left out are named with the files below
            if (visited.Enter(base + name))
                LoadFolder(base + name + "/", pattern, true, visited, bound);
            else
                LogTo(log, kLogWarn,
                      StringFormat("%s - <%s%s> leads to a folder loaded already; not loaded again", where,
                                   base.c_str(), name.c_str()));
        }
    }

    Files.push_back(kDirPrefix + base);

    const std::string search = base + pattern;
    if (trace)
        LogTo(log, kLogInfo, StringFormat("%s - Searching for files that match <%s>", where, search.c_str()));
    std::vector<std::string> names;
    if (!ReadFolder(base, names)) {
        LogTo(log, kLogError,
              StringFormat("%s - While searching <%s> error %s", where, search.c_str(),
                           LastErrorText().c_str()));
        return;
    }
    for (const std::string& name : names) {
        if (name[0] == '.')
            continue; // hidden files are not loaded
        if (const platform::LinkVerdict verdict = bound.Judge(base + name);
            !platform::LinkBound::Follows(verdict)) {
            LogTo(log, kLogWarn,
                  StringFormat("%s - <%s%s> %s; left out", where, base.c_str(), name.c_str(),
                               bound.Reason(verdict).c_str()));
            continue;
        }
        if (IsDirectory(base + name))
            continue;
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0)
            continue;
        Files.push_back(kFilePrefix + base + name);
    }
}

// One DICOMDIR being written: its folder and file, how much it logs, and the stand-in names of
// files that have no DICOM file name.
struct CCDROMBurnAction::DicomDirRun {
    ::CLog* log = nullptr;
    std::string folder;
    std::string path;
    bool verbose = false;
    OwnNameStandIns standIns;
    // The toolkit writes the DICOMDIR by name, and beside it under names of its own (a temporary, a
    // backup): it writes `working` in a private folder of the run's. The bytes then go into
    // `output`, which takes the name `path` once they read back whole: a reader never finds a
    // DICOMDIR cut short by a full disk, and a killed run leaves nothing in the user's folder that
    // the next one does not remove.
    platform::ScratchFolder scratch;
    std::string working;
    platform::TemporaryOutputFile output;
    // The images the profile refused, and the other files that could not be added.
    int refusedByProfile = 0;
    int notAdded = 0;
    // The files left out as copies of an instance another file added, and the first of them with
    // that other file ("chrFrenMulti.dcm is the same image as chrFren.dcm").
    int copies = 0;
    std::string firstCopy;
    // The files whose own names cannot stand as file IDs, and the first of them.
    int unnamable = 0;
    std::string firstUnnamable;
    // The last number of the names given to the download's files that had none fit for a file ID.
    int givenIds = 0;
};

namespace {

// The application profile a person knows, by the toolkit's number.
std::string ProfileName(int profile) {
    switch (profile) {
    case DicomDirInterface::AP_GeneralPurpose:
        return "General Purpose";
    case DicomDirInterface::AP_GeneralPurposeDVDJPEG:
        return "General Purpose DVD (JPEG)";
    default:
        return StringFormat("application profile <%d>", profile);
    }
}

} // namespace

bool CCDROMBurnAction::CreateDicomDirectoryObject(const std::string& caller, bool verbose, uint32_t mode,
                                                  DicomDirBuilder& dicomDir, const std::string& folder,
                                                  const std::string& name) {
    ::CLog* log = GetLogger();
    LoggedSendMessage(log, kCreateDicomDir, StatusWindow, MSGB_DOWNLOAD_CREATE_DICOMDIR, 0, 0);
    ::StopWatch total, addLoop, write;
    total.Start();
    addLoop.Start();
    write.Start();
    DicomDirFailure.clear();
    DicomDirSummary.clear();
    if (!IsDicomDirFolder(folder, caller)) {
        DicomDirFailure = "there is no folder <" + folder + "> to write it to";
        return false;
    }
    DicomDirRun run;
    run.log = log;
    run.folder = folder;
    run.path = platform::JoinPath(folder, name);
    run.verbose = verbose;
    LogTo(log, kLogInfo,
          StringFormat("%s - For input directory <%s> write DicomDir <%s> for <%s> mode <%d>",
                       kCreateDicomDir, folder.c_str(), run.path.c_str(), caller.c_str(),
                       static_cast<int>(mode)));
    LogTo(log, kLogInfo,
          StringFormat("%s - DICOMDIR profile id: <%d>", kCreateDicomDir, DicomApplicationProfile));
    SetDicomDirOptions(dicomDir, mode);
    if (!dcmDataDict.isDictionaryLoaded()) {
        LogTo(log, kLogError,
              StringFormat("%s - Dicom dictionary failed to load.  DicomDir not generated", kCreateDicomDir));
        DicomDirFailure = "the DICOM dictionary did not load";
        return false;
    }

    bool written = false;
    if (OpenDicomDirFiles(run) && StartDicomDir(dicomDir, run)) {
        const int goodFiles = AddFilesToDicomDir(dicomDir, run, addLoop);
        written = WriteDicomDirFile(dicomDir, run, goodFiles, write) && PlaceDicomDir(run);
        if (written &&
            (run.refusedByProfile > 0 || run.notAdded > 0 || run.copies > 0 || run.unnamable > 0)) {
            // Left out by the rules the DICOMDIR follows: the DICOMDIR stands, and the user hears
            // how much of the folder it holds.
            const int images = goodFiles + run.refusedByProfile + run.copies;
            DicomDirSummary =
                StringFormat("%s: %d of %d image%s", name.c_str(), goodFiles, images, images == 1 ? "" : "s");
            if (run.refusedByProfile > 0)
                DicomDirSummary += StringFormat("; %d refused by the %s profile", run.refusedByProfile,
                                                ProfileName(DicomApplicationProfile).c_str());
            if (run.copies == 1)
                DicomDirSummary +=
                    StringFormat("; 1 copy of an image it holds left out (%s)", run.firstCopy.c_str());
            else if (run.copies > 1)
                DicomDirSummary += StringFormat("; %d copies of images it holds left out (the first: %s)",
                                                run.copies, run.firstCopy.c_str());
            if (run.unnamable == 1)
                DicomDirSummary += StringFormat("; 1 file whose name cannot be a file ID left out (%s)",
                                                run.firstUnnamable.c_str());
            else if (run.unnamable > 1)
                DicomDirSummary +=
                    StringFormat("; %d files whose names cannot be file IDs left out (the first: %s)",
                                 run.unnamable, run.firstUnnamable.c_str());
            if (run.notAdded > 0)
                DicomDirSummary +=
                    StringFormat("; %d other file%s not added", run.notAdded, run.notAdded == 1 ? "" : "s");
            DicomDirSummary += ", see the log";
            LogTo(log, kLogWarn, StringFormat("%s - %s", kCreateDicomDir, DicomDirSummary.c_str()));
        }
    }
    Files.push_back(kFilePrefix + run.path);
    LogTimer(total, "Total", run.path, static_cast<int>(Files.size()));
    LogTo(log, kLogInfo, StringFormat("%s - finished", kCreateDicomDir));
    return written;
}

bool CCDROMBurnAction::IsDicomDirFolder(const std::string& folder, const std::string& caller) {
    // Without a folder the DICOMDIR would land in the file system's root.
    if (!folder.empty() && IsDirectory(folder))
        return true;
    LogTo(GetLogger(), kLogWarn,
          StringFormat("%s - No DICOMDIR folder <%s> for <%s>; DICOMDIR not written", kCreateDicomDir,
                       folder.c_str(), caller.c_str()));
    return false;
}

bool CCDROMBurnAction::OpenDicomDirFiles(DicomDirRun& run) {
    if (!run.output.Create(run.path)) {
        DicomDirFailure = FaultText(errno, run.path);
    } else if (!run.scratch.Create()) {
        DicomDirFailure =
            "no private folder to write it in: " + FaultText(errno, platform::ScratchFolder::Parent());
    } else {
        run.working = run.scratch.Path() + "/DICOMDIR";
        return true;
    }
    LogTo(run.log, kLogError,
          StringFormat("%s - DICOMDIR <%s> cannot be written: %s", kCreateDicomDir, run.path.c_str(),
                       DicomDirFailure.c_str()));
    return false;
}

bool CCDROMBurnAction::StartDicomDir(DicomDirBuilder& dicomDir, DicomDirRun& run) {
    OFCondition result = dicomDir.Create(
        static_cast<DicomDirInterface::E_ApplicationProfile>(DicomApplicationProfile), run.working, "HALVYN");
    if (result.bad()) {
        LogTo(run.log, kLogError,
              StringFormat("%s - createNewDicomDir returned <%d><%s>", kCreateDicomDir, result.code(),
                           result.text()));
        FailDicomDir(run, StringFormat("it could not be begun <%s>", result.text()));
        return false;
    }
    result = dicomDir.SetFilesetDescriptor("", "ISO_IR 100");
    if (result.bad()) {
        LogTo(run.log, kLogError,
              StringFormat("%s - DicomDirInterface.setFilesetDescriptor returned <%d><%s>", kCreateDicomDir,
                           result.code(), result.text()));
        FailDicomDir(run, StringFormat("it could not be begun <%s>", result.text()));
        return false;
    }
    return true;
}

int CCDROMBurnAction::AddFilesToDicomDir(DicomDirBuilder& dicomDir, DicomDirRun& run, ::StopWatch& addLoop) {
    const int count = static_cast<int>(Files.size());
    int goodFiles = 0;
    for (int i = 0; i < count; ++i) {
        if (i % 200 == 0)
            LoggedSendMessage(run.log, kCreateDicomDir, StatusWindow, MSGB_DOWNLOAD_WRITE_DICOMDIR,
                              static_cast<WPARAM>(count), static_cast<LPARAM>(i));
        if (run.verbose)
            LogTo(run.log, kLogInfo,
                  StringFormat("%s - Process <%04d> of <%04d><%s>", kCreateDicomDir, i, count, ""));
        const std::string relative = DicomDirFileOf(Files[i], run.folder);
        if (relative.empty())
            continue;
        if (AddFileToDicomDir(dicomDir, run, i, relative))
            ++goodFiles;
    }
    LoggedSendMessage(run.log, kCreateDicomDir, StatusWindow, MSGB_DOWNLOAD_WRITE_DICOMDIR,
                      static_cast<WPARAM>(count), static_cast<LPARAM>(count));
    LogTimer(addLoop, "Add-Loop", run.path, count);
    return goodFiles;
}

bool CCDROMBurnAction::AddFileToDicomDir(DicomDirBuilder& dicomDir, DicomDirRun& run, int index,
                                         const std::string& written) {
    std::string relative = written;
    if (NamesItsFiles && !dicomDir.isFilenameValid(OFFilename(relative.c_str())) &&
        !CanBeOwnFileId(relative)) {
        const std::string named = GiveFileId(run.folder, relative, run.givenIds);
        LogTo(run.log, named.empty() ? kLogError : kLogWarn,
              named.empty()
                  ? StringFormat("%s - <%s> cannot stand as a file ID and cannot be renamed: %s",
                                 kCreateDicomDir, relative.c_str(), std::strerror(errno))
                  : StringFormat("%s - <%s> cannot stand as a file ID of the DICOMDIR: the download's "
                                 "file is renamed <%s>",
                                 kCreateDicomDir, relative.c_str(), named.c_str()));
        if (!named.empty())
            relative = named;
    }
    OFCondition added;
    if (dicomDir.isFilenameValid(OFFilename(relative.c_str()))) {
        added = dicomDir.Add(relative, run.folder);
    } else if (!CanBeOwnFileId(relative)) {
        // Never renamed: the file is left out, and named.
        if (++run.unnamable == 1)
            run.firstUnnamable = relative;
        LogTo(
            run.log, kLogWarn,
            StringFormat("%s - <%s> cannot stand as a file ID of the DICOMDIR (more than %d folders deep, a "
                         "part longer than 16 characters, or a character a file ID cannot hold): left out",
                         kCreateDicomDir, relative.c_str(), 7));
        return false;
    } else {
        const std::string standIn = run.standIns.Make(platform::JoinPath(run.folder, relative));
        added = standIn.empty() ? EC_IllegalCall : dicomDir.Add(standIn, run.standIns.Folder());
        if (added.good()) {
            run.standIns.OwnIds[standIn] = ToFileId(relative);
            LogTo(run.log, kLogWarn,
                  StringFormat(
                      "%s - <%s> is no standard DICOM file name; the DICOMDIR references it under that "
                      "name",
                      kCreateDicomDir, relative.c_str()));
        }
    }
    const std::string line =
        StringFormat("%s - Adding: Item # <%d> status <%d><%s> directory <%s>", kCreateDicomDir, index,
                     added.code(), added.text(), run.folder.c_str());
    if (run.verbose)
        LogTo(run.log, kLogDebug, line);
    else if (index % 100 == 0)
        LogTo(run.log, kLogInfo, line);
    if (added.good())
        return true;
    if (added == DicomDirCopyOfAddedInstance) {
        NoteCopyLeftOut(dicomDir, run, relative);
        return false;
    }
    if (added == EC_ApplicationProfileViolated)
        ++run.refusedByProfile;
    else
        ++run.notAdded;
    LogTo(run.log, kLogWarn,
          StringFormat("%s - ERROR adding Item # <%d><%s> to DICOMDIR <%s> => <%d><%s>", kCreateDicomDir,
                       index, relative.c_str(), run.folder.c_str(), added.code(), added.text()));
    return false;
}

void CCDROMBurnAction::NoteCopyLeftOut(const DicomDirBuilder& dicomDir, DicomDirRun& run,
                                       const std::string& relative) {
    // The first file went in under its own name or a stand-in's.
    const auto own = run.standIns.OwnIds.find(dicomDir.OriginalOfLastCopy());
    std::string original = own != run.standIns.OwnIds.end() ? own->second : dicomDir.OriginalOfLastCopy();
    std::replace(original.begin(), original.end(), '\\', '/');
    const std::string text = relative + " is the same image as " + original;
    if (++run.copies == 1)
        run.firstCopy = text;
    LogTo(run.log, kLogWarn,
          StringFormat(
              "%s - <%s> holds the same image (SOP instance <%s>) as <%s>; the DICOMDIR references it "
              "once, the copy is left out",
              kCreateDicomDir, relative.c_str(), dicomDir.InstanceOfLastCopy().c_str(), original.c_str()));
}

bool CCDROMBurnAction::WriteDicomDirFile(DicomDirBuilder& dicomDir, DicomDirRun& run, int goodFiles,
                                         ::StopWatch& write) {
    if (goodFiles == 0) {
        const OFCondition result = EC_IllegalCall;
        LogTo(run.log, kLogWarn, "NO GOOD FILES TO WRITE TO DICOMDIR");
        LogTo(run.log, kLogWarn,
              StringFormat("%s - ERROR <%d><%s> blocking write of DICOMDIR", kCreateDicomDir, result.code(),
                           result.text()));
        DicomDirFailure = "no DICOM file of <" + run.folder + "> could be added to it";
        return false;
    }
    const OFCondition wrote = dicomDir.Write(EET_ExplicitLength, EGL_withoutGL);
    LogTimer(write, "Write", run.path, static_cast<int>(Files.size()));
    if (wrote.bad()) {
        LogTo(run.log, kLogError,
              StringFormat("%s - writeDicomDir <%s> returned <%d><%s>", kCreateDicomDir, run.path.c_str(),
                           wrote.code(), wrote.text()));
        FailDicomDir(run, StringFormat("it could not be written <%s>", wrote.text()));
        return false;
    }
    if (run.standIns.OwnIds.empty() ||
        RestoreOwnFileIds(run.working, run.standIns.OwnIds, run.log, kCreateDicomDir))
        return true;
    FailDicomDir(run, "the names of its files could not be put in");
    return false;
}

void CCDROMBurnAction::FailDicomDir(const DicomDirRun& run, const std::string& otherwise) {
    struct statvfs disk {};
    const bool full = ::statvfs(run.folder.c_str(), &disk) == 0 && disk.f_bavail == 0;
    DicomDirFailure =
        full ? platform::DescribeLocalFault(platform::LocalFault::DiskFull, run.path) : otherwise;
}

// The written DICOMDIR goes into the file that takes its name, and under that name once it reads
// back whole from there (the toolkit's writer does not see a write that the disk refused when the
// file is closed); its data and then its name reach the disk. False (logged with the cause) when it
// does not.
bool CCDROMBurnAction::PlaceDicomDir(DicomDirRun& run) {
    if (platform::CopyFileInto(run.working, run.output.Fd()) < 0) {
        DicomDirFailure = FaultText(errno, run.path);
    } else {
        DcmFileFormat check;
        OFCondition read = DicomLengthCheck::LoadFile(check, run.output.PathForWriters(), DCM_MaxReadLength,
                                                      ERM_fileOnly, true);
        if (read.good())
            read = check.loadAllDataIntoMemory();
        const std::string shown = read.good() ? ShowsWhole(check) : std::string();
        if (read.bad())
            FailDicomDir(run, StringFormat("it does not read back whole <%s>", read.text()));
        else if (!shown.empty())
            DicomDirFailure = "it does not read back: " + shown;
        else if (!run.output.Commit())
            DicomDirFailure = FaultText(errno, run.path);
    }
    if (DicomDirFailure.empty())
        DicomDirFailure = SettleFolderOf(run.path);
    if (DicomDirFailure.empty())
        return true;
    LogTo(run.log, kLogError,
          StringFormat("%s - DICOMDIR <%s> not written: %s", kCreateDicomDir, run.path.c_str(),
                       DicomDirFailure.c_str()));
    return false;
}

bool CCDROMBurnAction::WriteDicomDir(const std::string& where, bool verbose, uint32_t mode,
                                     const std::string& folder) {
    JpegDecoders decoders;
    DicomDirBuilder dicomDir;
    NamesItsFiles = true;
    return CreateDicomDirectoryGuarded(where, verbose, mode, dicomDir, folder, "DICOMDIR");
}

bool CCDROMBurnAction::CreateDicomDirectoryGuarded(const std::string& caller, bool verbose, uint32_t mode,
                                                   DicomDirBuilder& dicomDir, const std::string& folder,
                                                   const std::string& name) {
    try {
        return CreateDicomDirectoryObject(caller, verbose, mode, dicomDir, folder, name);
    } catch (const std::exception& e) {
        DicomDirFailure = std::string("the DICOM toolkit failed on it (") + e.what() + ")";
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - DICOMDIR <%s> of <%s> not written: %s", kCreateDicomDir, name.c_str(),
                           folder.c_str(), DicomDirFailure.c_str()));
        return false;
    }
}

bool CCDROMBurnAction::GenerateDicomDirectory(const std::string& folder, const std::string& name,
                                              uint32_t mode) {
    JpegDecoders decoders;
    bool written;
    NamesItsFiles = false;
    {
        DicomDirBuilder dicomDir;
        written = CreateDicomDirectoryGuarded("CCDRomBurnAction::GenerateDicomDirectory", true, mode,
                                              dicomDir, folder, name);
    }
    // A DICOMDIR not written has no dump (an older file of that name is not this run's); a dump whose
    // name may not last fails the run as the DICOMDIR's would.
    return written && DumpDicomDir(folder, name);
}

bool CCDROMBurnAction::DumpDicomDir(const std::string& folder, const std::string& name) {
    const std::string path = platform::JoinPath(folder, name);
    const std::string textPath = path + ".txt";
    // The dump names the patients: it is written into a private file of its own, which takes its
    // name once whole.
    platform::TemporaryOutputFile output;
    if (output.Create(textPath)) {
        platform::OutputFileStream out(platform::FileDescriptor(::fcntl(output.Fd(), F_DUPFD_CLOEXEC, 0)));
        if (out) {
            out << "Processing <" << textPath << ">\n";
            DcmFileFormat file;
            const OFCondition loaded = DicomLengthCheck::LoadFile(file, path, 4096, ERM_autoDetect, true);
            if (loaded.bad()) {
                out << "ERROR while processing DcmFileFormat::LoadFile <" << loaded.text() << "><"
                    << loaded.code() << ">\n";
            } else {
                file.loadAllDataIntoMemory();
                try {
                    file.getDataset()->print(out);
                } catch (const std::exception& e) {
                    out << "ERROR while showing the DICOMDIR <" << e.what() << ">\n";
                }
            }
        }
        std::string cause;
        if (!out.close())
            cause = "it could not be written whole";
        else if (!output.Commit())
            cause = FaultText(errno, textPath);
        if (cause.empty()) {
            if (const std::string settled = SettleFolderOf(textPath); !settled.empty()) {
                DicomDirFailure = textPath + ": " + settled;
                LogTo(GetLogger(), kLogError,
                      StringFormat("CCDROMBurnAction::DumpDicomDir - <%s>: %s", textPath.c_str(),
                                   settled.c_str()));
                return false;
            }
            return true;
        }
        LogTo(GetLogger(), kLogError,
              StringFormat("CCDROMBurnAction::DumpDicomDir - <%s> not written: %s", textPath.c_str(),
                           cause.c_str()));
        return true;
    }
    LogTo(GetLogger(), kLogError,
          StringFormat("CCDROMBurnAction::DumpDicomDir - Cannot write <%s>", textPath.c_str()));
    return true;
}

Outcome CCDROMBurnAction::TestDicomDirInterface(const std::string& folder,
                                                std::vector<std::string>* summaries) {
    static const char* const where = "CCDROMBurnAction::TestDicomDirInterface";
    CCDROMBurnAction action;
    action.CLog = CreateLogger("CDROMBurnAction", GetLoggerName("CDROMBurnAction"), kLogInfo);
    action.CLogIsLocal = true;
    if (folder.find_first_not_of(' ') == std::string::npos) {
        // No folder is no folder: never the root that the slash below would make of it.
        LogTo(action.CLog, kLogError, StringFormat("%s - no folder given: no DICOMDIR is written", where));
        return Outcome::Failure("no folder was given");
    }
    std::string base = folder;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    base += "/";
    LogTo(action.CLog, kLogInfo, StringFormat("%s -> DICOMDIR: <%s>", where, base.c_str()));
    action.LoadFiles(base, "*", true);
    // What this option writes is no input of it: neither an earlier run's files nor the first
    // DICOMDIR for the second.
    static constexpr const char* kOwnFiles[] = {"DICOMDIR.STD", "DICOMDIR.OPT", "DICOMDIR.STD.txt",
                                                "DICOMDIR.OPT.txt"};
    std::erase_if(action.Files, [&base](const std::string& entry) {
        return std::any_of(std::begin(kOwnFiles), std::end(kOwnFiles),
                           [&](const char* own) { return entry == kFilePrefix + base + own; });
    });
    const std::vector<std::string> inputs = action.Files;
    const bool standard = action.GenerateDicomDirectory(base, "DICOMDIR.STD", 0);
    const std::string standardFailure = action.DicomDirFailure;
    if (summaries && !action.DicomDirSummary.empty())
        summaries->push_back(action.DicomDirSummary);
    action.Files = inputs;
    const bool optional = action.GenerateDicomDirectory(base, "DICOMDIR.OPT", 1);
    if (summaries && !action.DicomDirSummary.empty())
        summaries->push_back(action.DicomDirSummary);
    if (standard && optional)
        return Outcome::Ok();
    const std::string& why = standard ? action.DicomDirFailure : standardFailure;
    return Outcome::Failure(why.empty() ? "see the log" : why);
}

void CCDROMBurnAction::Execute() {
    static const char* const where = "CCDROMBurnAction::Execute";
    ::CLog* log = GetLogger();
    try {
        Succeeded = false;
        BurnResult = -2;
        LogTo(log, kLogInfo, StringFormat("%s -> DICOMDIR: %s", where, InputDir.c_str()));
        LoadFiles(InputDir, "*", true);
        const uint32_t mode = BaseSettings(log).GetDicomDirInterfaceMode();
        DicomDirWritten = WriteDicomDir(where, true, mode, InputDir);
        LogTo(log, kLogInfo,
              StringFormat("%s - Creating DIR Object:<%s> mode <%d>", where, InputDir.c_str(),
                           static_cast<int>(mode)));

        CCDBurning->CreateLogger();
        CCDBurning->StatusWindow = StatusWindow;
        auto sendBoth = [&](uint32_t message, WPARAM wParam, const char* text) {
            const LPARAM lParam = reinterpret_cast<LPARAM>(text);
            LoggedSendMessage(log, where, StatusWindow, message, wParam, lParam);
            LoggedSendMessage(log, where, StatusWindow2, message, wParam, lParam);
        };
        sendBoth(MSGB_CD_BURNER_STATUS, 0, "Preparing files...");

        const std::string root = WithoutTrailingSlashes(InputDir);
        std::vector<std::string> names;
        if (root.empty() || !ReadFolder(root, names) || names.empty()) {
            const std::string text = StringFormat("No files to write to the disc in <%s>", InputDir.c_str());
            LogTo(log, kLogError, StringFormat("%s - %s", where, text.c_str()));
            sendBoth(MSGB_CD_BURNER_ERROR, static_cast<WPARAM>(-1), text.c_str());
            return;
        }
        // The disc holds only what lies inside the folder, each real folder once.
        platform::VisitedFolders visited;
        visited.Enter(root);
        const platform::LinkBound bound(root);
        for (const std::string& name : names) {
            const std::string path = root + "/" + name;
            if (const platform::LinkVerdict verdict = bound.Judge(path);
                !platform::LinkBound::Follows(verdict)) {
                LogTo(log, kLogWarn,
                      StringFormat("%s - <%s> %s; left off the disc", where, path.c_str(),
                                   bound.Reason(verdict).c_str()));
                continue;
            }
            if (IsDirectory(path)) {
                if (visited.Enter(path))
                    CCDBurning->Items.push_back(new CDirObject(log, path, InputDir, visited, bound));
                else
                    LogTo(log, kLogWarn,
                          StringFormat("%s - <%s> leads to a folder already on the disc; left out", where,
                                       path.c_str()));
            } else
                CCDBurning->Items.push_back(new CFileObject(path, log, InputDir));
        }

        sendBoth(MSGB_CD_BURNER_STATUS, 0, "Starting CD-ROM burn...");
        LogTo(log, kLogInfo, "CCDROMBurnAction -> Starting CD-ROM Burn...");
        BurnResult = CCDBurning->Burn();
        if (BurnResult != 0) {
            LogTo(log, kLogWarn,
                  StringFormat("Result [%d] ==> %s", BurnResult, CCDBurning->ErrorText.c_str()));
        } else if (!DicomDirWritten) {
            // The files are on the disc, but a disc without its DICOMDIR is no success.
            const char* text = "The disc was written without a DICOMDIR";
            LogTo(log, kLogWarn, StringFormat("%s - %s", where, text));
            sendBoth(MSGB_CD_BURNER_ERROR, static_cast<WPARAM>(-1), text);
        } else {
            Succeeded = true;
            sendBoth(MSGB_CD_BURNER_ERROR, 0, nullptr);
            LogTo(log, kLogInfo, "CCDROMBurnAction -> Finished CD-ROM Burn");
        }
    } catch (const std::exception& error) {
        LogTo(log, kLogInfo, StringFormat("%s - exception <%s>", where, error.what()));
        throw;
    } catch (...) {
        LogTo(log, kLogInfo, StringFormat("%s - exception: (...)", where));
        throw;
    }
}
