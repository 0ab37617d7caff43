/*
 * Gathers the logs of the known categories into one text file, masks secrets on the way,
 * compresses the file and uploads it to the first site that takes it. CreateSendInThread starts
 * RunTransferThread, which calls CreateBundle, SendBundle and RemoveBundleFiles in that order; a
 * failed upload leaves a copy on the desktop first. Progress and outcome go to StatusWindow as
 * messages. The steps share the private bundle folder, the open handle and a write-failed flag
 * that turns later writes into no-ops. Cancelling goes through m_cancel, which is asked between
 * steps and also interrupts the upload.
 */
#include "transfer/logbundle/CLogTransfer.h"

#include "transfer/logbundle/TransferCodeScanner.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysThread.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/win/Window.h"
#include "transfer/blocks/CancellableZlibEngine.h"
#include "transfer/http/CZantroAccessManager.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/ConnectionCancel.h"
#include "transfer/http/SecretMask.h"
#include "transfer/policy/CZantroTransferPolicy.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

namespace {

constexpr const char* kRule = "===========================================================";
constexpr size_t kCopyBuffer = 2048;
// A line longer than this is masked and written in pieces.
constexpr size_t kLongestHeldLine = 64 * 1024;
// A masked value ("accesscode=...") is held whole up to this length.
constexpr size_t kLongestHeldValue = 1024 * 1024;

// Leaves out the start of `held` up to the byte that ends a masked value; false (nothing left to
// copy) while the value goes on. `dropping` is cleared once the value has ended.
bool DropMaskedValue(std::string& held, bool& dropping) {
    size_t at = 0;
    while (at < held.size() && !EndsMaskedValue(held[at]))
        ++at;
    // The byte that ends the value stays in `held`, so a line end found here still reaches the
    // caller's search for one. If no such byte came, everything is erased.
    held.erase(0, at);
    dropping = held.empty();
    return !dropping;
}
// One attempt per entry of the built-in access-URL list.
constexpr int kUploadAttempts = 3;

// The error text of the calling thread's errno.
std::string ErrnoText(int err) {
    return SysUtil::GetErrorText(platform::Win32ErrorFromErrno(err));
}

// Creates a file for the bundle: new, never through an existing link, readable by its owner only.
int CreatePrivateFile(const std::string& path) {
    // O_EXCL makes this fail when the path exists, so a caller that wants to replace a file has to
    // unlink it first. Returns a negative number with errno set on failure.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Goes on after short writes and interrupted calls until all bytes are out. False means that part
// of the data may already be in the file.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

std::string LocalTimeText() {
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::GetClock().Now());
    std::tm local{};
    ::localtime_r(&now, &local);
    // asctime_r needs at least 26 bytes for a date with a four-digit year.
    char text[64] = {};
    ::asctime_r(&local, text); // "Wed Jun 30 21:49:08 1993\n"
    return text;
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvironmentText(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// Asks the user database for the effective user first, then the USER variable, and ends with "-",
// so the header line is never left without a value.
std::string UserName() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return entry->pw_name;
    return EnvironmentText("USER", "-");
}

std::string HostName() {
    char name[256] = {};
    // The last byte of the zeroed buffer is kept out of reach, so a name cut to fit still ends in
    // a null.
    if (::gethostname(name, sizeof name - 1) != 0)
        return "-";
    return name;
}

} // namespace

// Fixes the two folders in which LogFilesOf later looks for logs; the platform's temp folder
// stands in when TEMP gives nothing.
CLogTransfer::CLogTransfer() {
    BaseSettings settings(GetLogger());
    LogDirectory = settings.GetTempDir();
    TempDirectory = settings.GetSystemEnvironmentVariable("TEMP");
    if (TempDirectory.empty())
        TempDirectory = platform::TempFolder();
    // Trailing slashes go, so "/tmp//" becomes "/tmp" and compares equal to the same folder
    // written without them. A lone "/" is kept.
    while (TempDirectory.size() > 1 && TempDirectory.back() == '/')
        TempDirectory.pop_back();
}

// The thread works on a raw pointer to this object, so it must have ended before the members are
// destroyed.
CLogTransfer::~CLogTransfer() {
    StopTransferThread();
}

// Makes the logger on first use and keeps it. The constructor already calls this, so the logger is
// there before a transfer thread can ask for it.
CLog* CLogTransfer::GetLogger() {
    if (!m_logger)
        m_logger.reset(::GetLogger(GetLogCategory()));
    return m_logger.get();
}

bool CLogTransfer::IsRunning() const {
    return TransferThread && !TransferThread->HasEnded();
}

bool CLogTransfer::IsCancelled() const {
    return m_cancel && m_cancel->IsCancelled();
}

// Starts one transfer at a time and returns at once; false means that one is still running or that
// the thread could not be started. The outcome comes later, through the status messages and
// ErrorText.
bool CLogTransfer::CreateSendInThread() {
    const char* where = "CLogTransfer::CreateSendInThread";
    if (IsRunning()) {
        LogTo(GetLogger(), kLogError, StringFormat("%s - a log transfer is still under way", where));
        return false;
    }
    TransferThread.reset();
    // Each transfer gets a new cancel object, so an earlier cancel does not stop this one. It must
    // exist before the thread begins, or a stop right after the start would find nothing to
    // cancel.
    m_cancel = std::make_unique<ConnectionCancel>(GetLogger(), where, "CancelLogTransferEvent");
    TransferThread = SysThread::BeginThread(0, GetLogger(), where, "LogTransferThread",
                                            &CLogTransfer::LogTransferThreadProc, this);
    return TransferThread != nullptr;
}

uint32_t CLogTransfer::LogTransferThreadProc(void* parameter) {
    static_cast<CLogTransfer*>(parameter)->RunTransferThread();
    return 0;
}

// Asks the running transfer to end and returns only when its thread has ended; does nothing when
// none is running.
void CLogTransfer::StopTransferThread() {
    if (!IsRunning())
        return;
    LogTo(GetLogger(), kLogInfo,
          StringFormat("%s - cancelling the log transfer under way", "CLogTransfer::StopTransferThread"));
    if (m_cancel)
        m_cancel->Cancel(GetLogger(), "CLogTransfer::StopTransferThread");
    const platform::ThreadHandle thread = TransferThread;
    // The transfer thread sends its status messages synchronously. If the thread waiting here owns
    // StatusWindow, a plain join would leave each waiting for the other, so sent messages are
    // handled during the wait.
    platform::WaitHandlingSends([&thread] { return thread->HasEnded(); });
}

// The status travels as LPARAM and its detail as WPARAM: progress at 33 percent is sent with 33 in
// WPARAM. Without a window nothing is sent.
void CLogTransfer::SendStatus(LPARAM status, WPARAM argument) {
    if (StatusWindow)
        LoggedSendMessage(GetLogger(), "CLogTransfer::RunTransferThread", StatusWindow,
                          MSGB_LOG_TRANSFER_STATUS, argument, status);
}

// Runs the whole transfer and returns an empty text on success, else the error. A cancelled run
// removes its files but sends no closing status.
std::string CLogTransfer::RunTransferThread() {
    const char* where = "CLogTransfer::RunTransferThread";
    LogTo(GetLogger(), kLogInfo, StringFormat("%s - at start", where));
    // Needed when this is called directly and not through CreateSendInThread, which has already
    // made the object.
    if (!m_cancel)
        m_cancel = std::make_unique<ConnectionCancel>(GetLogger(), where, "CancelLogTransferEvent");
    // Closing the owner breaks off the upload's socket waits.
    platform::InetInterruptWatch watch(m_cancel->GetInterrupt());

    if (!CreateBundle()) {
        RemoveBundleFiles();
        if (IsCancelled()) {
            LogTo(GetLogger(), kLogInfo, StringFormat("%s - cancelled while the bundle was made", where));
            return kBundleFailedText;
        }
        LogTo(GetLogger(), kLogError, StringFormat("%s - %s", where, kBundleFailedText));
        SendStatus(kStatusBundleFailed, 0);
        return kBundleFailedText;
    }
    CZantroTransferPolicy policy(kTransferMethodStream);
    ErrorText = SendBundle(&policy);
    // Asked before the error text is looked at: a cancelled upload also returns an error, but must
    // not leave a copy on the desktop.
    if (IsCancelled()) {
        LogTo(GetLogger(), kLogInfo, StringFormat("%s - cancelled while the bundle was sent", where));
        RemoveBundleFiles();
        return ErrorText;
    }
    // Has to come before RemoveBundleFiles, which deletes the compressed file that is copied here
    // and clears its name.
    if (!ErrorText.empty())
        LeaveDesktopCopy();
    RemoveBundleFiles();
    SendStatus(ErrorText.empty() ? kStatusSent : kStatusSendFailed, 0);
    return ErrorText;
}

// Makes a folder of its own for each bundle: mkdtemp replaces the six X with a unique ending and
// gives access to the owner only.
bool CLogTransfer::OpenBundleFile() {
    const char* where = "CLogTransfer::CreateBundle";
    std::string folder = LogDirectory + "/logbundle.XXXXXX";
    if (!::mkdtemp(folder.data())) {
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - Failed to create log bundle <%s> error %s", where, folder.c_str(),
                           ErrnoText(errno).c_str()));
        return false;
    }
    // Stored before the file is created, so that RemoveBundleFiles finds the folder even when the
    // next step fails.
    m_bundleFolder = folder;
    const std::string path = folder + "/logbundle.dat";
    m_bundleHandle = CreatePrivateFile(path);
    if (m_bundleHandle < 0) {
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - Failed to create log bundle <%s> error %s", where, path.c_str(),
                           ErrnoText(errno).c_str()));
        return false;
    }
    return true;
}

// Writes the plain bundle, then compresses it; BundleFile is set only once the compressed file is
// complete. When this returns false, whatever was made so far stays for the caller to remove with
// RemoveBundleFiles.
bool CLogTransfer::CreateBundle() {
    const char* where = "CLogTransfer::CreateBundle";
    BundleSize = 0;
    BundleFile.clear();
    m_writeFailed = false;
    if (!OpenBundleFile())
        return false;
    const std::string bundlePath = m_bundleFolder + "/logbundle.dat";
    const std::string compressedPath = m_bundleFolder + "/logbundle.cmp";

    SendStatus(kStatusProgress, 0);
    // Must come before the first masked output, as the header and the log copies both mask with
    // what is collected here.
    CollectSecrets();
    WriteHeader();
    SendStatus(kStatusProgress, 1);

    std::set<std::string> categories;
    GetLogCategories(categories);
    const size_t count = categories.size();
    size_t index = 0;
    for (const std::string& category : categories) {
        if (IsCancelled() || m_writeFailed)
            break;
        ++index;
        // With three categories the first gives 1 / 3 * 100, cut to 33, and the last gives 100.
        // With no category the loop is not entered, so there is no division by zero.
        const int percent = static_cast<int>(static_cast<double>(index) / static_cast<double>(count) * 100.0);
        LogTo(GetLogger(), kLogDebug,
              StringFormat("%s - Add <%d><%s> to Bundle <%d> percent complete", where,
                           static_cast<int>(index), category.c_str(), percent));
        AddCategoryLogs(category);
        SendStatus(kStatusProgress, static_cast<WPARAM>(percent));
    }
    WriteBundleText(
        "\r\n\r\n\r\n\r\n\r\n\r\n===============[  BUNDLE COMPLETE ]=============\r\n\r\n\r\n\r\n\r\n");
    // Taken while the handle is still open. BundleSize is therefore the size before compression,
    // and stays 0 if fstat fails.
    struct stat info {};
    if (::fstat(m_bundleHandle, &info) == 0)
        BundleSize = static_cast<uint32_t>(info.st_size);
    // The close stands first in the condition so that it also happens on a cancelled run.
    if (!CloseBundleFile(bundlePath) || IsCancelled())
        return false;
    SendStatus(kStatusProgress, 90);

    SendStatus(kStatusCompressing, kStatusCompressing);
    if (!CompressBundle(bundlePath, compressedPath))
        return false;
    BundleFile = compressedPath;
    SysUtil::DeleteFile(GetLogger(), where, "", bundlePath, false);
    SendStatus(kStatusProgress, 100);
    return true;
}

// Closes the plain bundle and reports whether all of it was written, counting failures noted by
// earlier writes.
bool CLogTransfer::CloseBundleFile(const std::string& path) {
    const int handle = m_bundleHandle;
    // Forgotten before the close, even if that fails: RemoveBundleFiles would otherwise close the
    // same number again, which could by then belong to another file.
    m_bundleHandle = -1;
    // Some file systems report a failed write only at the close, so an error here counts as an
    // incomplete bundle.
    if (::close(handle) != 0)
        m_writeFailed = true;
    if (m_writeFailed)
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - the log bundle <%s> could not be written completely; it is not sent",
                           "CLogTransfer::CreateBundle", path.c_str()));
    return !m_writeFailed;
}

// Polls IsCancelled through the engine, so a long compression can be broken off. A partly written
// destination is left for RemoveBundleFiles.
bool CLogTransfer::CompressBundle(const std::string& source, const std::string& destination) {
    // The engine writes into a file made private beforehand.
    const int created = CreatePrivateFile(destination);
    if (created < 0) {
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - Failed to create compressed bundle <%s> error %s",
                           "CLogTransfer::CreateBundle", destination.c_str(), ErrnoText(errno).c_str()));
        return false;
    }
    ::close(created);
    CancellableZlibEngine engine([this] { return IsCancelled(); });
    const int result = engine.Compress(source, destination);
    if (result != 0) {
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - compressing <%s> into <%s> failed with <%d>", "CLogTransfer::CreateBundle",
                           source.c_str(), destination.c_str(), result));
        return false;
    }
    return true;
}

// Adds a line end of its own, so a text that already ends in one is followed by an empty line.
// After the first failure this does nothing, which keeps one full disk from filling the log with
// errors.
void CLogTransfer::WriteBundleText(const std::string& text) {
    if (m_bundleHandle < 0 || m_writeFailed)
        return;
    const std::string line = text + "\r\n";
    if (!WriteAll(m_bundleHandle, line.data(), line.size())) {
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - writing the log bundle failed with error %s",
                           "CLogTransfer::WriteBundleText", ErrnoText(errno).c_str()));
        m_writeFailed = true;
    }
}

// Reads all log files once before any is copied, because a code learned from one file may also
// stand in another file or earlier in the same one. Starts from an empty masker, so nothing is
// carried over from an earlier bundle.
void CLogTransfer::CollectSecrets() {
    m_secrets = SecretMasker();
    BaseSettings settings(GetLogger());
    m_secrets.AddSettingsSecrets(settings);
    std::set<std::string> categories;
    GetLogCategories(categories);
    for (const std::string& category : categories) {
        for (const std::string& path : LogFilesOf(category)) {
            // A file that cannot be opened is passed over here; AddLog puts the error into the
            // bundle when it meets the same path.
            const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0)
                continue;
            // Read as a stream, so that a code is learned however far into its line it comes.
            TransferCodeScanner scanner;
            char buffer[kCopyBuffer];
            for (;;) {
                const ssize_t got = ::read(file, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                std::string_view rest(buffer, static_cast<size_t>(got));
                for (size_t end; (end = rest.find('\n')) != std::string_view::npos;
                     rest.remove_prefix(end + 1)) {
                    // EndLine is called only at a real line end, not at the end of a read. Reads
                    // of "ab\ncd" and "ef\n" feed "ab", end the line, then feed "cd" and "ef" as
                    // parts of one line.
                    scanner.Feed(rest.substr(0, end));
                    scanner.EndLine();
                }
                scanner.Feed(rest);
                m_secrets.AddCodes(scanner);
            }
            // Ends a last line that has no line end, so a code at the very end of the file is
            // still learned.
            scanner.EndLine();
            m_secrets.AddCodes(scanner);
            ::close(file);
        }
    }
}

// Describes the machine and its settings at the top of the bundle. CollectSecrets must have run,
// as the proxy server and the In Exe values go through its masker.
void CLogTransfer::WriteHeader() {
    BaseSettings settings(GetLogger());
    WriteBundleText(kRule);
    WriteBundleText(StringFormat(" PEROVEX LOG BUNDLE            Time: %s\r\n", LocalTimeText().c_str()));
    WriteBundleText(StringFormat(" Temporary Directory: %s", settings.GetTempDir().c_str()));
    WriteBundleText(StringFormat("  Director Node Name: %s", settings.GetServerName().c_str()));
    const std::string apiKey = settings.GetMachineAPIKey();
    // Shows only whether a key is set: four stars for any key, nothing for none.
    WriteBundleText(StringFormat("             API Key: %s", apiKey.empty() ? "" : "****"));
    WriteBundleText(StringFormat("   Proxy Type/Server: %d/%s", settings.GetProxyMode(),
                                 m_secrets.Mask(settings.GetProxyServer()).c_str()));
    WriteBundleText(StringFormat("      Selkwin Host: %s", settings.GetSKHost().c_str()));
    WriteBundleText(
        StringFormat("         Remote Host: %s:%d", settings.GetRemoteHost().c_str(),
                     static_cast<int>(settings.ReadDWORD(kZantroKey, "RemotePort", 443, kHKeyLocalMachine))));
    WriteBundleText(StringFormat("    Called AE Titles: %s", settings.GetValidAEList().c_str()));
    WriteBundleText(StringFormat(
        "      DICOM TCP Port: %d",
        static_cast<int>(settings.ReadDWORD(kZantroKey, "DICOMTCPPort", 104, kHKeyLocalMachine))));
    WriteBundleText(
        StringFormat("    User Run Command: %s", settings.GetRunEntry("PerovexTransfer").c_str()));
    WriteBundleText(StringFormat("     Windows Version: %s", settings.GetOSVersion().c_str()));
    WriteBundleText(StringFormat("       Computer Name: %s", HostName().c_str()));
    WriteBundleText(StringFormat("        Session Name: %s", EnvironmentText("XDG_SESSION_ID", "-").c_str()));
    WriteBundleText(StringFormat("    Windows Username: %s", UserName().c_str()));
    WriteBundleText(StringFormat("        User Profile: %s", EnvironmentText("HOME", "-").c_str()));
    // Empty slots are left out, but the printed number remains that of the slot, so the numbers
    // can have gaps.
    for (int index = 0; index < kInExeSlots; ++index) {
        const std::string value = settings.GetInExe(index);
        if (!value.empty())
            WriteBundleText(StringFormat("    In Exe Data <%d>: %s", index, m_secrets.Mask(value).c_str()));
    }
    WriteBundleText("\r\n\r\n\r\n\r\n");
}

// Names the places where a category's log may lie, without looking whether the files exist.
// CollectSecrets and AddCategoryLogs both use this list, so the files searched for secrets are the
// ones copied.
std::vector<std::string> CLogTransfer::LogFilesOf(const std::string& category) const {
    std::vector<std::string> files = {
        StringFormat("%s/%s.log.0.log", TempDirectory.c_str(), category.c_str())};
    // Without this test a shared folder would put the same log into the bundle twice.
    if (LogDirectory != TempDirectory)
        files.push_back(StringFormat("%s/%s.log.0.log", LogDirectory.c_str(), category.c_str()));
    return files;
}

void CLogTransfer::AddCategoryLogs(const std::string& category) {
    for (const std::string& path : LogFilesOf(category))
        AddLog(category, path);
}

// Each path gets an entry, even a missing file: the error text then stands in place of the
// content, so a reader can tell a missing log from one not looked for.
void CLogTransfer::AddLog(const std::string& category, const std::string& path) {
    WriteBundleText(kRule);
    WriteBundleText(StringFormat(" LOG FILE ENTRY - %s\r\n", category.c_str()));
    WriteBundleText(StringFormat(" Filename: %s\r\n\r\n\r\n", path.c_str()));
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        WriteBundleText(StringFormat(" ERROR READING FILE: %s\r\n\r\n\r\n\r\n", ErrnoText(errno).c_str()));
        return;
    }
    struct stat info {};
    // If the size cannot be read it counts as 0, and CopyMasked then copies nothing.
    const int64_t size = ::fstat(file, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    CopyMasked(file, size, path);
    ::close(file);
    if (m_writeFailed)
        return; // the entry ends without its trailer
    WriteBundleText("\r\n\r\nCOMPLETED LOG OUTPUT\r\n\r\n\r\n\r\n\r\n");
}

// Copies up to `size` bytes in masked form. Bytes are collected in `held` and written up to the
// last line end, so a secret split between two reads is whole again when it is masked. Only a line
// that grows too long is cut elsewhere.
void CLogTransfer::CopyMasked(int file, int64_t size, const std::string& path) {
    // Only the bytes present when the file was opened: the log of this very run keeps growing.
    int64_t due = size;
    std::string held;
    auto write = [this, &path](const std::string& text) {
        if (m_writeFailed || WriteAll(m_bundleHandle, text.data(), text.size()))
            return;
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - while writing <%s> to bundle error %s", "CLogTransfer::AddLog", path.c_str(),
                           ErrnoText(errno).c_str()));
        m_writeFailed = true;
    };
    // At least this many bytes stay behind a cut, since the end of `held` may be the beginning of
    // a secret whose rest is not yet read.
    const size_t keep = std::max<size_t>(m_secrets.Longest(), 64);
    bool droppingValue = false; // the rest of a masked value that ran past a cut is left out
    // The size of `held` beyond which a safe cut is looked for: a cut blocked by a masked value
    // that runs on is looked for again only after another held line's worth has come in, so a
    // long value is not scanned again at every read.
    size_t cutAt = kLongestHeldLine;
    char buffer[kCopyBuffer];
    while (due > 0 && !m_writeFailed && !IsCancelled()) {
        const ssize_t got = ::read(file, buffer, static_cast<size_t>(std::min<int64_t>(due, kCopyBuffer)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            LogTo(GetLogger(), kLogError,
                  StringFormat("%s - while reading <%s> error %s", "CLogTransfer::AddLog", path.c_str(),
                               ErrnoText(errno).c_str()));
            break;
        }
        if (got == 0)
            break; // the file became shorter
        due -= got;
        // `held` has no line end before these bytes: only they are looked through for one.
        const size_t before = held.size();
        held.append(buffer, static_cast<size_t>(got));
        if (droppingValue && !DropMaskedValue(held, droppingValue))
            continue;
        // Dropping part of a value can leave `held` shorter than the old size; without the limit
        // the length passed to memrchr would wrap around.
        const size_t from = std::min(before, held.size());
        const auto* last = static_cast<const char*>(::memrchr(held.data() + from, '\n', held.size() - from));
        const size_t end = last ? static_cast<size_t>(last - held.data()) : std::string::npos;
        if (end != std::string::npos) {
            // All complete lines go out in one piece, line ends included; the unfinished line
            // after them stays in `held`.
            write(m_secrets.Mask(held.substr(0, end + 1)));
            held.erase(0, end + 1);
            cutAt = kLongestHeldLine;
        } else if (held.size() > cutAt) {
            // A long line goes in parts, cut where no secret and no masked item is split; the
            // part held back is at least as long as the longest secret.
            const size_t cut = m_secrets.SafeCut(held, held.size() - keep);
            // A cut of 0 means that no safe place was found, so nothing is written yet.
            if (cut > 0) {
                write(m_secrets.Mask(held.substr(0, cut)));
                held.erase(0, cut);
                cutAt = kLongestHeldLine;
            } else if (held.size() > kLongestHeldValue) {
                // One masked value longer than anything held: it is masked as far as it goes and
                // the rest of it is left out.
                write(m_secrets.Mask(held));
                // Must be asked before `held` is cleared. If the text ends within a masked value,
                // the following reads are dropped until that value ends; otherwise its tail would
                // reach the bundle without the name that marks it as secret.
                droppingValue = SecretMasker::EndsInsideMaskedValue(held);
                held.clear();
                cutAt = kLongestHeldLine;
            } else {
                // A blocked cut at 66000 bytes is next tried beyond 66000 + 65536 = 131536. The
                // upper limit makes sure that the branch for overlong values is reached.
                cutAt = std::min(held.size() + kLongestHeldLine, kLongestHeldValue);
            }
        }
    }
    // Writes what is left after the last line end. This is also reached after a read error or a
    // cancel, and the lambda itself skips it once a write has failed.
    write(m_secrets.Mask(held));
}

namespace {

// The sites of an access URL list ("pri=URL, bu=URL" or one URL), each once, in their order.
std::vector<std::string> SitesOf(const std::string& list) {
    // For "pri=A, bu=B, x=A" the result is A, B: a repeated site would only fail again in the same
    // way. Items without a URL are skipped.
    std::vector<std::string> sites;
    for (const AccessUrlListItem& item : SplitAccessUrlList(list))
        if (!item.url.empty() && std::find(sites.begin(), sites.end(), item.url) == sites.end())
            sites.push_back(item.url);
    return sites;
}

} // namespace

// Returns an empty text as soon as one site has taken the bundle, else one line per failed site.
// BundleFile must name the compressed file.
std::string CLogTransfer::SendBundle(CZantroTransferPolicy* policy) {
    SendStatus(kStatusSending, kStatusSending);
    // The tick count: a new number on every send.
    const auto tick = static_cast<uint32_t>(platform::GetClock().MonotonicMs());
    const std::string path = StringFormat("/upl/logs/%s/%u", RemoteName.c_str(), tick);
    BaseSettings settings(GetLogger());
    std::string scratch = LogDirectory;
    while (scratch.size() > 1 && scratch.back() == '/')
        scratch.pop_back();
    // Each site is tried in turn until one takes the bundle; when none does, each one's own failure
    // is named with it (the site's refusal is not hidden behind the next site's).
    std::vector<std::string> sites = SitesOf(StreamAccessUrl);
    // Guarantees at least one try. With no site the loop would not run, and the empty text
    // returned would read as success.
    if (sites.empty())
        sites.push_back(StreamAccessUrl);
    std::string failures;
    // Counts on across the sites, so the number shown in the window does not start again with the
    // second site.
    int retries = 0;
    for (const std::string& site : sites) {
        // A new connection for each site gives each its own error limit and keeps one site's
        // result out of the next one's message.
        CZantroConnect connection(GetLogger());
        connection.SetLogLevel("INFO");
        connection.ModerateLoggingEnabled = settings.IsModerateLoggingEnabled();
        connection.DetailedLoggingEnabled = settings.IsDetailedLoggingEnabled();
        connection.ScratchDir = scratch;
        connection.UserName = "logtransfer";
        connection.EnvironmentName = "logtransfer";
        connection.SetProxyHost(ProxyHost);
        // Both URLs name just this site, which leaves the choice of the next one to the loop.
        connection.SetStreamAccessUrl("pri=" + site);
        connection.SetTarvoAccessUrl("pri=" + site);
        connection.CompressionFlag = 0; // compressed already
        connection.ErrorLimit = kUploadAttempts;
        // Lends the connection the same event that StopTransferThread sets, so a cancel reaches an
        // upload in progress.
        connection.CancelEventManagementBlock = m_cancel ? m_cancel->GetEventBlock() : nullptr;
        // The window shows each retry with its cause and wait, as a transfer's; a failure that
        // leaves no try is no retry.
        connection.RetryListener = [this, &connection, &retries](uint32_t code, int waitMs) {
            if (connection.RemainingErrorCount == 0)
                return;
            // Both values are set before the message is sent, so the window finds this retry's
            // cause and wait when it handles it.
            LastRetryCode = code;
            LastRetryWaitMs = waitMs;
            SendStatus(kStatusRetrying, static_cast<WPARAM>(++retries));
        };
        if (connection.TransferFile(policy, BundleFile, path))
            return {};
        // The box shows it: the cause in words ("the server answered 503 (Service Unavailable)").
        const std::string reason = SysUtil::DescribeResult(connection.LastError);
        // A non-zero HttpResult means that a server answered, so the text speaks of the transfer;
        // otherwise it speaks of the connection.
        const std::string failure =
            StringFormat(connection.HttpResult != 0 ? "Transfer Error - %s / Site: <%s>"
                                                    : "Connection Error - %s / Site: <%s>",
                         reason.c_str(), site.c_str());
        LogTo(GetLogger(), kLogError, StringFormat("CLogTransfer::SendBundle - %s", failure.c_str()));
        failures += (failures.empty() ? "" : "\n") + failure;
        // A cancel also ends the search for another site. The failures so far are still returned,
        // and the caller asks for the cancel itself.
        if (IsCancelled())
            break;
    }
    return failures;
}

std::string CLogTransfer::GetDesktopCopyPath() {
    return platform::DesktopFolder() + "/" + kDesktopCopyName;
}

// Copies the compressed bundle to a fixed name on the desktop, replacing an older copy. Failures
// are only logged, so they change neither ErrorText nor the status sent afterwards.
void CLogTransfer::LeaveDesktopCopy() {
    const char* where = "CLogTransfer::RunTransferThread";
    const std::string folder = platform::DesktopFolder();
    const std::string path = GetDesktopCopyPath();
    // An existing folder is the normal case and no error. Other failures are logged and the copy
    // is still tried, as the open below decides.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - the desktop folder <%s> cannot be made: error %s", where, folder.c_str(),
                           ErrnoText(errno).c_str()));
    // The old copy has to go first because CreatePrivateFile refuses an existing path. No old copy
    // is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - the old copy <%s> cannot be removed: error %s", where, path.c_str(),
                           ErrnoText(errno).c_str()));
    const int source = ::open(BundleFile.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = CreatePrivateFile(path);
    bool good = source >= 0 && target >= 0;
    char buffer[kCopyBuffer];
    while (good) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got == 0)
            break;
        good = got > 0 && WriteAll(target, buffer, static_cast<size_t>(got));
    }
    // Saved now because the closes below may change errno before the message is built.
    const int err = errno;
    if (source >= 0)
        ::close(source);
    if (target >= 0 && ::close(target) != 0)
        good = false;
    if (good) {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - the log bundle is left at <%s> to be sent by other means", where,
                           path.c_str()));
        return;
    }
    LogTo(GetLogger(), kLogError,
          StringFormat("%s - copying the log bundle to <%s> failed: error %s", where, path.c_str(),
                       ErrnoText(err).c_str()));
    // Removes an incomplete copy so that it is not taken for a whole bundle. If the target was
    // never created, whatever stands at the path is left alone.
    if (target >= 0)
        ::unlink(path.c_str());
}

// Can be called after any step, whether the bundle was finished or not, and a second call does
// nothing, as handle and folder name are reset.
void CLogTransfer::RemoveBundleFiles() {
    if (m_bundleHandle >= 0) {
        ::close(m_bundleHandle);
        m_bundleHandle = -1;
    }
    if (m_bundleFolder.empty())
        return;
    // The results are ignored because either file may be absent: the plain one is deleted after
    // compression, and the compressed one does not exist if an earlier step failed.
    for (const char* name : {"/logbundle.dat", "/logbundle.cmp"})
        ::unlink((m_bundleFolder + name).c_str());
    // rmdir removes only an empty folder, so a file that could not be unlinked shows up as an
    // error here.
    if (::rmdir(m_bundleFolder.c_str()) != 0)
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - the bundle folder <%s> cannot be removed: error %s",
                           "CLogTransfer::RemoveBundleFiles", m_bundleFolder.c_str(),
                           ErrnoText(errno).c_str()));
    m_bundleFolder.clear();
    BundleFile.clear();
}
