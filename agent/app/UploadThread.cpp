/*
 * Carries one upload from its tracking file to the server on a worker thread and keeps the dialog
 * informed. Control passes from the thread procedure through a wrapper that turns exceptions into
 * messages, then to a preparation step that loads the database, plans files and study XML and
 * checks folder and address, and last to the transfer step, which hands the plan to the transfer
 * manager. The upload struct is shared throughout: it supplies the window and the cancel and pause
 * blocks, and its outcome receives failures. Messages may point into this thread's own strings, so
 * they are sent synchronously; the closing one carries nothing and is posted.
 */
#include "app/UploadThread.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/ProcessWideLogger.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/XmlText.h"
#include "app/AgentVersion.h"
#include "app/DownloadThread.h"
#include "app/RunOutcome.h"
#include "app/SystemTrayDlg.h"
#include "app/TransferDlgSupport.h"
#include "app/TransferIdentity.h"
#include "app/TypeName.h"
#include "app/VrkTransferTracker.h"
#include "app/VrkUploadStruct.h"
#include "model/CUADatabase.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUAProcess.h"
#include "model/CUAStudyEntry.h"
#include "platform/core/LocalFault.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/ui/MessageBox.h"
#include "ruft/RuftError.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/session/PersistentManager.h"
#include "ruft/session/PersistentTarvoConnection.h"
#include "transfer/blocks/DicomTagModifications.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "transfer/jobs/CMThreadedJobQ.h"

#ifdef PEROVEX_HAVE_TRANSFER_MANAGER
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"
#endif

namespace {

// Used as the log prefix by the planning, preparation and transfer steps alike, so the prefix of a
// line does not tell which of these functions wrote it.
constexpr const char* kWhere = "UploadThread::Execute";

ProcessWideLogger g_logger("UploadThread");

// Callers pass addresses of local strings and structs in lParam or wParam. That holds only because
// the call waits for the window to handle the message; posting instead would leave the dialog with
// dangling pointers.
LRESULT Send(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    return LoggedSendMessage(UploadThread::GetLogger(), kWhere, window, message, wParam, lParam);
}

void Log(int level, const std::string& text) {
    LogTo(UploadThread::GetLogger(), level, text);
}

// The folder the upload's blocks are written to, by name only (nothing is made or changed here:
// it names the folder in a failure's words).
std::string ScratchFolder() {
    return platform::PrivateFolderIn(BaseSettings(UploadThread::GetLogger()).GetTempDir());
}

// Tells the dialog's outcome how the run failed.
void Fail(const VrkUploadStruct* upload, AgentExitStatus status) {
    // Both checks are needed: the handlers call this even when the thread was started with a null
    // struct, and a struct may come without an outcome.
    if (upload && upload->Outcome)
        upload->Outcome->SetFailure(status);
}

} // namespace

CLog* UploadThread::GetLogger() {
    return g_logger.Get();
}

void UploadThread::DeleteLogger() {
    g_logger.Delete();
}

std::string UploadThread::GetApiUrl(const std::string& host, int32_t port, bool allowNonHttps) {
    // The host comes from the tracking file: the download's check keeps out texts such as
    // "user@other.host" or "host/path" that would send the access code to another server.
    return DownloadThread::GetApiUrl(host, port, allowNonHttps);
}

int UploadThread::GetCompressionExecuterCount(unsigned cores) {
    // The cap of 1000 comes before the cast, so a huge unsigned count cannot turn negative as an
    // int and be clamped up to 2 by mistake. With 0 (unknown) or 1 core the result is 2; larger
    // counts pass through until the queue's limit stops them. std::clamp needs that limit to be at
    // least 2.
    return std::clamp(static_cast<int>(std::min(cores, 1000u)), 2, CMThreadedJobQ::kMaxExecuterLimit);
}

// Goes through the entries in file order and lets the item list and the preparation text grow side
// by side. Entries that are neither DICOM nor manual studies, such as the process record, are
// passed over. A manual file that cannot be used ends the walk at once with a partial plan, so the
// caller must look at missingFile before it uses anything else.
UploadThread::Plan UploadThread::BuildPlan(CUADatabase& database, const std::string& tags, CLog* logger) {
    Plan plan;
    bool firstStudy = true;
    for (size_t i = 0; i < database.Entries.size(); ++i) {
        CUAEntry* entry = database.Entries[i].get();
        if (entry->GetType() == kUAStudyEntryType) {
            // The static_cast checks nothing at run time; it relies on GetType naming the entry's
            // real class. The pointer is borrowed, as the database goes on owning the entry.
            auto* study = static_cast<CUAStudyEntry*>(entry);
            if (firstStudy) {
                firstStudy = false;
                // Parsed once, at the first DICOM study, even if that study turns out to be marked
                // DONOTSEND. A tracking file with manual studies alone leaves this pointer null.
                plan.tagModifications = std::make_unique<DicomTagModifications>(tags);
                LogTo(
                    logger, kLogInfo,
                    StringFormat("%s - Tag Modifications: %zu", kWhere, plan.tagModifications->Items.size()));
            }
            if (study->Role == "DONOTSEND")
                continue;
            // A study without series or images cannot be described: it is reported and passed over.
            if (study->SeriesEntries.empty() || study->SeriesEntries[0]->DICOMEntries.empty()) {
                LogTo(logger, kLogWarn,
                      StringFormat("%s - DB Entry <%zu> study <%s> holds no %s and is skipped", kWhere, i,
                                   study->StudyInstanceUID.c_str(),
                                   study->SeriesEntries.empty() ? "series" : "images"));
                ++plan.skippedStudies;
                continue;
            }
            // The header comes from the first image of the first series, whether or not that
            // series is marked to be sent. The emptiness check above is what makes both index 0
            // accesses valid.
            const std::string headerFile = study->GetSeriesEntry(0)->GetDICOMEntry(0)->FilePath;
            // Marks where this study's files begin. The label is known only after the header has
            // been read, so the items go in with an empty label and the loop from this index fills
            // it in. If 40 items are already planned and this study adds 25, items 40 to 64 get
            // its label.
            const size_t firstItem = plan.items.size();
            bool added = false;
            for (size_t s = 0; s < study->SeriesEntries.size(); ++s) {
                CUASeriesEntry* series = study->GetSeriesEntry(s);
                if (!series->Send)
                    continue;
                for (const auto& file : series->DICOMEntries) {
                    plan.items.push_back({file->FilePath, std::string(), false, {}});
                    plan.totalBytes += file->FileSizeBytes;
                    added = true;
                }
            }
            // With no file to send from this study (its series are switched off, or those switched
            // on are empty) it gets no element in the preparation text either, so the server is
            // not told of a study without files.
            if (!added)
                continue;
            // This study's own texts; the window starts with the first study's (the last one's
            // with tag changes in force).
            UploadStudyLabel label;
            // Fills the label through its two reference parameters as well as returning the XML,
            // so it has to run before the label is copied to the plan or the items.
            const std::string xml = GetStudyXML(plan.tagModifications.get(), label.PatientName,
                                                label.Description, logger, headerFile, *study);
            // With an empty tag list the first non-empty patient name stays and later studies
            // leave it alone. With tag changes the condition is true for each study, so the last
            // one wins. The modifications pointer cannot be null here, since the first study of
            // this branch created it.
            if (plan.patientName.empty() || !plan.tagModifications->Items.empty()) {
                plan.patientName = label.PatientName;
                plan.description = label.Description;
            }
            for (size_t k = firstItem; k < plan.items.size(); ++k)
                plan.items[k].study = label;
            // An empty result is only logged. The study's files stay in the plan, and the
            // preparation text simply gains nothing for them.
            if (xml.empty())
                LogTo(logger, kLogInfo,
                      StringFormat("%s - DB Entry <%zu> type <%d> File <%s> returned empty study XML", kWhere,
                                   i, entry->GetType(), headerFile.c_str()));
            else
                plan.prepText += xml;
        } else if (entry->GetType() == kUAManualStudyEntryType) {
            auto* study = static_cast<CUAManualStudyEntry*>(entry);
            if (study->StudyType == "DONOTSEND")
                continue;
            std::string files;
            const size_t count = study->GetFileCount();
            const UploadStudyLabel label{
                StringFormat("%s %s", study->GetPatientFirstName().c_str(),
                             study->GetPatientLastName().c_str()),
                StringFormat("%s - %s", study->GetModality().c_str(), study->GetStudyDescription().c_str())};
            // Each file is checked on disc before it joins the plan, so a missing one is found
            // before anything is set up with the server.
            for (size_t k = 0; k < count; ++k) {
                const std::string name = study->GetFileName(k);
                // Directory and name are joined with no separator between them, so
                // GetFileDirectory has to return text that already ends in one.
                const std::string path = study->GetFileDirectory(k) + name;
                struct stat info {};
                if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                    // Never create it: an empty stand-in would be sent as the user's file.
                    LogTo(logger, kLogError,
                          StringFormat("%s - manual study file <%s> cannot be read", kWhere, path.c_str()));
                    plan.missingFile = path;
                    plan.missingFileError = platform::Win32ErrorFromErrno(errno);
                    return plan;
                }
                // The escaped name goes into both the item's meta text and the File element, so
                // the two agree. The path used to open the file keeps the raw name. GetFileMeta's
                // text is inserted as it is and must therefore already be valid markup.
                const std::string escaped = EscapeXmlFileName(name);
                plan.items.push_back({path,
                                      "<meta type=\"sf\"><fileName>" + escaped + "</fileName>" +
                                          study->GetFileMeta(k) + "</meta>",
                                      true, label});
                // The File element carries a 32-bit size, the low half of the real one: a file of
                // 5368709120 bytes is written as 1073741824. The running total below adds the full
                // 64-bit size, so progress figures are not affected.
                const uint32_t size =
                    static_cast<uint32_t>(static_cast<uint64_t>(info.st_size) & 0xFFFFFFFFu);
                plan.totalBytes += info.st_size;
                // Logs files 0, 10, 20 and so on, which keeps a study of many files from flooding
                // the log.
                if (k % 10 == 0)
                    LogTo(logger, kLogInfo,
                          StringFormat("%s - Adding Study File # <%02zu> of <%02zu>", kWhere, k, count));
                files += StringFormat("<File FileName=\"%s\" FileDesc=\"\" FileSizeBytes=\"%u\" />",
                                      escaped.c_str(), size);
            }
            // A manual study without files adds neither items nor an element to the preparation
            // text.
            if (count > 0) {
                const std::string xml = GetManualStudyXML(*study, files);
                if (xml.empty())
                    LogTo(logger, kLogInfo,
                          StringFormat("%s - DB Entry <%zu> type <%d> returned empty manual study XML",
                                       kWhere, i, entry->GetType()));
                else
                    plan.prepText += xml;
            }
        }
    }
    return plan;
}

// The parameter must be a VrkUploadStruct or null, since the cast cannot check it. Null is
// accepted further down, where the run only logs and returns 0.
uint32_t UploadThread::Execute(void* parameter) {
    HWException::InstallTranslator();
    return RunReportingFailures(static_cast<VrkUploadStruct*>(parameter), &Run);
}

// The result starts at 1 and is replaced only when `run` returns, so a run that throws yields 1.
// The struct has to outlive the call, because the handlers reach its outcome after `run` has
// unwound. The window handle is read beforehand and serves the handlers and the closing message.
uint32_t UploadThread::RunReportingFailures(VrkUploadStruct* upload,
                                            const std::function<uint32_t(VrkUploadStruct*)>& run) {
    const HWND window = upload ? upload->StatusWindow : 0;
    uint32_t result = 1;
    // Every failure ends this thread with a result and a message to its dialog; nothing leaves it.
    try {
        result = run(upload);
    } catch (const Tarvo::RuftManager::Exception& error) {
        Log(kLogError, StringFormat("%s - Exception thrown: %s", kWhere, error.GetMessage().c_str()));
        Send(window, MSGB_THREAD_FAILURE, 0, 0);
    } catch (const TarvoException& error) {
        Log(kLogError, StringFormat("%s - TarvoException <%s>", kWhere, error.what()));
        Send(window, MSGB_THREAD_FAILURE, 0, 0);
    } catch (const RuftError& error) {
        Fail(upload, AgentExitStatus::Failed);
        Log(kLogError, StringFormat("%s - Exception thrown: %s", kWhere, error.GetMessage().c_str()));
        // The text belongs to the exception object, which lives until this handler ends. The send
        // returns before that, so no copy is needed.
        Send(window, MSGB_THREAD_FAILURE, 0, reinterpret_cast<LPARAM>(error.GetMessage().c_str()));
    } catch (const ErrorCodeException& error) {
        // A full disc and the like: the transfer could not go on.
        const uint32_t value = error.Code();
        Fail(upload, AgentExitStatus::TransferFailed);
        Log(kLogError, StringFormat("%s - ended with dword exception <%d><0x%08x> w32 %s", kWhere, value,
                                    value, SysUtil::GetErrorText(value).c_str()));
        // Such a code comes from writing the blocks into the scratch folder.
        const std::string words =
            platform::IsLocalFault(value)               ? platform::DescribeCodeFault(value, ScratchFolder())
            : value == platform::kErrorTooManyOpenFiles ? platform::DescribeOpenFileLimit(EMFILE)
                                                        : std::string();
        // wParam tells the dialog how to read lParam: 1 means a plain error code,
        // kThreadFailureLocalFault a pointer to readable text. Text is sent only when the code
        // could be put down to the local machine, either a local fault or too many open files;
        // other codes leave `words` empty and go out as numbers.
        if (words.empty()) {
            Send(window, MSGB_THREAD_FAILURE, 1, static_cast<LPARAM>(value));
        } else {
            Log(kLogError, StringFormat("%s - %s", kWhere, words.c_str()));
            Send(window, MSGB_THREAD_FAILURE, transfer_dlg::kThreadFailureLocalFault,
                 reinterpret_cast<LPARAM>(words.c_str()));
        }
    } catch (const std::exception& error) {
        Fail(upload, AgentExitStatus::Failed);
        Log(kLogError, StringFormat("%s - ended with std::exception& <%s>", kWhere, error.what()));
        Send(window, MSGB_THREAD_FAILURE, 0, reinterpret_cast<LPARAM>(error.what()));
    } catch (const HWException& error) {
        // A fault the program found in itself: the upload cannot go on, and its window says so.
        Fail(upload, AgentExitStatus::Failed);
        const std::string fault = HWException::GetText(error);
        Log(kLogError, StringFormat("%s - HWEXCEPTION class <%s>", kWhere, TypeName(typeid(error)).c_str()));
        LogCaughtHWException(kWhere, GetLogger(), error);
        Send(window, MSGB_THREAD_FAILURE, 0, reinterpret_cast<LPARAM>(fault.c_str()));
    } catch (...) {
        Fail(upload, AgentExitStatus::Failed);
        Log(kLogError, StringFormat("%s - ended with unknown exception", kWhere));
        Send(window, MSGB_THREAD_FAILURE, 2, 0);
    }
    // Comes after the handlers because they all log. A log call added below this line would run
    // after the logger had been deleted.
    DeleteLogger();
    // The last act on every path, success or failure. It is posted so that this thread can end
    // without waiting for the dialog, and neither the struct nor the window is used after it.
    if (window)
        platform::PostMessage(window, kMsgWorkerEnded, 0, 0);
    return result;
}

namespace {

// The box's text for a tracking file that names no upload: the file, and what is wrong with it.
std::string TrackingFileFault(const std::string& path, const std::string& loadError) {
    // The tests run from the outside in: can the path be looked up, is it a folder, did loading
    // fail, and last, did it load without a process record. A folder is thus named as one even if
    // loading it also left an error text. errno is read right after stat, before another call can
    // change it.
    std::string fault;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        fault = StringFormat("it cannot be opened (%s)", std::strerror(errno));
    else if (S_ISDIR(info.st_mode))
        fault = "it is a folder, not a file";
    else if (!loadError.empty())
        fault = "it cannot be read: " + loadError;
    else
        fault = "it names no upload";
    return StringFormat("The tracking file <%s> cannot be used: %s.", path.c_str(), fault.c_str());
}

} // namespace

// The return value is not a success flag. A plan without files and a refused address both return 0
// after a failure has been set, so callers should judge the run by the outcome and the messages.
// Exceptions not caught here go to RunReportingFailures.
uint32_t UploadThread::Run(VrkUploadStruct* upload) {
    if (!upload) {
        Log(kLogInfo, StringFormat("%s - Starting Application. Version <%s> with NULL VrkUploadStruct",
                                   kWhere, kAgentVersion));
        return 0;
    }
    StopWatch runWatch;
    runWatch.Start();
    Log(kLogInfo, StringFormat("%s - Starting Application. Version <%s> with\n%s", kWhere, kAgentVersion,
                               upload->Dump("").c_str()));
    const HWND window = upload->StatusWindow;
    Send(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);

    CUADatabase database;
    // These are borrowed pointers into `database`, which must stay alive as long as the process
    // record is in use, including during the whole transfer.
    std::vector<CUAProcess*> processes;
    std::string loadError;
    try {
        // If loading throws, GetProcessEntries is skipped and the list stays empty. A file that
        // cannot be read and a file without a process record therefore both end in the branch
        // below, told apart by loadError.
        database.Load(upload->APIFileLocation);
        database.GetProcessEntries(processes);
    } catch (const std::exception& error) {
        loadError = error.what();
        Log(kLogError, StringFormat("%s - tracking file <%s> cannot be loaded: %s", kWhere,
                                    upload->APIFileLocation.c_str(), error.what()));
    }
    if (processes.empty()) {
        Fail(upload, AgentExitStatus::BadArguments);
        const std::string text = TrackingFileFault(upload->APIFileLocation, loadError);
        // The wParam of MSGB_API_DATA_ERROR names the case: 10 comes with a text pointer, 20 with
        // an error code and 30 with nothing.
        Send(window, MSGB_API_DATA_ERROR, 10, reinterpret_cast<LPARAM>(text.c_str()));
        Log(kLogError,
            StringFormat(
                "%s - API_DATA_ISSUE - Unable to load useful information from file <%s>. Return from thread",
                kWhere, upload->APIFileLocation.empty() ? "-NULL-" : upload->APIFileLocation.c_str()));
        LogTimer(runWatch, "UploadThread::Invalid Database", "", 0);
        return 1;
    }
    // A working copy: the transfer step overwrites it with the tracking ID the manager reports
    // after setup. The struct keeps the code the run was started with, and the clean-up of older
    // tracking files at the end goes by that one.
    std::string transferCode = upload->TransferCode;
    // Only the first process record is used; further ones are counted in the log and otherwise
    // ignored.
    CUAProcess& process = *processes[0];
    // The access code and the transfer code open the transfer: never logged in clear.
    AddLogSecret(process.ApiKey);
    // Both values have to be registered before the process record is dumped just below and before
    // the later lines that print the tracking ID.
    AddLogSecret(transferCode);
    Log(kLogInfo,
        StringFormat("%s - Initializing API parameters using CUAProcess entry <%d> of <%zu> in <%s>:\n%s",
                     kWhere, 0, processes.size(), upload->APIFileLocation.c_str(),
                     process.Dump("    ").c_str()));
    if (window)
        Log(kLogInfo, StringFormat("%s - ActiveX will update status window at <0x%08x>", kWhere, window));
    else
        Log(kLogInfo, StringFormat("%s - ActiveX Update [NO LINK]", kWhere));
    Log(kLogInfo, StringFormat("%s - Process <%zu> entries in the CUADatabase <%s>", kWhere, processes.size(),
                               upload->APIFileLocation.c_str()));

    Plan plan;
    try {
        plan = BuildPlan(database, process.Tags, GetLogger());
    } catch (const ErrorCodeException& error) {
        Fail(upload, AgentExitStatus::BadArguments);
        return ReportApiDataIssue(window, error.Code(), runWatch);
    }
    LogTimer(runWatch, "UploadThread:Prep", "", 0);
    // The plan holds all the upload needs of the studies: their records (most of the memory of a
    // study of many images) go now; the process record stays, `process` points into it.
    std::erase_if(database.Entries,
                  [](const std::unique_ptr<CUAEntry>& entry) { return entry->GetType() != kUAProcessType; });
    // Removing entries and shrinking the vector move only the unique_ptrs, not the objects they
    // own, so the `process` reference stays valid.
    database.Entries.shrink_to_fit();
    // This test has to precede the one for an empty plan. If the very first file is missing the
    // item list is empty too, and the dialog would be told that no images were found instead of
    // getting the file's error code.
    if (!plan.missingFile.empty()) {
        Fail(upload, AgentExitStatus::BadArguments);
        return ReportApiDataIssue(window, plan.missingFileError, runWatch);
    }
    if (plan.items.empty()) {
        Fail(upload, AgentExitStatus::BadArguments);
        Log(kLogError, StringFormat("%s - API_DATA_ISSUE - No images were found, this is an error", kWhere));
        Send(window, MSGB_API_DATA_ERROR, 30, 0);
        // Undoes the minimize from the start of the run, as the end of a transfer does.
        Send(window, WM_SYSCOMMAND, SC_RESTORE, 0);
        return 0;
    }
    const int32_t totalKB = KilobytesForBytes(plan.totalBytes);
    Log(kLogInfo, StringFormat("%s - Setup Update, totalKB to transfer: <%d> in <%zu> files (PID: <%d>)",
                               kWhere, totalKB, plan.items.size(), process.ProcessId));
    {
        UploadTrackerCopy copy;
        copy.TotalKB = totalKB;
        copy.RemainingKB = totalKB;
        copy.ProcessID = process.ProcessId;
        // The buffers start zeroed and at most 1023 of their 1024 bytes are written, so longer
        // texts are cut and the last byte stays a terminator.
        std::strncpy(copy.PatientName, plan.patientName.c_str(), sizeof copy.PatientName - 1);
        std::strncpy(copy.Description, plan.description.c_str(), sizeof copy.Description - 1);
        Log(kLogInfo,
            StringFormat("%s - passing transferTracker to status window w TotalKB <%d> RemainingKB <%d>",
                         kWhere, copy.TotalKB, copy.RemainingKB));
        platform::COPYDATASTRUCT data;
        data.dwData = 0;
        // The struct travels as raw bytes: three 32-bit numbers and two buffers of 1024, 2060
        // bytes in all. The receiver must use the same layout, so a change to the fields has to be
        // made on both sides.
        data.cbData = sizeof copy;
        data.lpData = &copy;
        Send(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    }

    BaseSettings settings(GetLogger());
    const std::string scratch = DownloadThread::ScratchFolderOrReport(settings, "Upload Failed To Start");
    if (scratch.empty()) {
        // A local cause before the transfer started (the box named the folder): the setting or
        // the environment to mend, as a bad argument is.
        Fail(upload, AgentExitStatus::BadArguments);
        // kSetupCauseShown tells the dialog that the user has already seen a box with the cause.
        // The message is still needed, since it ends the dialog's wait.
        Send(window, MSGB_TRANSFER_SETUP_ERROR, transfer_dlg::kSetupCauseShown, 0);
        return 1;
    }
    Log(kLogInfo, StringFormat("%s - Setting API URL...", kWhere));
    const std::string apiUrl = GetApiUrl(process.RemoteHost, process.RemotePort, settings.GetAllowNonHTTPS());
    // Set before the address is judged, so the struct names the server even when the address is
    // refused.
    upload->Server = transfer_dlg::ServerText(process.RemoteHost, process.RemotePort);
    if (apiUrl.empty()) {
        Fail(upload, AgentExitStatus::BadArguments);
        LogTimer(runWatch, "UploadThread::InvalidConfiguration", "", 0);
        platform::MessageBox(0, DownloadThread::RefusedAddressText(process.RemoteHost, process.RemotePort),
                             "Invalid Configuration", platform::MB_ICONERROR);
        // The dialog must not wait for an upload that never starts.
        Send(window, MSGB_TRANSFER_SETUP_ERROR, transfer_dlg::kSetupCauseShown, 0);
        return 0;
    }
    Log(kLogInfo, StringFormat("%s - apiUrl set to <%s>", kWhere, apiUrl.c_str()));
    Log(kLogInfo, StringFormat("%s - TrackingId = <%s>", kWhere, transferCode.c_str()));
    const std::string prepDocument = GetPrepDocument(process.ProcessId, plan.prepText);

#ifdef PEROVEX_HAVE_TRANSFER_MANAGER
    return RunTransfer(*upload, process, plan, apiUrl, scratch, prepDocument, transferCode, totalKB,
                       runWatch);
#else
    (void)scratch;
    (void)prepDocument;
    Log(kLogError, StringFormat("%s - the transfer manager is not part of this build", kWhere));
    Send(window, MSGB_TRANSFER_SETUP_ERROR, 0, 0);
    return 1;
#endif
}

// Leaves the outcome alone, so callers must set the failure themselves before calling it.
uint32_t UploadThread::ReportApiDataIssue(HWND window, uint32_t code, StopWatch& runWatch) {
    Log(kLogError,
        StringFormat("%s - API_DATA_ISSUE - Error in transfer information provided in API, aborting!\r\n\r\n"
                     "Source: <%d>",
                     kWhere, static_cast<int>(code)));
    Send(window, MSGB_API_DATA_ERROR, 20, static_cast<LPARAM>(code));
    LogTimer(runWatch, "UploadThread::ApiDataIssue", "", 0);
    return 1;
}

#ifdef PEROVEX_HAVE_TRANSFER_MANAGER
// Configures the manager, sets the transfer up, starts the connection and sends the files, in that
// order. It consumes the plan: the items and the tag modifications are moved out. Setup failure
// and a vanished dialog return 1; once TransferFiles has run the result is 0 whatever came of it,
// and failures are found in the outcome.
uint32_t UploadThread::RunTransfer(VrkUploadStruct& upload, CUAProcess& process, Plan& plan,
                                   const std::string& apiUrl, const std::string& scratch,
                                   const std::string& prepDocument, std::string& transferCode,
                                   int32_t totalKB, StopWatch& runWatch) {
    const HWND window = upload.StatusWindow;
    BaseSettings settings(GetLogger());
    Log(kLogInfo, StringFormat("%s - Setup ZantroConnect Manager...", kWhere));
    Log(kLogInfo, StringFormat("%s - Setup connect...", kWhere));
    auto manager = std::make_unique<CZantroConnectMgr>(settings.GetLogLevel());
    manager->ModerateLoggingEnabled = settings.IsModerateLoggingEnabled();
    manager->DetailedLoggingEnabled = settings.IsDetailedLoggingEnabled();
    manager->StatusWindow = window;
    manager->StatusWindow2 = window;
    // The manager gets raw pointers and the struct keeps ownership, so the struct has to outlive
    // the manager.
    manager->CancelEventManagementBlock = upload.CancelEventManagementBlock.get();
    manager->PauseEventManagementBlock = upload.PauseEventManagementBlock.get();
    manager->SetUserName(process.UserName);
    manager->SetApiKey(process.ApiKey);
    manager->SetScratchDir(scratch);
    manager->JobIndex = 0;
    manager->SetProxyHost(settings.GetProxyServer(process.RemoteHost));
    manager->SetPrepXML(prepDocument);
    manager->SetApiUrl(apiUrl);
    // Without a code no tracking ID is set, and the one read back after setup is used instead.
    if (!transferCode.empty()) {
        Log(kLogInfo, StringFormat("%s - Setting Tracking ID : %s", kWhere, transferCode.c_str()));
        manager->SetTrackingId(transferCode);
    }

    Log(kLogInfo, StringFormat("%s - Setup Transfer", kWhere));
    // The parameters are released through XferParameters::Delete on each way out. Being declared
    // after the manager, they go before it does.
    std::unique_ptr<::XferParameters, void (*)(::XferParameters*)> parameters(
        manager->SetupTransfer("UploadThread"), &::XferParameters::Delete);
    if (!parameters) {
        Fail(&upload, ExitStatusForServerFailure(manager->SetupHttpResult, manager->SetupLastError));
        // Here wParam is a pointer to the refusal text, whereas other senders of this message put
        // kSetupCauseShown or 0 there; the receiver has to tell these apart. The text belongs to
        // the manager, which lives until this function returns.
        Send(window, MSGB_TRANSFER_SETUP_ERROR, reinterpret_cast<WPARAM>(manager->SetupRefusalText.c_str()),
             static_cast<LPARAM>(manager->GetSetupError()));
        Log(kLogInfo, StringFormat("%s - Unable to continue, XferParameters are NULL", kWhere));
        return 1;
    }
    Log(kLogInfo, StringFormat("%s - initialized CZantroConnectMgr for <%s>\n%s", kWhere, "UploadThread",
                               manager->Dump("    ").c_str()));
    transferCode = manager->GetTrackingId();
    Log(kLogInfo, StringFormat("%s - Transfer Setup Complete - updated trackingId is <%s>", kWhere,
                               transferCode.c_str()));

    // Compression runs on the machine's cores, as far ahead of the sender as the manager's bound of
    // ready blocks lets it (each bzip2 compression holds its work areas while it runs); one block
    // is sent at a time (how much the server takes at once is the server's to say).
    const int compressions = GetCompressionExecuterCount(std::thread::hardware_concurrency());
    manager->ConcurrentCompressions = compressions;
    manager->ConcurrentSends = 1;
    // Either queue may be absent, hence the checks. The limits are set on the manager and on the
    // queues, and the two have to agree.
    if (manager->CompressionCMThreadedJobQ)
        manager->CompressionCMThreadedJobQ->SetMaxNoOfExecuter(compressions, "UploadThread");
    if (manager->TransferCMThreadedJobQ)
        manager->TransferCMThreadedJobQ->SetMaxNoOfExecuter(1, "UploadThread");
    Log(kLogInfo,
        StringFormat("%s - set executors for compression <%d> (one per core, at most %d) and transfer <%d>",
                     kWhere, compressions, CMThreadedJobQ::kMaxExecuterLimit, 1));
    // release() ends the plan's ownership, so the plan will not delete the object. The pointer is
    // null when the tracking file held no DICOM study.
    manager->TagModifications = plan.tagModifications.release();
    manager->BlockStudies = upload.BlockStudies;
    manager->ApplyLocalOverrides(GetLogger(), kWhere);

    // RUFT when the policy asks for it and the server's UDP port answers; else streaming.
    const std::string tarvoAccessUrl = manager->SelectTarvoAccessUrl(GetLogger());
    PersistentTarvoConnectionRelease ruft(kWhere, GetLogger(), upload.CancelEventManagementBlock.get());
    ruft.Session() = PersistentManager::InitializeTarvoIfAvailable(
        manager->CZantroTransferPolicy, window, GetLogger(), tarvoAccessUrl, parameters.get(),
        TarvoJobType::Upload, upload.CancelEventManagementBlock.get());
    // WindowGone() is a marker and not a session, so it is cleared before `ruft` is destroyed. No
    // message is sent, as there is no dialog left to take it.
    if (ruft.Session() == PersistentManager::WindowGone()) {
        ruft.Session() = nullptr;
        Log(kLogInfo, StringFormat("%s - the dialog has gone; the upload stops", kWhere));
        return 1;
    }

    // The plan's items become the transfer's (moved, not copied: one list of the files at a time).
    std::vector<UploadFileItem> items;
    items.reserve(plan.items.size());
    for (Item& item : plan.items)
        items.emplace_back(std::move(item.path), std::move(item.meta), item.manual, std::move(item.study));
    plan.items = {};
    // Installed before the transfer starts, or a completion could be missed. The outcome is
    // captured by value, so the callback does not depend on the struct.
    if (upload.Outcome)
        manager->OnTransferCompleted = [outcome = upload.Outcome] {
            outcome->SetDeliveredDespiteStop(UploadThread::GetLogger(), kWhere, "upload");
        };
    StopWatch transferWatch;
    transferWatch.Start();
    const int result = manager->TransferFiles(manager->CZantroTransferPolicy, "UploadThread", items);
    LogTimer(transferWatch, "UploadThread::TransferFiles", "", totalKB);
    if (manager->State == kStateEnded)
        Log(kLogInfo, StringFormat("%s - ZantroConnectMgr Send Thread Finished. Process ID [%d].", kWhere,
                                   process.ProcessId));
    else
        Log(kLogInfo,
            StringFormat("%s - ZantroConnectMgr Send Thread Finished. Process ID [%d]. State [%d]. ", kWhere,
                         process.ProcessId, manager->State.load()));
    // Missing parameters are judged by the server's answer, unreadable input counts as a bad
    // argument, and other results as a failed transfer. kTransferFilesNotCompleted sets nothing
    // here.
    if (result != kTransferFilesCompleted) {
        Log(kLogWarn, StringFormat("%s - the upload ended with result <%d>", kWhere, result));
        if (result == kTransferFilesNoParameters)
            Fail(&upload, ExitStatusForServerFailure(manager->SetupHttpResult, manager->SetupLastError));
        else if (result == kTransferFilesInputUnreadable)
            Fail(&upload, AgentExitStatus::BadArguments);
        else if (result != kTransferFilesNotCompleted)
            Fail(&upload, AgentExitStatus::TransferFailed);
        // A run that stopped without its own end report must not leave the dialog waiting.
        const bool cancelled = upload.CancelEventManagementBlock &&
                               upload.CancelEventManagementBlock->m_event &&
                               upload.CancelEventManagementBlock->m_event->IsSignalled();
        // The dialog is told only if nobody cancelled and the manager did not reach its ended
        // state.
        if (!cancelled && manager->State != kStateEnded)
            Send(window, MSGB_TRANSFER_PIPELINE_CANCEL, 0, 0);
    }
    items.clear();
    // Both clean-ups require a completed transfer. After any other result the tracking file stays
    // on disc, whatever the flag says.
    if (result == kTransferFilesCompleted && upload.DeleteTrackingFileWhenSent)
        SysUtil::DeleteFile(GetLogger(), kWhere, "the tracking file, sent", upload.APIFileLocation, false);
    // The tracking files that earlier runs of this transfer wrote (runs killed before the end) are
    // not needed either once it is complete.
    if (result == kTransferFilesCompleted && !upload.TransferCode.empty())
        TransferIdentity::OfCode(upload.TransferCode, "upload", process.RemoteHost)
            .RemoveTrackingFiles(settings.GetTempDir(), GetLogger());
    // A negative InEXE means there is no entry to delete. Unlike the tracking files, the entry is
    // removed whether or not the upload completed.
    if (upload.InEXE >= 0)
        settings.DeleteInExe(upload.InEXE);
    LogTimer(runWatch, "UploadThread::Total", "", 0);
    Send(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    return 0;
}
#endif
