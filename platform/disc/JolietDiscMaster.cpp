// The older mastering calls: a staging area (a folder standing in for a compound file) and a
// Joliet disc master that records it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/core/FileDescriptor.h"
#include "platform/core/SystemPaths.h"
#include "platform/disc/DataWriter.h"
#include "platform/disc/DiscScript.h"
#include "platform/disc/DriveInfo.h"
#include "platform/disc/FileSystemImage.h"
#include "platform/disc/ImageStream.h"
#include "platform/disc/JolietDiscMaster.h"
#include "platform/disc/StagingStorage.h"

namespace platform::disc {

namespace fs = std::filesystem;

// ------------------------------------------------------------------------------ StagingStorage

StagingStorage::~StagingStorage() {
    // Set only for roots, so releasing a sub-storage leaves its folder for the root to remove. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    if (m_deleteOnRelease) {
        std::error_code error;
        fs::remove_all(m_path, error);
    }
}

HRESULT StagingStorage::CreateRoot(const std::string& path, bool deleteOnRelease,
                                   std::unique_ptr<StagingStorage>& out) {
    // Must happen before the folder is made: if `out` held a root for the same path with
    // deleteOnRelease, releasing it later would delete the new folder.
    out.reset();
    if (HRESULT scripted = ScriptedResult(Step::V1StagingCreate); Failed(scripted))
        return scripted;
    std::error_code error;
    fs::remove_all(path, error); // created anew, like a compound file made with "create"
    // Answers false without an error when the folder already exists. A path that could not be
    // cleared thus ends in kAccessDenied, and old files do not slip into the new staging area.
    if (!fs::create_directories(path, error) || error)
        return kAccessDenied;
    out.reset(new StagingStorage());
    // Made absolute so that a later change of the working directory cannot alter which folder the
    // destructor removes.
    out->m_path = fs::absolute(path, error).string();
    out->m_deleteOnRelease = deleteOnRelease;
    return kOk;
}

HRESULT StagingStorage::CreateStorage(const std::string& name, std::unique_ptr<StagingStorage>& out) {
    out.reset();
    // The joined path is deleted recursively below, so the name has to pass before it is used.
    if (!IsSafeNameComponent(name))
        return kInvalidArg;
    const std::string path = m_path + "/" + name;
    std::error_code error;
    fs::remove_all(path, error);
    if (!fs::create_directory(path, error) || error)
        return kAccessDenied;
    out.reset(new StagingStorage());
    out->m_path = path;
    return kOk;
}

// With a size of 0 the loop does not run: the stream becomes an empty file and `data` is not read.
HRESULT StagingStorage::CreateStream(const std::string& name, const void* data, size_t size) {
    if (!IsSafeNameComponent(name))
        return kInvalidArg;
    const std::string path = m_path + "/" + name;
    const int fd = OpenPrivateFile(path, O_TRUNC);
    if (fd < 0)
        return kAccessDenied;
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    // write may take less than it was offered: if 4096 of 10000 bytes went out, the next call
    // starts at offset 4096 with 5904 left.
    while (done < size) {
        const ssize_t wrote = ::write(fd, bytes + done, size - done);
        // Interrupted by a signal before anything was written, so the same bytes are tried again.
        if (wrote < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too; otherwise the loop could spin without progress.
        if (wrote <= 0) {
            ::close(fd);
            return kFail;
        }
        done += static_cast<size_t>(wrote);
    }
    // Some file systems report a failed write only on close, so its result decides.
    return ::close(fd) == 0 ? kOk : kFail;
}

// ---------------------------------------------------------------------------- JolietDiscMaster

HRESULT JolietDiscMaster::Create() {
    if (HRESULT scripted = ScriptedResult(Step::V1Create); Failed(scripted))
        return scripted;
    m_created = true;
    return kOk;
}

HRESULT JolietDiscMaster::Open() {
    if (HRESULT scripted = ScriptedResult(Step::V1Open); Failed(scripted))
        return scripted;
    // Create has to succeed first; it is the only place that sets m_created.
    if (!m_created)
        return kFail;
    m_open = true;
    return kOk;
}

HRESULT JolietDiscMaster::ProgressAdvise(Progress progress) {
    if (HRESULT scripted = ScriptedResult(Step::V1ProgressAdvise); Failed(scripted))
        return scripted;
    if (!m_open)
        return kDiscV1NotOpened;
    m_progress = std::move(progress);
    m_advised = true;
    return kOk;
}

HRESULT JolietDiscMaster::ProgressUnadvise() {
    // Needs no open master. With the callbacks emptied, RecordDisc runs silently.
    m_progress = Progress{};
    m_advised = false;
    return kOk;
}

HRESULT JolietDiscMaster::SetActiveJolietFormat() {
    if (HRESULT scripted = ScriptedResult(Step::V1SetFormat); Failed(scripted))
        return scripted;
    if (!m_open)
        return kDiscV1NotOpened;
    m_joliet = true;
    return kOk;
}

HRESULT JolietDiscMaster::EnumerateRecorders(std::vector<DriveInfo>& recorders) {
    // Emptied first, so that a failed call does not leave drives of an earlier one in the list.
    recorders.clear();
    const HRESULT scripted = ScriptedResult(Step::V1EnumerateRecorders);
    if (Failed(scripted))
        return scripted;
    if (!m_open)
        return kDiscV1NotOpened;
    // kFalse is a success code and stands for "no recorders": the call succeeds with an empty
    // list.
    if (scripted == kFalse)
        return kOk;
    recorders = EnumerateDrives();
    return kOk;
}

HRESULT JolietDiscMaster::SetActiveRecorder(const DriveInfo& recorder) {
    if (HRESULT scripted = ScriptedResult(Step::V1SetActiveRecorder); Failed(scripted))
        return scripted;
    if (!m_open)
        return kDiscV1NotOpened;
    // Only a copy is kept and the drive is not opened. One that cannot be opened shows up in
    // RecordDisc as kDiscV1DeviceNotPresent.
    m_recorder = recorder;
    m_hasRecorder = true;
    return kOk;
}

HRESULT JolietDiscMaster::AddData(StagingStorage& storage, bool /*overwrite*/) {
    if (HRESULT scripted = ScriptedResult(Step::V1AddData); Failed(scripted))
        return scripted;
    if (!m_open || !m_joliet)
        return kDiscV1NotOpened;
    // Only the path is kept and the files are read in RecordDisc, so the staging folder must exist
    // until then and later changes to it are recorded too. A second call replaces the first.
    m_stagingPath = storage.Path();
    return kOk;
}

HRESULT JolietDiscMaster::RecordDisc(bool simulate, bool ejectAfterBurn) {
    m_lastError.clear();
    if (HRESULT scripted = ScriptedResult(Step::V1Record); Failed(scripted)) {
        m_lastError = "scripted failure";
        return scripted;
    }
    if (!m_open || !m_hasRecorder)
        return kDiscV1NoActiveRecorder;
    if (m_stagingPath.empty()) {
        m_lastError = "no data to record";
        return kFail;
    }
    // A simulation ends after the state checks: no image is built, no drive opened and no callback
    // called.
    if (simulate)
        return kOk;
    FileSystemImage image;
    HRESULT result = image.Create();
    if (Succeeded(result))
        result = image.GetRoot();
    std::error_code error;
    std::vector<std::string> entries;
    // increment(error) reports a failure through `error`, where ++ would throw.
    for (fs::directory_iterator it(m_stagingPath, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path().string());
    if (error) {
        m_lastError = "cannot read the staging area";
        return kAccessDenied;
    }
    // Directory order is unspecified; sorting adds the entries in the same order each time.
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
        if (Failed(result))
            break;
        // `true` keeps a folder's own name, so the staging area's top level becomes the root of
        // the disc.
        result = image.AddTree(entry, true);
        if (Failed(result))
            m_lastError = image.LastError();
    }
    if (Succeeded(result))
        result = image.CreateResultImage();
    std::shared_ptr<ImageStream> stream;
    if (Succeeded(result))
        result = image.GetImageStream(stream);
    if (Failed(result)) {
        // A failed AddTree has already left its message; this covers the other image steps.
        if (m_lastError.empty())
            m_lastError = image.LastError();
        return result == kDiscImageSizeLimit ? kDiscV1DiscFull : result;
    }
    // Stays false, and the handler below answers true, so a recording cannot be stopped once
    // begun.
    const std::atomic<bool> noCancel{false};
    auto progress = [this](WriteAction action, const WriteProgress& figures) {
        if (action == kActionWritingData && m_progress.BlockProgress)
            m_progress.BlockProgress(figures.LastWrittenLba, figures.SectorCount);
        // Sent at each look at the drive while it closes, and once more after a good write, so
        // ClosingDisc can be called several times.
        if (action == kActionFinalization && m_progress.ClosingDisc)
            m_progress.ClosingDisc();
        return true;
    };
    // `true` closes the disc, so nothing can be added to it later.
    result = WriteImageToDrive(m_recorder, *stream, true, ejectAfterBurn, noCancel, progress, m_lastError);
    if (Succeeded(result) && m_progress.BurnComplete)
        m_progress.BurnComplete();
    // These two results are translated for callers of the older interface; the rest pass through
    // unchanged.
    if (result == kDiscNoMedia)
        return kDiscV1MediumNotPresent;
    if (result == kFileNotFound)
        return kDiscV1DeviceNotPresent;
    return result;
}

HRESULT JolietDiscMaster::Close() {
    // The Joliet format, the callbacks and the created state survive, so after another Open only
    // the recorder and the data have to be set again.
    m_open = false;
    m_hasRecorder = false;
    m_stagingPath.clear();
    return kOk;
}

} // namespace platform::disc
