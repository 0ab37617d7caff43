/*
 * Turns the manager's events into state that transfer threads can wait on. ReceiveCallback filters
 * an event, records it under m_mutex in the session state, the job's track and the snapshots,
 * queues any window messages, and then wakes the waiters. The three public waits share one loop,
 * Wait, which tests a predicate over that recorded state and, for a file, also sends the queued
 * messages with the mutex released. A transfer calls ExpectFile before its file can report,
 * because file events that match no expected file are dropped, and EndFile when it is finished
 * with the status context.
 */
#include "ruft/session/RuftCallback.h"

#include <atomic>
#include <chrono>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "ruft/TarvoStatusContext.h"

using Tarvo::RuftManager::FileStats;
using Tarvo::RuftManager::JobStats;

namespace {

constexpr const char* kWhere = "ReceiveCallback";
// How often a wait looks at its cancel event and its deadline.
constexpr std::chrono::milliseconds kWaitSlice{50};

// Numbers the callbacks of the process for their log lines; the increment comes before the read,
// so the first one logs as <0001>.
std::atomic<int> g_sequence{0};

// These four events must match the expected file to be taken in; session and other events pass
// that filter for any job.
bool IsFileEvent(int event) {
    return event == Tarvo::RuftManager::F_EVENT_FILE_ERROR ||
           event == Tarvo::RuftManager::F_EVENT_FILE_START ||
           event == Tarvo::RuftManager::F_EVENT_FILE_STOP || event == Tarvo::RuftManager::F_EVENT_PROGRESS;
}

} // namespace

// The numbers mirror RuftSessionState, so a new state needs a case here or it reads "Undefined".
const char* RuftSessionStateName(int state) {
    switch (state) {
    case 1:
        return "Initialized";
    case 2:
        return "SessionStart";
    case 3:
        return "FileStop";
    case 4:
        return "FileError";
    case 5:
        return "SessionStop";
    case 6:
        return "SessionError";
    default:
        return "Undefined";
    }
}

std::string RuftEventName(int event) {
    static const char* const names[] = {"",
                                        "F_EVENT_CONNECTING",
                                        "F_EVENT_FILE_ERROR",
                                        "F_EVENT_FILE_START",
                                        "F_EVENT_FILE_STOP",
                                        "F_EVENT_PROGRESS",
                                        "F_EVENT_RATE_MODIFICATION",
                                        "F_EVENT_SESSION_ERROR",
                                        "F_EVENT_SESSION_START",
                                        "F_EVENT_SESSION_STOP"};
    // The event code is the index into the table, so the order of the names matters and the range
    // check must match its ten entries. Code 4 gives "<F_EVENT_FILE_STOP>", 19 characters, which
    // the format then fills with 13 blanks on the right.
    const std::string name =
        event >= 0 && event <= 9 ? names[event] : StringFormat("Unknown Event Code <%d>", event);
    return StringFormat("%-32s", ("<" + name + ">").c_str());
}

// A missing block, or a block without an event, counts as not cancelled.
bool IsCancelSignalled(const EventManagementBlock* cancel) {
    return cancel && cancel->m_event && cancel->m_event->IsSignalled();
}

RuftCallback::RuftCallback(CLog* logger) : m_logger(logger), m_sequenceNumber(++g_sequence) {}

RuftCallback::~RuftCallback() = default;

void RuftCallback::LogLine(const std::string& text) const {
    LogTo(m_logger, kLogInfo, text);
}

// For callers that do not hold m_mutex. The mutex is not recursive, so ReceiveCallback, which
// holds it already, uses RateLocked instead.
float RuftCallback::GetTransferRateKBps(const FileStats* fileStats) {
    std::lock_guard guard(m_mutex);
    return RateLocked(fileStats);
}

// The caller holds m_mutex, which also guards the stopwatch. Example: 2048000 bytes after 4000 ms
// are 2000 KB in 4 s, so the rate is 500.
float RuftCallback::RateLocked(const FileStats* fileStats) {
    if (!fileStats)
        return 0;
    const auto elapsed = static_cast<uint32_t>(m_stopWatch.GetElapsedMilliseconds());
    // Guards the division below in the first millisecond of a file.
    if (elapsed == 0)
        return 0;
    return static_cast<float>((static_cast<double>(fileStats->bytes_written) * (1.0 / 1024)) /
                              (elapsed / 1000.0));
}

bool RuftCallback::IsOfExpectedFile(const JobStats& job, const FileStats& file) const {
    // An empty name never matches, so a file event that arrives without a file name is dropped as
    // well.
    if (!m_expected.active || job.job_id != m_expected.jobId || file.filename.empty())
        return false;
    // A report may carry the name of either end of the transfer; the comparison is exact,
    // including case.
    return file.filename == m_expected.source ||
           (!m_expected.destination.empty() && file.filename == m_expected.destination);
}

// Copies all that the messages need out of the status context while the caller holds the lock, so
// that SendProgress can work later without the context. With no context `send` stays false and
// nothing is queued.
RuftCallback::Progress RuftCallback::PrepareProgress(const FileStats& file, float rate, bool stop) const {
    Progress progress;
    const TarvoStatusContext* context = m_expected.context;
    if (!context)
        return progress;
    progress.send = true;
    progress.stop = stop;
    progress.window = context->StatusWindow;
    progress.window2 = context->StatusWindow2;
    progress.jobIndex = context->JobIndex;
    const auto rateWord = static_cast<uint32_t>(static_cast<int32_t>(rate));
    // Packs three values into one word: the transfer state in bits 0 to 7, the job index in bits 8
    // to 15 and the whole-number rate from bit 16 up. Rate 500, index 2 and state 3 give 500 *
    // 65536 + 2 * 256 + 3 = 32768515. The fields stay apart only while index and state fit in 8
    // bits.
    progress.word = (((rateWord << 8) | static_cast<uint32_t>(context->JobIndex)) << 8) |
                    static_cast<uint32_t>(context->TransferState);
    const auto low = static_cast<uint32_t>(file.bytes_written);
    // The unit depends on the event: 10240 bytes written go out as 10 (kilobytes) on a stop but as
    // 10240 (bytes) on progress.
    progress.bytes = stop ? static_cast<int32_t>(low) / 1024 : static_cast<int64_t>(low);
    if (stop) {
        progress.size = context->OriginalLength;
    } else {
        // An empty file has no meaningful fraction and would divide by zero, so it counts as 0.
        const float fraction =
            file.file_size == 0 ? 0.0f
                                : static_cast<float>(file.bytes_written) / static_cast<float>(file.file_size);
        // Progress is scaled to the context's original length, not to the size the manager
        // reports: 250 of 1000 bytes written with an original length of 8000 gives 2000.
        progress.size = static_cast<int64_t>(static_cast<double>(context->OriginalLength) * fraction);
    }
    progress.rate = rate;
    return progress;
}

// Must run without m_mutex, since sending to a window of another thread blocks until that window
// has handled the message. It reads only the copied values and the logger.
void RuftCallback::SendProgress(const Progress& progress) const {
    if (!progress.send)
        return;
    const char* where =
        progress.stop ? "Tarvo::RuftManager::F_EVENT_FILE_STOP" : "Tarvo::RuftManager::F_EVENT_PROGRESS";
    LoggedSendMessage(m_logger, "RuftCallback::ReceiveCallback", progress.window, MSG_TRANSFER_UPDATE,
                      progress.word, static_cast<LPARAM>(progress.bytes));
    LoggedSendMessage(m_logger, where, progress.window2, MSGB_TRANSFER_UPDATE_FILESIZE,
                      static_cast<WPARAM>(progress.jobIndex), static_cast<LPARAM>(progress.size));
    SendSpeedUpdate(m_logger, where, progress.window2, static_cast<WPARAM>(progress.jobIndex), progress.rate);
}

void RuftCallback::ReceiveCallback(int32_t event, const JobStats* jobStats, const FileStats* fileStats) {
    static const JobStats kNoJob;
    static const FileStats kNoFile;
    // Blank statistics stand in for null pointers, so the code below can read the fields without
    // checks.
    const JobStats& job = jobStats ? *jobStats : kNoJob;
    const FileStats& file = fileStats ? *fileStats : kNoFile;
    {
        std::lock_guard guard(m_mutex);
        if (IsFileEvent(event) && !IsOfExpectedFile(job, file))
            return; // a file no transfer waits for now: a late report, or a file added twice
        if (m_expected.active && m_expected.ended) {
            // The file's outcome is in; what its job does next is for the next transfer to see.
            if (event == Tarvo::RuftManager::F_EVENT_SESSION_STOP ||
                event == Tarvo::RuftManager::F_EVENT_SESSION_ERROR) {
                // Only the track is updated here; state, snapshots and event time keep describing
                // the finished file.
                JobTrack& track = m_jobs[job.job_id];
                track.ended = true;
                // A failure sticks: a session stop that follows a session error leaves `failed`
                // set.
                track.failed = track.failed || event == Tarvo::RuftManager::F_EVENT_SESSION_ERROR;
            }
            // This path does not notify, so a wait in progress picks up the changed track when its
            // current slice runs out.
            return;
        }
        Progress progress;
        m_busy = true;
        m_lastEvent = event;
        // Takes the raw pointer rather than `file`, so missing statistics give a rate of 0.
        const float rate = RateLocked(fileStats);
        // An empty focus follows every job. The focus limits only the session state and the
        // snapshots; the tracks are kept for all jobs, so a wait on an unfocused job still ends.
        const bool focused = m_focusJob.empty() || job.job_id == m_focusJob;
        // Decides whether the event moves m_lastEventMs. Session events of other jobs do not, so
        // they cannot make a silent transfer look active.
        const bool counted = IsFileEvent(event) || (m_expected.active && job.job_id == m_expected.jobId);
        // The first event of a job creates its entry, which then stays until ForgetJob.
        JobTrack& track = m_jobs[job.job_id];
        switch (event) {
        case Tarvo::RuftManager::F_EVENT_SESSION_START:
            track.ready = true;
            if (focused)
                m_state = RuftSessionState::SessionStart;
            break;
        case Tarvo::RuftManager::F_EVENT_FILE_START:
            m_stopWatch.Start();
            m_expected.eventSeen = true;
            break;
        case Tarvo::RuftManager::F_EVENT_PROGRESS:
            m_expected.eventSeen = true;
            progress = PrepareProgress(file, rate, false);
            break;
        case Tarvo::RuftManager::F_EVENT_FILE_STOP:
            // Counts failed files too. It rises at most once per ExpectFile, because `ended` turns
            // away every later event until the next file is expected.
            ++m_filesDone;
            m_state = RuftSessionState::FileStop;
            m_expected.eventSeen = true;
            // Satisfies WaitForFileEnd and, from the next event on, freezes the outcome through
            // the early return above.
            m_expected.ended = true;
            progress = PrepareProgress(file, rate, true);
            break;
        case Tarvo::RuftManager::F_EVENT_SESSION_STOP:
            track.ended = true;
            if (focused)
                m_state = RuftSessionState::SessionStop;
            break;
        // A failed file ends the wait just as a stopped one does, but queues no window messages;
        // the caller tells the two apart by the state.
        case Tarvo::RuftManager::F_EVENT_FILE_ERROR:
            ++m_filesDone;
            m_state = RuftSessionState::FileError;
            m_expected.eventSeen = true;
            m_expected.ended = true;
            LogLine(StringFormat("%s - <%04d> %s <%s> Error on file : %s  Reason: %s", kWhere,
                                 m_sequenceNumber, RuftEventName(event).c_str(), job.job_id.c_str(),
                                 file.filename.c_str(), file.err_description.c_str()));
            break;
        case Tarvo::RuftManager::F_EVENT_SESSION_ERROR:
            track.ended = true;
            track.failed = true;
            if (focused)
                m_state = RuftSessionState::SessionError;
            LogLine(StringFormat("%s - <%04d> %s <%s> Error in session ID: %s  Reason: %s", kWhere,
                                 m_sequenceNumber, RuftEventName(event).c_str(), job.job_id.c_str(),
                                 job.job_id.c_str(), job.err_description.c_str()));
            break;
        case Tarvo::RuftManager::F_EVENT_BANDWIDTH_MEASUREMENT:
        case Tarvo::RuftManager::F_EVENT_CONNECTING:
        case Tarvo::RuftManager::F_EVENT_RATE_MODIFICATION:
            break;
        default:
            LogLine(StringFormat("%s - <%04d> %s <%s> event code: <%d>", kWhere, m_sequenceNumber,
                                 RuftEventName(event).c_str(), job.job_id.c_str(), event));
            break;
        }
        // Both snapshots are replaced together, so they belong to the same event. A focused
        // session event without file statistics therefore leaves a blank file snapshot behind.
        if (focused || IsFileEvent(event)) {
            m_jobStats = std::make_unique<RuftJobStats>(job);
            m_fileStats = std::make_unique<RuftFileStats>(file);
        }
        if (counted)
            m_lastEventMs = platform::GetClock().MonotonicMs();
        // Only queued here; WaitForFileEnd sends it from the transfer's thread.
        if (progress.send)
            m_progress.push_back(progress);
        m_busy = false;
    }
    // Notifies after the lock is released, so a woken thread does not run straight into a held
    // mutex.
    m_changed.notify_all();
}

std::string RuftCallback::GetSessionStateName() const {
    return RuftSessionStateName(static_cast<int>(GetState()));
}

RuftSessionState RuftCallback::GetState() const {
    std::lock_guard guard(m_mutex);
    return m_state;
}

void RuftCallback::SetState(RuftSessionState state) {
    {
        std::lock_guard guard(m_mutex);
        m_state = state;
    }
    m_changed.notify_all();
}

int RuftCallback::GetLastEvent() const {
    std::lock_guard guard(m_mutex);
    return m_lastEvent;
}

int RuftCallback::GetFilesDone() const {
    std::lock_guard guard(m_mutex);
    return m_filesDone;
}

void RuftCallback::FocusJob(const std::string& jobId) {
    std::lock_guard guard(m_mutex);
    m_focusJob = jobId;
}

void RuftCallback::ExpectFile(const std::string& jobId, const std::string& source,
                              const std::string& destination, TarvoStatusContext* context) {
    std::lock_guard guard(m_mutex);
    // Replacing the whole record also resets eventSeen and ended, which lifts the freeze left by
    // the previous file.
    m_expected = Expected{true, jobId, source, destination, context, false, false};
    // The new file's job takes the focus, so session events of other jobs no longer change the
    // state.
    m_focusJob = jobId;
    m_lastEventMs = platform::GetClock().MonotonicMs();
}

void RuftCallback::EndFile() {
    std::lock_guard guard(m_mutex);
    m_expected = Expected{};
    // Queued messages carry their own copies of the window handles, so clearing the expected file
    // alone would not stop them. The job tracks, snapshots and state stay readable.
    m_progress.clear();
}

bool RuftCallback::FileEventSeen() const {
    std::lock_guard guard(m_mutex);
    return m_expected.eventSeen;
}

int64_t RuftCallback::LastEventMs() const {
    std::lock_guard guard(m_mutex);
    return m_lastEventMs;
}

// An unknown job gives a track with all flags false, and asking does not create an entry.
RuftCallback::JobTrack RuftCallback::GetJobTrack(const std::string& jobId) const {
    std::lock_guard guard(m_mutex);
    const auto found = m_jobs.find(jobId);
    return found == m_jobs.end() ? JobTrack{} : found->second;
}

void RuftCallback::ForgetJob(const std::string& jobId) {
    std::lock_guard guard(m_mutex);
    m_jobs.erase(jobId);
}

// One lock covers both copies, so they cannot come from two different events. The caller owns the
// results.
void RuftCallback::CopySnapshots(std::unique_ptr<RuftJobStats>& job,
                                 std::unique_ptr<RuftFileStats>& file) const {
    std::lock_guard guard(m_mutex);
    job.reset(m_jobStats && m_jobStats->JobStats ? new RuftJobStats(*m_jobStats->JobStats) : nullptr);
    file.reset(m_fileStats && m_fileStats->FileStats ? new RuftFileStats(*m_fileStats->FileStats) : nullptr);
}

// Shared loop of the waits. `done` runs with m_mutex held, so it must read the members directly;
// calling a locking method such as GetState from it would lock the mutex twice.
RuftWaitEnd RuftCallback::Wait(const std::function<bool()>& done, int64_t deadlineMs,
                               const EventManagementBlock* cancel, bool sendProgress) {
    platform::Clock& clock = platform::GetClock();
    std::unique_lock lock(m_mutex);
    for (;;) {
        // The queue is emptied before `done` is tested, so the stop message of a file goes out
        // before its wait returns Done.
        if (sendProgress && !m_progress.empty()) {
            const std::vector<Progress> batch = std::move(m_progress);
            // A moved-from vector has no guaranteed content; clearing it makes sure no message is
            // sent twice.
            m_progress.clear();
            // Lets the handler thread go on delivering events while the windows are being served.
            lock.unlock();
            for (const Progress& progress : batch)
                SendProgress(progress);
            lock.lock();
            // More messages may have been queued while the lock was open, so look again first.
            continue;
        }
        // The order sets the priority: finished work wins over a cancel, and a cancel over the
        // deadline. Even a deadline already past gets one test of `done`.
        if (done())
            return RuftWaitEnd::Done;
        if (IsCancelSignalled(cancel))
            return RuftWaitEnd::Cancelled;
        const int64_t left = deadlineMs - clock.MonotonicMs();
        if (left <= 0)
            return RuftWaitEnd::TimedOut;
        // Signalling the cancel event does not wake m_changed, hence the slices: 400 ms left waits
        // at most 50, 30 ms left at most 30.
        clock.WaitFor(m_changed, lock, std::min(kWaitSlice, std::chrono::milliseconds(left)),
                      [&] { return done() || (sendProgress && !m_progress.empty()); });
    }
}

RuftWaitEnd RuftCallback::WaitForReady(const std::string& jobId, int64_t deadlineMs,
                                       const EventManagementBlock* cancel) {
    return Wait(
        [&] {
            const auto found = m_jobs.find(jobId);
            // A job can fail before it ever reports a session; without `ended` that wait would
            // last until the deadline. Done therefore does not mean ready, and GetJobTrack tells
            // which it was.
            return found != m_jobs.end() && (found->second.ready || found->second.ended);
        },
        deadlineMs, cancel);
}

RuftWaitEnd RuftCallback::WaitForJobEnd(const std::string& jobId, int64_t deadlineMs,
                                        const EventManagementBlock* cancel) {
    return Wait(
        [&] {
            const auto found = m_jobs.find(jobId);
            // Done covers a failed session as well as a stopped one.
            return found != m_jobs.end() && found->second.ended;
        },
        deadlineMs, cancel);
}

RuftWaitEnd RuftCallback::WaitForFileEnd(int64_t deadlineMs, const EventManagementBlock* cancel) {
    return Wait(
        [&] {
            if (m_expected.ended)
                return true;
            // The session may end without any report for the file, so the end of the job also ends
            // this wait.
            const auto found = m_jobs.find(m_expected.jobId);
            return found != m_jobs.end() && found->second.ended;
        },
        deadlineMs, cancel, true);
}
