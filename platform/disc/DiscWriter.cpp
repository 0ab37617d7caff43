// Writing an image to a drive with libburn: a real drive or a "stdio:" image file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <libburn/libburn.h>

#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/disc/DataWriter.h"
#include "platform/disc/DriveInfo.h"
#include "platform/disc/ImageStream.h"
#include "platform/disc/LibraryInit.h"

namespace platform::disc {

using namespace burn;

namespace {

// Releases everything a write set up, in reverse order.
struct BurnSession {
    // Filled by GrabBlankDrive and stays null when the drive could not be opened.
    burn_drive_info* infos = nullptr;
    // Taken from infos[0], so it has to be released before `infos` is freed.
    burn_drive* drive = nullptr;
    // Read only by the destructor: the disc comes out when the drive is released, after a failure
    // as well as after a good write.
    bool eject = false;
    burn::burn_source* source = nullptr;
    burn_disc* disc = nullptr;
    burn_session* session = nullptr;
    burn_track* track = nullptr;
    burn_write_opts* options = nullptr;

    // A write can stop at any step, so each member is tested on its own. Options and track go
    // before the drive they were prepared for. libburn counts references to tracks, sessions and
    // sources, so freeing one here drops this object's hold and leaves the disc's own to the
    // library.
    ~BurnSession() {
        if (options)
            burn_write_opts_free(options);
        if (track)
            burn_track_free(track);
        if (session)
            burn_session_free(session);
        if (disc)
            burn_disc_free(disc);
        if (source)
            burn_source_free(source);
        if (drive)
            burn_drive_release(drive, eject ? 1 : 0);
        if (infos)
            burn_drive_info_free(infos);
    }
};

// Whole seconds, cut off rather than rounded: 1999 ms gives 1. The monotonic clock keeps a change
// of the system time out of the result.
int32_t Seconds(int64_t startMs) {
    return static_cast<int32_t>((GetClock().MonotonicMs() - startMs) / 1000);
}

// Hands progress events to the caller's handler; once the handler or the cancel flag asked to stop,
// every later event answers false.
class ProgressReporter {
public:
    ProgressReporter(const std::atomic<bool>& cancel, const DataWriter::ProgressHandler& progress)
        : m_cancel(cancel), m_progress(progress) {}
    // An empty handler counts as consent. The flag is read after the handler has run, so a handler
    // that sets it stops the write with the same event.
    bool operator()(WriteAction action, const WriteProgress& figures) {
        if (m_progress && !m_progress(action, figures))
            m_cancelled = true;
        if (m_cancel)
            m_cancelled = true;
        return !m_cancelled;
    }
    bool Cancelled() const { return m_cancelled; }

private:
    // Both references must outlive the reporter. The flag is atomic so that another thread may set
    // it during the write.
    const std::atomic<bool>& m_cancel;
    const DataWriter::ProgressHandler& m_progress;
    bool m_cancelled = false;
};

// The pseudo-drive's file is replaced by the new image, so it always holds a blank disc.
HRESULT EmptyPseudoDrive(const DriveInfo& drive, std::string& error) {
    if (!drive.IsPseudoDrive)
        return kOk;
    // Drops the six characters of "stdio:", so "stdio:/tmp/a.iso" becomes "/tmp/a.iso". A shorter
    // id would make substr throw.
    const std::string path = drive.UniqueId.substr(6);
    const int fd = OpenPrivateFile(path, O_TRUNC); // the image holds study data
    if (fd < 0) {
        error = "cannot create the image file <" + path + ">: " + std::strerror(errno);
        return kAccessDenied;
    }
    ::close(fd);
    return kOk;
}

// The drive is stored in `burn` before its disc is examined, so a refusal below still releases it
// through the destructor.
HRESULT GrabBlankDrive(const DriveInfo& drive, BurnSession& burn, std::string& error) {
    // A copy, because libburn takes the address as a writable char pointer.
    std::string address = drive.UniqueId;
    // The last argument asks the drive to load its disc, closing the tray if it can.
    if (burn_drive_scan_and_grab(&burn.infos, address.data(), 1) <= 0 || !burn.infos) {
        burn.infos = nullptr;
        error = "cannot open the drive <" + drive.UniqueId + ">";
        return kFileNotFound;
    }
    burn.drive = burn.infos[0].drive;
    const enum burn_disc_status status = burn_disc_get_status(burn.drive);
    // The two names are easily confused: EMPTY means that no disc is present, BLANK that a disc is
    // there with nothing on it. Whatever is not BLANK is refused, also a disc that could take
    // another session.
    if (status == BURN_DISC_EMPTY) {
        error = "no disc in the drive";
        return kDiscNoMedia;
    }
    if (status != BURN_DISC_BLANK) {
        error = "the disc is not blank";
        return kDiscMediaNotBlank;
    }
    return kOk;
}

// One data track of one session whose bytes the image produces.
HRESULT PutImageOnTrack(ImageStream& stream, BurnSession& burn, std::string& error) {
    IsoWriteOpts* isoOptions = nullptr;
    if (iso_write_opts_new(&isoOptions, 0) < 0) {
        error = "out of memory";
        return kOutOfMemory;
    }
    ConfigureWriteOptions(isoOptions, stream.FileSystems());
    ::burn_source* isoSource = nullptr;
    const int rc =
        iso_image_create_burn_source(static_cast<IsoImage*>(stream.Image()), isoOptions, &isoSource);
    // libisofs has copied what it needs, so the options are freed before the result is looked at
    // and no return path has to do it.
    iso_write_opts_free(isoOptions);
    // The two libraries declare the same structure under two type names; the cast changes only the
    // type of the pointer.
    burn.source = reinterpret_cast<burn::burn_source*>(isoSource);
    if (rc < 0 || !burn.source) {
        // Keeps the destructor from freeing a source that a failed call may have left behind.
        burn.source = nullptr;
        error = "cannot produce the image";
        return kFail;
    }
    burn.disc = burn_disc_create();
    burn.session = burn_session_create();
    burn.track = burn_track_create();
    // One check is enough for all three, since the destructor frees those that were made.
    if (!burn.disc || !burn.session || !burn.track) {
        error = "out of memory";
        return kOutOfMemory;
    }
    burn_disc_add_session(burn.disc, burn.session, BURN_POS_END);
    // Mode 1 data with no offset and no tail; the 1 pads an incomplete last sector.
    burn_track_define_data(burn.track, 0, 0, 1, BURN_MODE1);
    if (burn_track_set_source(burn.track, burn.source) != BURN_SOURCE_OK) {
        error = "the drive does not take the image";
        return kFail;
    }
    burn_session_add_track(burn.session, burn.track, BURN_POS_END);
    return kOk;
}

// Runs after PutImageOnTrack, because libburn picks the write type by checking the finished layout
// in `burn.disc` against the drive and its disc.
HRESULT ChooseWriteOptions(bool closeMedia, BurnSession& burn, std::string& error) {
    burn.options = burn_write_opts_new(burn.drive);
    burn_write_opts_set_perform_opc(burn.options, 0);
    // 0 closes the disc for good, 1 leaves it open for a further session.
    burn_write_opts_set_multi(burn.options, closeMedia ? 0 : 1);
    burn_write_opts_set_simulate(burn.options, 0);
    burn_write_opts_set_underrun_proof(burn.options, 1);
    // libburn expects a buffer of at least this length; the zeros make it a valid empty string if
    // no reason is written.
    char reasons[BURN_REASONS_LEN] = {};
    if (burn_write_opts_auto_write_type(burn.options, burn.disc, reasons, 0) == BURN_WRITE_NONE) {
        error = std::string("the disc cannot be written: ") + reasons;
        return kDiscMediaIncompatible;
    }
    return kOk;
}

// The progress event of one look at the drive while it writes.
WriteProgress ProgressOf(enum burn_drive_status state, const burn_progress& figures, int32_t sectors,
                         int64_t startMs, WriteAction& action) {
    WriteProgress event;
    event.ElapsedTime = Seconds(startMs);
    action = kActionWritingData;
    // The other states count as writing, but only the two tested next carry sector figures.
    if (state == BURN_DRIVE_CLOSING_TRACK || state == BURN_DRIVE_CLOSING_SESSION)
        action = kActionFinalization;
    if (state == BURN_DRIVE_WRITING || state == BURN_DRIVE_WRITING_PREGAP) {
        event.StartLba = figures.start_sector;
        // The drive may not know the track's length yet; the image's own count stands in.
        event.SectorCount = figures.sectors > 0 ? figures.sectors : sectors;
        event.LastWrittenLba = figures.sector;
        event.LastReadLba = figures.sector + static_cast<int32_t>(figures.buffered_bytes / kSectorBytes);
        event.TotalSystemBuffer = static_cast<int32_t>(figures.buffer_capacity);
        event.FreeSystemBuffer = static_cast<int32_t>(figures.buffer_available);
        event.UsedSystemBuffer = event.TotalSystemBuffer - event.FreeSystemBuffer;
    }
    // Extrapolates from the average speed so far: 100 s for 200 of 600 sectors gives a total of
    // 300 s with 200 s remaining. Without a written sector there is no speed, and the test also
    // avoids a division by zero.
    if (event.LastWrittenLba > 0 && event.SectorCount > 0) {
        event.TotalTime = static_cast<int32_t>(static_cast<double>(event.ElapsedTime) / event.LastWrittenLba *
                                               event.SectorCount);
        event.RemainingTime = event.TotalTime - event.ElapsedTime;
    }
    return event;
}

// Starts the write and reports its progress until the drive is idle again; a cancel asks the drive
// to stop and reports nothing more.
void WriteAndFollow(BurnSession& burn, ProgressReporter& report, int32_t sectors, int64_t startMs) {
    // Returns at once; libburn writes on a thread of its own while this one polls.
    burn_disc_write(burn.options, burn.disc);
    while (burn_drive_get_status(burn.drive, nullptr) == BURN_DRIVE_SPAWNING)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool cancelRequested = false;
    for (;;) {
        burn_progress figures{};
        const enum burn_drive_status state = burn_drive_get_status(burn.drive, &figures);
        // The only way out, also after a cancel: `burn` must not release a drive that is still
        // working.
        if (state == BURN_DRIVE_IDLE)
            break;
        // A stop noted by `report` in one round reaches the drive in the next. The local flag
        // makes sure it is sent once.
        if (report.Cancelled() && !cancelRequested) {
            burn_drive_cancel(burn.drive);
            cancelRequested = true;
        }
        WriteAction action = kActionWritingData;
        const WriteProgress event = ProgressOf(state, figures, sectors, startMs, action);
        if (!cancelRequested)
            report(action, event);
        // Limits the handler to at most fifty events a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The last events of a good write: all sectors written, the disc closed, the write completed.
void ReportCompletion(ProgressReporter& report, int32_t sectors, int64_t startMs) {
    // Polling can miss the last sectors, or a short write altogether, so the full count is sent
    // once more. The answers are ignored because the disc is already written.
    WriteProgress last;
    last.ElapsedTime = Seconds(startMs);
    last.TotalTime = last.ElapsedTime;
    last.SectorCount = sectors;
    last.LastReadLba = sectors;
    last.LastWrittenLba = sectors;
    report(kActionWritingData, last);
    WriteProgress closing;
    closing.ElapsedTime = last.ElapsedTime;
    closing.TotalTime = last.ElapsedTime;
    report(kActionFinalization, closing);
    report(kActionCompleted, WriteProgress{});
}

} // namespace

// Failures leave their reason in `error`; a cancel returns kDiscRequestCancelled and leaves
// `error` as it was.
HRESULT WriteImageToDrive(const DriveInfo& drive, ImageStream& stream, bool closeMedia, bool eject,
                          const std::atomic<bool>& cancel, const DataWriter::ProgressHandler& progress,
                          std::string& error) {
    ProgressReporter report(cancel, progress);
    if (!InitializeLibraries()) {
        error = "the disc libraries could not be started";
        return kFail;
    }
    if (!stream.Image()) {
        error = "no image to write";
        return kDiscImageNotReady;
    }
    const int64_t startMs = GetClock().MonotonicMs();
    if (!report(kActionValidatingMedia, WriteProgress{}))
        return kDiscRequestCancelled;
    // Comes before the drive is grabbed, since an old image in the file would read as a disc that
    // is not blank. It follows the first event, so a cancel there keeps the old image.
    if (HRESULT result = EmptyPseudoDrive(drive, error); Failed(result))
        return result;

    // From here on each return releases the drive and what was built for it.
    BurnSession burn;
    burn.eject = eject && !drive.IsPseudoDrive;
    if (HRESULT result = GrabBlankDrive(drive, burn, error); Failed(result))
        return result;
    if (!report(kActionInitializingHardware, WriteProgress{}))
        return kDiscRequestCancelled;
    if (HRESULT result = PutImageOnTrack(stream, burn, error); Failed(result))
        return result;
    if (HRESULT result = ChooseWriteOptions(closeMedia, burn, error); Failed(result))
        return result;

    const int32_t sectors = static_cast<int32_t>(stream.SectorCount());
    WriteAndFollow(burn, report, sectors, startMs);
    // Asked while `burn` still holds the drive.
    const bool wroteWell = burn_drive_wrote_well(burn.drive) != 0;
    // Goes before the drive's verdict, because a stopped write may also count as a failed one. A
    // stop asked for with the last polled event is reported as a cancel even if the drive
    // finished.
    if (report.Cancelled())
        return kDiscRequestCancelled;
    if (!wroteWell) {
        error = "the drive reported a failed write";
        return kDiscWriteFailed;
    }
    ReportCompletion(report, sectors, startMs);
    return kOk;
}

} // namespace platform::disc
