// Disc mastering: the calls the disc burner, its wrappers and its progress sinks make to put a
// folder tree on a CD or DVD.
//
// - FileSystemImage builds an ISO 9660 image with Joliet names (libisofs) from files and folders
//   on disk; every addition is checked and counted.
// - DiscMaster, DiscRecorder and DataWriter find the drives, take exclusive access to one and
//   write an image to it (libburn): a real drive (/dev/sr*) or a pseudo-drive, an image file,
//   named by PEROVEX_DISC_DRIVE="stdio:/path/disc.iso" (several separated by ";").
// - JolietDiscMaster and StagingStorage are the older way: files are first copied into a staging
//   area, which is then mastered and recorded the same way.
// - DiscScript lets tests make any step fail with a chosen result (ScopedDiscScript).
//
// Results are HRESULT-style numbers: negative is a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::disc {

using HRESULT = int32_t;

inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFalse = 1;
inline constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
inline constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);

// Results of the newer mastering calls.
inline constexpr HRESULT kDiscRequestCancelled = static_cast<HRESULT>(0xC0AA0002);
inline constexpr HRESULT kDiscNoMedia = static_cast<HRESULT>(0xC0AA0202);
inline constexpr HRESULT kDiscMediaIncompatible = static_cast<HRESULT>(0xC0AA0203);
inline constexpr HRESULT kDiscRecorderLocked = static_cast<HRESULT>(0xC0AA0210);
inline constexpr HRESULT kDiscWriteInProgress = static_cast<HRESULT>(0xC0AA0400);
inline constexpr HRESULT kDiscStreamTooLarge = static_cast<HRESULT>(0xC0AA0404);
inline constexpr HRESULT kDiscMediaNotBlank = static_cast<HRESULT>(0xC0AA0405);
inline constexpr HRESULT kDiscWriteFailed = static_cast<HRESULT>(0xC0AA0300);
inline constexpr HRESULT kDiscImageSizeLimit = static_cast<HRESULT>(0xC0AAB120);
inline constexpr HRESULT kDiscItemNotFound = static_cast<HRESULT>(0xC0AAB118);
inline constexpr HRESULT kDiscNameNotUnique = static_cast<HRESULT>(0xC0AAB112);
inline constexpr HRESULT kDiscImageNotReady = static_cast<HRESULT>(0xC0AAB15B);
// Results of the older (Joliet master) calls.
inline constexpr HRESULT kDiscV1MediumNotPresent = static_cast<HRESULT>(0x8004020F);
inline constexpr HRESULT kDiscV1DeviceNotPresent = static_cast<HRESULT>(0x80040213);
inline constexpr HRESULT kDiscV1DiscFull = static_cast<HRESULT>(0x8004021C);
inline constexpr HRESULT kDiscV1NotOpened = static_cast<HRESULT>(0x8004020B);
inline constexpr HRESULT kDiscV1NoActiveRecorder = static_cast<HRESULT>(0x8004020D);

inline bool Succeeded(HRESULT result) {
    return result >= 0;
}
inline bool Failed(HRESULT result) {
    return result < 0;
}

// File systems of an image (combinable bits).
inline constexpr int kFileSystemIso9660 = 1;
inline constexpr int kFileSystemJoliet = 2;
inline constexpr int kFileSystemUdf = 4;

// Physical media types.
enum MediaType : int32_t {
    kMediaUnknown = 0,
    kMediaCdRom = 1,
    kMediaCdR = 2,
    kMediaCdRw = 3,
    kMediaDvdRom = 4,
    kMediaDvdRam = 5,
    kMediaDvdPlusR = 6,
    kMediaDvdPlusRw = 7,
    kMediaDvdPlusRDualLayer = 8,
    kMediaDvdDashR = 9,
    kMediaDvdDashRw = 10,
    kMediaDvdDashRDualLayer = 11,
    kMediaDisk = 12,
    kMediaDvdPlusRwDualLayer = 13,
    kMediaBdRom = 17,
    kMediaBdR = 18,
    kMediaBdRe = 19,
};

// What a write is doing when it reports progress.
enum WriteAction : int32_t {
    kActionValidatingMedia = 0,
    kActionFormattingMedia = 1,
    kActionInitializingHardware = 2,
    kActionCalibratingPower = 3,
    kActionWritingData = 4,
    kActionFinalization = 5,
    kActionCompleted = 6,
};

// The figures of one progress event (all zero except where the action fills them).
struct WriteProgress {
    int32_t ElapsedTime = 0;   // seconds since the write started
    int32_t RemainingTime = 0; // estimated seconds left
    int32_t TotalTime = 0;     // estimated seconds in all
    int32_t StartLba = 0;
    int32_t SectorCount = 0;
    int32_t LastReadLba = 0;
    int32_t LastWrittenLba = 0;
    int32_t TotalSystemBuffer = 0;
    int32_t UsedSystemBuffer = 0;
    int32_t FreeSystemBuffer = 0;
};

// Disc sector size.
inline constexpr int64_t kSectorBytes = 2048;

// ---------------------------------------------------------------------------------------------
// Scripted failures for tests.

enum class Step {
    // Newer mastering.
    MasterCreate,
    SupportedEnvironment, // kFalse: "no writable devices"
    DeviceUniqueId,
    RecorderCreate,
    RecorderInitialize,
    VolumePaths,
    AcquireExclusiveAccess,
    ExclusiveAccessOwner,
    FormatCreate,
    RecorderSupported, // kFalse: "not supported"
    PutRecorder,
    PutClientName,
    SupportedMediaTypes,
    CurrentMediaType,
    ImageCreate,
    ImageRoot,
    AddTree,
    CreateResultImage,
    ImageStream,
    Write,
    Eject,
    ReleaseExclusiveAccess,
    // Older mastering.
    V1Create,
    V1Open,
    V1ProgressAdvise,
    V1SetFormat,
    V1EnumerateRecorders, // kFalse: no recorder
    V1SetActiveRecorder,
    V1StagingCreate,
    V1AddData,
    V1Record,
};
const char* StepName(Step step);

class DiscScript {
public:
    // From call number `after` + 1 of `step` on, the next `times` calls (-1: all) give `result`.
    void Fail(Step step, HRESULT result, int times = -1, int after = 0);
    // Another program holds exclusive access to every recorder, under this name.
    void SetExclusiveOwner(std::string owner);
    // The media type reported by every drive (instead of the real one).
    void SetMediaType(int32_t mediaType);
    // Number of calls made so far of `step`.
    int Calls(Step step) const;

    // The scripted result of the next call of `step` (counts the call); kOk when none.
    HRESULT Next(Step step);
    bool HasExclusiveOwner() const;
    std::string ExclusiveOwner() const;
    bool HasMediaType() const;
    int32_t MediaTypeOverride() const;

private:
    struct Failure {
        HRESULT result;
        int times;
        int after;
    };
    mutable std::mutex m_mutex;
    std::multimap<Step, Failure> m_failures;
    std::map<Step, int> m_calls;
    std::string m_owner;
    bool m_hasOwner = false;
    int32_t m_mediaType = 0;
    bool m_hasMediaType = false;
};

// The script in force, or null.
DiscScript* GetDiscScript();
// The scripted result of a call of `step` (kOk without a script).
HRESULT ScriptedResult(Step step);

// Installs a script for the whole process for the object's lifetime.
class ScopedDiscScript {
public:
    ScopedDiscScript();
    ~ScopedDiscScript();
    ScopedDiscScript(const ScopedDiscScript&) = delete;
    ScopedDiscScript& operator=(const ScopedDiscScript&) = delete;
    DiscScript& script() { return m_script; }

private:
    DiscScript m_script;
    DiscScript* m_previous;
};

// ---------------------------------------------------------------------------------------------
// Drives.

struct DriveInfo {
    std::string UniqueId; // the drive's address: "stdio:/path" or "/dev/srN"
    std::string Vendor;
    std::string Product;
    bool IsPseudoDrive = false;
    std::vector<std::string> VolumePaths; // where the drive's disc is mounted
};

// The pseudo-drives of PEROVEX_DISC_DRIVE first, then the real drives.
std::vector<DriveInfo> EnumerateDrives();

// ---------------------------------------------------------------------------------------------
// The image.

// A finished image, ready to be written once.
class ImageStream {
public:
    ~ImageStream();
    int64_t SectorCount() const { return m_sectors; }
    int64_t FileCount() const { return m_files; }
    // The libisofs image handle and its file systems (internal).
    void* Image() const { return m_image; }
    int FileSystems() const { return m_fileSystems; }

private:
    friend class FileSystemImage;
    void* m_image = nullptr; // IsoImage*
    int m_fileSystems = kFileSystemIso9660 | kFileSystemJoliet;
    int64_t m_sectors = 0;
    int64_t m_files = 0;
};

class FileSystemImage {
public:
    FileSystemImage();
    ~FileSystemImage();
    FileSystemImage(const FileSystemImage&) = delete;
    FileSystemImage& operator=(const FileSystemImage&) = delete;

    HRESULT Create();
    void SetFileSystemsToCreate(int fileSystems) { m_fileSystems = fileSystems; }
    void SetVolumeName(std::string name) { m_volumeName = std::move(name); }
    // Capacity of the media type (0: unlimited).
    HRESULT ChooseImageDefaultsForMediaType(int32_t mediaType);
    // Checks that the image has a root to add to.
    HRESULT GetRoot();
    // Adds a file, or a folder with everything below it, under the root (`includeBaseDirectory`:
    // the folder itself, else only its content). Every file must be readable; a failure adds
    // nothing.
    HRESULT AddTree(const std::string& sourcePath, bool includeBaseDirectory);
    // Lays the image out; fails when it would not fit the media.
    HRESULT CreateResultImage();
    // The image to write; the image object must not be used afterwards.
    HRESULT GetImageStream(std::shared_ptr<ImageStream>& stream);

    int64_t FileCount() const { return m_files; }
    int64_t DirectoryCount() const { return m_directories; }
    int64_t FreeMediaBlocks() const { return m_freeBlocks; }
    const std::string& LastError() const { return m_lastError; }

private:
    HRESULT AddFolderContent(void* isoDir, const std::string& folder, int64_t& files, int64_t& dirs);
    void* m_image = nullptr; // IsoImage*
    int m_fileSystems = kFileSystemIso9660 | kFileSystemJoliet;
    std::string m_volumeName;
    int64_t m_freeBlocks = 0;
    int64_t m_files = 0;
    int64_t m_directories = 0;
    int64_t m_sectors = 0;
    bool m_resultCreated = false;
    std::string m_lastError;
};

// ---------------------------------------------------------------------------------------------
// Newer mastering: master, recorder, data writer.

class DiscMaster {
public:
    HRESULT Create();
    HRESULT IsSupportedEnvironment(bool& supported);
    HRESULT GetCount(int& count);
    HRESULT GetItem(int index, std::string& uniqueId);

private:
    bool m_created = false;
    std::vector<DriveInfo> m_drives;
};

class DiscRecorder {
public:
    DiscRecorder();
    ~DiscRecorder();
    DiscRecorder(const DiscRecorder&) = delete;
    DiscRecorder& operator=(const DiscRecorder&) = delete;

    HRESULT Create();
    HRESULT InitializeDiscRecorder(const std::string& uniqueId);
    HRESULT GetVolumePathNames(std::vector<std::string>& paths);
    HRESULT AcquireExclusiveAccess(bool force, const std::string& clientName);
    HRESULT ReleaseExclusiveAccess();
    HRESULT GetExclusiveAccessOwner(std::string& owner);
    HRESULT EjectMedia();

    const DriveInfo& Drive() const { return m_drive; }
    bool IsInitialized() const { return m_initialized; }
    bool HasExclusiveAccess() const { return m_lockFd >= 0; }

private:
    bool m_created = false;
    bool m_initialized = false;
    DriveInfo m_drive;
    int m_lockFd = -1;
};

class DataWriter {
public:
    // Called on the writing thread for each progress event; return false to cancel the write.
    using ProgressHandler = std::function<bool(WriteAction action, const WriteProgress& progress)>;

    HRESULT Create();
    HRESULT IsRecorderSupported(DiscRecorder* recorder, bool& supported);
    HRESULT PutRecorder(DiscRecorder* recorder);
    HRESULT PutClientName(const std::string& name);
    HRESULT GetSupportedMediaTypes(std::vector<int32_t>& types);
    HRESULT GetCurrentPhysicalMediaType(int32_t& mediaType);
    void PutForceMediaToBeClosed(bool close) { m_closeMedia = close; }
    // Writes the image; progress events arrive on the calling thread while it runs.
    HRESULT Write(ImageStream& stream, const ProgressHandler& progress);
    // Asks a running write to stop (any thread).
    void CancelWrite() { m_cancel = true; }

    const std::string& LastError() const { return m_lastError; }

private:
    bool m_created = false;
    DiscRecorder* m_recorder = nullptr;
    std::string m_clientName;
    bool m_closeMedia = true;
    std::atomic<bool> m_cancel{false};
    std::string m_lastError;
};

// Writes `stream` to the drive at `address`. Internal to the writers; progress as above.
HRESULT WriteImageToDrive(const DriveInfo& drive, ImageStream& stream, bool closeMedia, bool eject,
                          const std::atomic<bool>& cancel, const DataWriter::ProgressHandler& progress,
                          std::string& error);

// ---------------------------------------------------------------------------------------------
// Older mastering: a staging area mastered with Joliet names.

// A folder standing in for a compound file: sub-storages are folders, streams are files. A root
// storage made with deleteOnRelease is removed with everything in it when released.
class StagingStorage {
public:
    ~StagingStorage();
    StagingStorage(const StagingStorage&) = delete;
    StagingStorage& operator=(const StagingStorage&) = delete;

    static HRESULT CreateRoot(const std::string& path, bool deleteOnRelease,
                              std::unique_ptr<StagingStorage>& out);
    HRESULT CreateStorage(const std::string& name, std::unique_ptr<StagingStorage>& out);
    // Creates (replaces) the stream `name` holding `size` bytes of `data`.
    HRESULT CreateStream(const std::string& name, const void* data, size_t size);
    const std::string& Path() const { return m_path; }

private:
    StagingStorage() = default;
    std::string m_path;
    bool m_deleteOnRelease = false;
};

class JolietDiscMaster {
public:
    struct Progress {
        std::function<void(int completed, int total)> BlockProgress;
        std::function<void()> ClosingDisc;
        std::function<void()> BurnComplete;
    };

    HRESULT Create();
    HRESULT Open();
    HRESULT ProgressAdvise(Progress progress);
    HRESULT ProgressUnadvise();
    HRESULT SetActiveJolietFormat();
    HRESULT EnumerateRecorders(std::vector<DriveInfo>& recorders);
    HRESULT SetActiveRecorder(const DriveInfo& recorder);
    // Takes the staging area's content as the disc's content.
    HRESULT AddData(StagingStorage& storage, bool overwrite);
    HRESULT RecordDisc(bool simulate, bool ejectAfterBurn);
    HRESULT Close();

    const std::string& LastError() const { return m_lastError; }

private:
    bool m_created = false;
    bool m_open = false;
    bool m_joliet = false;
    bool m_hasRecorder = false;
    DriveInfo m_recorder;
    std::string m_stagingPath;
    Progress m_progress;
    bool m_advised = false;
    std::string m_lastError;
};

} // namespace platform::disc
