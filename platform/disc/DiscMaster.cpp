// The newer mastering calls: disc master, recorder and data writer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include <libburn/libburn.h>

#include "platform/core/SystemPaths.h"
#include "platform/disc/DataWriter.h"
#include "platform/disc/DiscMaster.h"
#include "platform/disc/DiscRecorder.h"
#include "platform/disc/DiscScript.h"
#include "platform/disc/DriveInfo.h"
#include "platform/disc/ImageStream.h"
#include "platform/disc/LibraryInit.h"

namespace platform::disc {

using namespace burn;

namespace {

// The lock file that stands for exclusive access to a drive, shared by all processes.
std::string LockPathOf(const std::string& uniqueId) {
    std::string name;
    // "/dev/sr0" becomes "_dev_sr0", so the id cannot add folders to the path. The cast is needed
    // because isalnum is undefined for negative char values.
    for (char c : uniqueId)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    std::error_code error;
    // The error is not looked at here: without the folder, opening the lock file fails and
    // AcquireExclusiveAccess returns kAccessDenied.
    std::filesystem::create_directories(RuntimeFolder(), error);
    return RuntimeFolder() + "/disc-" + name + ".lock";
}

// Maps the profile number libburn reports for the loaded disc to a MediaType. Some types have two
// profiles, such as 0x13 and 0x14 for kMediaDvdDashRw; numbers not listed give kMediaUnknown.
int32_t MediaTypeOfProfile(int profile) {
    switch (profile) {
    case 0x08:
        return kMediaCdRom;
    case 0x09:
        return kMediaCdR;
    case 0x0a:
        return kMediaCdRw;
    case 0x10:
        return kMediaDvdRom;
    case 0x11:
        return kMediaDvdDashR;
    case 0x12:
        return kMediaDvdRam;
    case 0x13:
    case 0x14:
        return kMediaDvdDashRw;
    case 0x15:
    case 0x16:
        return kMediaDvdDashRDualLayer;
    case 0x1a:
        return kMediaDvdPlusRw;
    case 0x1b:
        return kMediaDvdPlusR;
    case 0x2a:
        return kMediaDvdPlusRwDualLayer;
    case 0x2b:
        return kMediaDvdPlusRDualLayer;
    case 0x40:
        return kMediaBdRom;
    case 0x41:
    case 0x42:
        return kMediaBdR;
    case 0x43:
        return kMediaBdRe;
    case 0xffff:
        return kMediaDisk;
    default:
        return kMediaUnknown;
    }
}

} // namespace

// ----------------------------------------------------------------------------------- DiscMaster

HRESULT DiscMaster::Create() {
    if (HRESULT scripted = ScriptedResult(Step::MasterCreate); Failed(scripted))
        return scripted;
    // The drives are listed once, here, so the indexes used with GetCount and GetItem stay the
    // same until Create is called again.
    m_drives = EnumerateDrives();
    m_created = true;
    return kOk;
}

HRESULT DiscMaster::IsSupportedEnvironment(bool& supported) {
    supported = false;
    const HRESULT scripted = ScriptedResult(Step::SupportedEnvironment);
    if (Failed(scripted))
        return scripted;
    if (!m_created)
        return kFail;
    // A scripted kFalse is positive and so passes the Failed test above; it makes the answer false
    // while the call itself succeeds.
    supported = scripted != kFalse && !m_drives.empty();
    return kOk;
}

HRESULT DiscMaster::GetCount(int& count) {
    count = static_cast<int>(m_drives.size());
    return m_created ? kOk : kFail;
}

// Valid indexes run from 0 to the count less one. The id is cleared first, so it is empty after
// any failure; a good one is what InitializeDiscRecorder expects.
HRESULT DiscMaster::GetItem(int index, std::string& uniqueId) {
    uniqueId.clear();
    if (HRESULT scripted = ScriptedResult(Step::DeviceUniqueId); Failed(scripted))
        return scripted;
    if (!m_created)
        return kFail;
    if (index < 0 || index >= static_cast<int>(m_drives.size()))
        return kInvalidArg;
    uniqueId = m_drives[index].UniqueId;
    return kOk;
}

// --------------------------------------------------------------------------------- DiscRecorder

DiscRecorder::DiscRecorder() = default;

DiscRecorder::~DiscRecorder() {
    // Nothing is left to undo when the release fails while the recorder goes.
    (void)ReleaseExclusiveAccess();
}

HRESULT DiscRecorder::Create() {
    if (HRESULT scripted = ScriptedResult(Step::RecorderCreate); Failed(scripted))
        return scripted;
    m_created = true;
    return kOk;
}

// Lists the drives anew and keeps a copy of the one whose id matches exactly. With no match the
// recorder keeps its earlier state and the result is kInvalidArg.
HRESULT DiscRecorder::InitializeDiscRecorder(const std::string& uniqueId) {
    if (HRESULT scripted = ScriptedResult(Step::RecorderInitialize); Failed(scripted))
        return scripted;
    if (!m_created)
        return kFail;
    for (const DriveInfo& drive : EnumerateDrives()) {
        if (drive.UniqueId == uniqueId) {
            m_drive = drive;
            m_initialized = true;
            return kOk;
        }
    }
    return kInvalidArg;
}

HRESULT DiscRecorder::GetVolumePathNames(std::vector<std::string>& paths) {
    paths.clear();
    if (HRESULT scripted = ScriptedResult(Step::VolumePaths); Failed(scripted))
        return scripted;
    if (!m_initialized)
        return kFail;
    paths = m_drive.VolumePaths;
    return kOk;
}

// Takes the drive's lock without waiting and leaves the client name in the lock file for
// GetExclusiveAccessOwner to read. The lock lasts as long as m_lockFd stays open.
HRESULT DiscRecorder::AcquireExclusiveAccess(bool /*force*/, const std::string& clientName) {
    if (HRESULT scripted = ScriptedResult(Step::AcquireExclusiveAccess); Failed(scripted))
        return scripted;
    if (!m_initialized)
        return kFail;
    if (DiscScript* script = GetDiscScript(); script && script->HasExclusiveOwner())
        return kDiscRecorderLocked;
    // Asking again while holding is a success. Opening the file a second time would not do, since
    // flock would then conflict with this recorder's own lock.
    if (m_lockFd >= 0)
        return kOk;
    const std::string path = LockPathOf(m_drive.UniqueId);
    int fd = -1;
    // The holder removes the lock file as it lets go: a file locked after its removal is no
    // longer the drive's lock, and the lock is taken again on the file now at the path.
    for (;;) {
        // O_NOFOLLOW refuses a symbolic link at the path, so the truncation below cannot reach
        // another file. O_CLOEXEC keeps the descriptor out of programs started later, which would
        // otherwise hold the lock on after this one closes it.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return kAccessDenied;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return kDiscRecorderLocked;
        }
        struct stat locked {};
        struct stat named {};
        // Say the holder unlinks inode 10 after this process opened it, and another process
        // creates inode 11 at the path. The lock on 10 succeeds here, but 10 and 11 differ, so the
        // loop goes round again. A path that is gone fails lstat and also leads to another round.
        if (::fstat(fd, &locked) == 0 && ::lstat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            break;
        ::close(fd);
    }
    // The old name is wiped only now that the lock is sure to be ours. The name is just
    // information, so failing to write it does not cost the lock.
    if (::ftruncate(fd, 0) == 0) {
        ssize_t written = ::pwrite(fd, clientName.data(), clientName.size(), 0);
        (void)written;
    }
    m_lockFd = fd;
    return kOk;
}

HRESULT DiscRecorder::ReleaseExclusiveAccess() {
    // Releasing without holding is a success, which lets the destructor call this in any state.
    if (m_lockFd < 0)
        return kOk;
    if (HRESULT scripted = ScriptedResult(Step::ReleaseExclusiveAccess); Failed(scripted)) {
        // The lock is still let go: a recorder must never stay held by a dead burn.
        ::close(m_lockFd);
        m_lockFd = -1;
        return scripted;
    }
    // Removed while still held, so that nobody takes a lock on a file about to go.
    ::unlink(LockPathOf(m_drive.UniqueId).c_str());
    ::close(m_lockFd);
    m_lockFd = -1;
    return kOk;
}

// An empty owner with kOk means that no holder was found. A scripted owner comes before the lock
// file.
HRESULT DiscRecorder::GetExclusiveAccessOwner(std::string& owner) {
    owner.clear();
    if (HRESULT scripted = ScriptedResult(Step::ExclusiveAccessOwner); Failed(scripted))
        return scripted;
    if (!m_initialized)
        return kFail;
    if (DiscScript* script = GetDiscScript(); script && script->HasExclusiveOwner()) {
        owner = script->ExclusiveOwner();
        return kOk;
    }
    // Opened without O_CREAT, so that asking for the owner does not leave a lock file behind.
    const int fd = ::open(LockPathOf(m_drive.UniqueId).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kOk;
    // A shared lock is refused while someone holds the exclusive one, so a refusal means the name
    // in the file is current. If it is granted, the drive is free and any text is left over;
    // closing the file drops the shared lock again.
    if (m_lockFd >= 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        char buffer[64] = {};
        // Reads at most 63 bytes, so a longer client name comes back cut.
        const ssize_t got = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
        if (got > 0)
            owner.assign(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return kOk;
}

HRESULT DiscRecorder::EjectMedia() {
    if (HRESULT scripted = ScriptedResult(Step::Eject); Failed(scripted))
        return scripted;
    if (!m_initialized)
        return kFail;
    // A real drive ejects when the write releases it; a pseudo-drive has nothing to eject.
    return kOk;
}

// ----------------------------------------------------------------------------------- DataWriter

HRESULT DataWriter::Create() {
    if (HRESULT scripted = ScriptedResult(Step::FormatCreate); Failed(scripted))
        return scripted;
    // m_created is set only after the libraries are up, so the calls that test it can rely on
    // libburn being started.
    if (!InitializeLibraries())
        return kFail;
    m_created = true;
    return kOk;
}

HRESULT DataWriter::IsRecorderSupported(DiscRecorder* recorder, bool& supported) {
    supported = false;
    const HRESULT scripted = ScriptedResult(Step::RecorderSupported);
    if (Failed(scripted))
        return scripted;
    if (!m_created || !recorder)
        return kPointer;
    // A recorder that is not initialized is no error here, just unsupported; PutRecorder refuses
    // it with kPointer.
    supported = scripted != kFalse && recorder->IsInitialized();
    return kOk;
}

HRESULT DataWriter::PutRecorder(DiscRecorder* recorder) {
    if (HRESULT scripted = ScriptedResult(Step::PutRecorder); Failed(scripted))
        return scripted;
    if (!m_created || !recorder || !recorder->IsInitialized())
        return kPointer;
    // Kept as a plain pointer and not owned: the recorder has to outlive its use by this writer.
    m_recorder = recorder;
    return kOk;
}

HRESULT DataWriter::PutClientName(const std::string& name) {
    if (HRESULT scripted = ScriptedResult(Step::PutClientName); Failed(scripted))
        return scripted;
    if (!m_created)
        return kFail;
    m_clientName = name;
    return kOk;
}

HRESULT DataWriter::GetSupportedMediaTypes(std::vector<int32_t>& types) {
    types.clear();
    if (HRESULT scripted = ScriptedResult(Step::SupportedMediaTypes); Failed(scripted))
        return scripted;
    if (!m_created || !m_recorder)
        return kFail;
    // The list depends on the kind of drive, not on the disc in it; GetCurrentPhysicalMediaType
    // looks at the disc.
    if (m_recorder->Drive().IsPseudoDrive)
        types = {kMediaDisk};
    else
        types = {kMediaCdR,      kMediaCdRw,      kMediaDvdPlusR,          kMediaDvdPlusRw,
                 kMediaDvdDashR, kMediaDvdDashRw, kMediaDvdPlusRDualLayer, kMediaDvdDashRDualLayer,
                 kMediaBdR,      kMediaBdRe};
    return kOk;
}

// Pseudo-drives are answered without touching hardware. A real drive is grabbed, asked for its
// disc and released again. A disc whose profile cannot be read gives kOk with kMediaUnknown.
HRESULT DataWriter::GetCurrentPhysicalMediaType(int32_t& mediaType) {
    mediaType = kMediaUnknown;
    if (HRESULT scripted = ScriptedResult(Step::CurrentMediaType); Failed(scripted))
        return scripted;
    if (!m_created || !m_recorder)
        return kFail;
    if (m_recorder->Drive().IsPseudoDrive) {
        mediaType = kMediaDisk;
        return kOk;
    }
    burn_drive_info* infos = nullptr;
    // A copy, because libburn takes the address as a writable char pointer.
    std::string address = m_recorder->Drive().UniqueId;
    if (burn_drive_scan_and_grab(&infos, address.data(), 1) <= 0 || !infos)
        return kFileNotFound;
    burn_drive* drive = infos[0].drive;
    HRESULT result = kOk;
    // BURN_DISC_EMPTY means that there is no disc in the drive; a blank disc has a status of its
    // own.
    if (burn_disc_get_status(drive) == BURN_DISC_EMPTY) {
        result = kDiscNoMedia;
    } else {
        int profile = 0;
        char name[80] = {};
        if (burn_disc_get_profile(drive, &profile, name) > 0)
            mediaType = MediaTypeOfProfile(profile);
    }
    // Reached with and without a disc. The drive is released, without ejecting, before the info
    // array it came from is freed.
    burn_drive_release(drive, 0);
    burn_drive_info_free(infos);
    return result;
}

HRESULT DataWriter::Write(ImageStream& stream, const ProgressHandler& progress) {
    m_lastError.clear();
    // A cancel left over from an earlier write must not stop this one.
    m_cancel = false;
    if (HRESULT scripted = ScriptedResult(Step::Write); Failed(scripted)) {
        m_lastError = "scripted failure";
        return scripted;
    }
    if (!m_created || !m_recorder) {
        m_lastError = "no recorder";
        return kFail;
    }
    // Write does not take the lock itself: the caller has to hold it through
    // AcquireExclusiveAccess first.
    if (!m_recorder->HasExclusiveAccess()) {
        m_lastError = "the recorder is not held";
        return kDiscRecorderLocked;
    }
    return WriteImageToDrive(m_recorder->Drive(), stream, m_closeMedia, false, m_cancel, progress,
                             m_lastError);
}

} // namespace platform::disc
