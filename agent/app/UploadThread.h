// The worker thread of one upload: loads the tracking file, builds the file list and the
// preparation document, sets the transfer up with the server and runs it through the transfer
// manager. It reaches its dialog only by synchronous window messages.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"

#include "transfer/manager/UploadStudyMap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CLog;
class CUADatabase;
class CUAManualStudyEntry;
class CUAProcess;
class StopWatch;
class CUAStudyEntry;
class DicomTagModifications;
struct VrkUploadStruct;

// The tracker fields the upload thread hands its dialog with WM_COPYDATA (dwData 0).
struct UploadTrackerCopy {
    int32_t TotalKB = 0;
    int32_t RemainingKB = 0;
    int32_t ProcessID = 0;
    char PatientName[1024] = {};
    char Description[1024] = {};
};

class UploadThread {
public:
    // One file to send: its path, its meta text (empty for DICOM files), and whether it belongs
    // to a manual study.
    struct Item {
        std::string path;
        std::string meta;
        bool manual = false;
        UploadStudyLabel study; // the study the file belongs to, as the progress window names it
    };

    // What the tracking file asks to send.
    struct Plan {
        std::vector<Item> items;
        std::string prepText;   // the study elements of every study, in order
        int64_t totalBytes = 0; // of every file sent, summed before it is shown in kilobytes
        std::string patientName;
        std::string description;
        std::unique_ptr<DicomTagModifications> tagModifications;
        // A manual-study file that cannot be read: its path and the Win32 error code (the upload
        // must not go on).
        std::string missingFile;
        uint32_t missingFileError = 0;
        // Studies passed over because they hold no series or no image.
        int skippedStudies = 0;
    };

    // The thread procedure; its parameter is the dialog's VrkUploadStruct.
    static uint32_t Execute(void* parameter);
    // Runs `run` (Run, or a test's stand-in) and turns whatever it throws into a failure result,
    // the outcome's failure and a MSGB_THREAD_FAILURE to the dialog; the dialog is told
    // kMsgWorkerEnded at the end.
    static uint32_t RunReportingFailures(VrkUploadStruct* upload,
                                         const std::function<uint32_t(VrkUploadStruct*)>& run);

    static CLog* GetLogger();
    static void DeleteLogger();

    // Walks the tracking file's entries; tags: the process record's tag-overwrite text.
    static Plan BuildPlan(CUADatabase& database, const std::string& tags, CLog* logger);

    // The study element of a DICOM study, read from its header file; empty on any failure.
    static std::string GetStudyXML(DicomTagModifications* tagModifications, std::string& patientName,
                                   std::string& description, CLog* logger, const std::string& headerFile,
                                   CUAStudyEntry& study);
    // The study element of a manual study around its File elements.
    static std::string GetManualStudyXML(const CUAManualStudyEntry& study, const std::string& files);
    // "<zantroconnect>...</zantroconnect>" around the study elements.
    static std::string GetPrepDocument(int32_t processId, const std::string& prepText);

    // The address of the server: https on port 443; other ports only when AllowNonHTTPS is set
    // (nothing otherwise). Nothing either for a host that is not a plain host name or address.
    static std::string GetApiUrl(const std::string& host, int32_t port, bool allowNonHttps);

    // Compression executers of the upload for a machine with `cores` processors (0: unknown):
    // one per core, at least the two the upload always had and at most the queue's limit.
    static int GetCompressionExecuterCount(unsigned cores);

private:
    static uint32_t Run(VrkUploadStruct* upload);
    // The tracking file's entries could not be read (`code`): logged, told to the dialog; result 1.
    static uint32_t ReportApiDataIssue(HWND window, uint32_t code, StopWatch& runWatch);
    static uint32_t RunTransfer(VrkUploadStruct& upload, CUAProcess& process, Plan& plan,
                                const std::string& apiUrl, const std::string& scratch,
                                const std::string& prepDocument, std::string& transferCode, int32_t totalKB,
                                StopWatch& runWatch);
};
