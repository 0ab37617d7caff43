// The DICOM storage client: sends the DICOM files of one downloaded block to a PACS by C-STORE
// over one association, or pings a DICOM peer with C-ECHO. The caller (the store action) fills
// the job, runs Execute on its own thread and reads the error message and the counters back.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/Window.h"
#include "transfer/jobs/CJob.h"
#include "transfer/jobs/CancellableSemaphore.h"

class CLog;
class LowDelayTransportLayer;
class UnansweringPeers;

// Error codes of a run (the association-level codes end up in ErrorMessage with their text).
inline constexpr int kCStoreNetworkInitFailed = 45001;
inline constexpr int kCStoreAssociationParametersFailed = 45002;
inline constexpr int kCStoreTransportLayerFailed = 45003;
inline constexpr int kCStorePresentationContextFailed = 45004;
inline constexpr int kCStoreAssociationRejected = 45005;
inline constexpr int kCStoreAssociationFailed = 45006;
inline constexpr int kCStoreNoAcceptedContext = 45007;
inline constexpr int kCStoreReleaseFailed = 45008;
inline constexpr int kCStorePeerReleaseFailed = 45009;
inline constexpr int kCStoreAbortFailed = 45010;
inline constexpr int kCStoreDestroyFailed = 45011;
inline constexpr int kCStoreDropNetworkFailed = 45012;
inline constexpr int kCStoreReleaseTcpError = 45013;
// The run was cancelled through the transfer's cancel event before every file was sent.
inline constexpr int kCStoreCancelled = 45014;
inline constexpr int kCStorePeerAborted = 45099;
inline constexpr int kCStoreConnectFailed = 45795;
inline constexpr int kCStoreSendFailed = 41001;

// Action types.
inline constexpr int kCStoreActionNone = 0;
inline constexpr int kCStoreActionPing = 1;
inline constexpr int kCStoreActionStore = 2;

// The two failure conditions the client makes itself (module 0, code 1, error status).
extern const OFConditionConst CStoreGeneralError;
extern const OFConditionConst CStoreDatabaseMismatch;

// The error-message text of an error code with the DCMTK condition's code and text filled in;
// empty for a code without a text.
std::string FormatCStoreErrorMessage(int code, const OFCondition& condition);

class CStoreJob : public CJob {
public:
    CStoreJob();
    ~CStoreJob() override;

    // Runs the whole exchange on the calling thread; the outcome is in ErrorMessage and the
    // counters. Exceptions are logged once and passed on.
    void Execute() override;
    std::string GetJobType() override;     // "CStoreJob"
    std::string GetLogCategory() override; // "CStore"
    std::string Dump(const std::string& indent) override;

    // Back to the defaults (counters 0, time-outs 30 s and 60 s, PDU 16384, no preferred syntax, the
    // presentation-context options from the settings).
    void Reset();
    void SetPeerHost(const std::string& host);
    void SetCalledAETitle(const std::string& title);
    void SetCallingAETitle(const std::string& title);
    // Replaces the file list (full paths, sent in this order).
    void SetFiles(const std::vector<std::string>& files);
    // Empty after a successful run.
    std::string GetErrorMessage();
    // The job's own "CStore" logger, made on first use.
    ::CLog* GetLogger();

    // Logs the error code and, unless this is a store run, reports it to StatusWindow.
    void RaiseError(int code);
    // Deletes the files of the list that the peer stored (and the control-message files once
    // every DICOM file of the list was stored). Files that were not stored stay on disk.
    void CleanupFiles();

    // Presentation contexts and sending.
    OFCondition addStoragePresentationContexts(T_ASC_Parameters* parameters,
                                               std::vector<std::string>& sopClasses);
    OFCondition addPresentationContext(T_ASC_Parameters* parameters, int contextId,
                                       const std::string& abstractSyntax,
                                       const std::vector<std::string>& transferSyntaxes);
    // Stores one file and updates the counters and the per-code tallies.
    OFCondition cstore(T_ASC_Association* association, const std::string& path);
    OFCondition storeSCU(T_ASC_Association* association, const std::string& path, bool transcodingAllowed);
    // Rewrites the file at `path` in `target` syntax (replaced only once the new file is complete).
    static OFCondition ConvertImage(const std::string& path, E_TransferSyntax target, ::CLog* logger);
    // The byte-progress callback of the C-STORE exchange; `job` is the CStoreJob.
    static void progressSCUCallback(void* job, T_DIMSE_StoreProgress* progress, T_DIMSE_C_StoreRQ* request);
    void dumpPresentationContext(T_ASC_PresentationContext* context);

    // The storage SOP classes proposed (63 each); the second list is the one chosen by
    // UseVrkPresentationContexts.
    static const std::vector<std::string>& StandardStorageSOPClasses();
    static const std::vector<std::string>& VrkStorageSOPClasses();
    // The transfer syntaxes proposed for the Verification context, in order.
    static const std::vector<std::string>& VerificationTransferSyntaxes();
    // True for a path ending in "-ControlMessage.xml" (exact letters).
    static bool IsControlMessageFile(const std::string& path);
    // The process's one permit for setting up an association (RequestAssociation).
    static CancellableSemaphore& AssociationSetupTurn();

    ::CLog* Logger = nullptr;
    int32_t AttemptCount = 0;
    std::string ErrorMessage;
    // Why no association came about, or why it ended with the peer silent, as what the peer did
    // ("refused the connection", "did not answer within 30 s", "rejected the association: called AE
    // title not recognized", "accepted the association but did not answer a C-STORE within 60 s");
    // empty when there are no such words (the codes are in ErrorMessage and the log).
    std::string FailureWords;
    uint32_t AttemptedCount = 0;
    uint32_t ErrorCount = 0;
    uint32_t CompletedCount = 0;
    int32_t LastProgressBytes = 0;
    int32_t ActionType = kCStoreActionNone;
    uint32_t StartTick = 0;
    uint64_t BytesSent = 0;
    platform::HWND StatusWindow = 0;
    std::string CalledAETitle;
    std::string CallingAETitle;
    std::string PeerHost;
    int32_t PeerPort = 0;
    std::map<uint16_t, int32_t> ErrorCounts;
    std::map<uint16_t, std::string> ErrorTexts;
    std::map<uint16_t, std::string> ErrorFiles;
    DcmFileFormat FileFormat;
    int32_t TimeoutSeconds = 30;
    // The longest wait for the peer's answer to a C-STORE or C-ECHO request, or for room to send
    // one, once the association is set up (the toolkit's socket time-out, 60 s; 0 or less: the
    // toolkit's, whatever it is).
    int32_t ReplyTimeoutSeconds = 60;
    int32_t MaxPDU = 16384;
    E_TransferSyntax PreferredTransferSyntax = EXS_Unknown;
    bool UseVrkPresentationContexts = false;
    bool CombineTransferSyntaxes = false;
    bool DeriveTransferSyntaxes = true;
    std::vector<std::string> SOPClasses;
    std::vector<std::string> Files;
    // Paths the peer stored in this run (success or warning status).
    std::vector<std::string> StoredFiles;
    // True once the store loop was stopped by the cancel event.
    bool Cancelled = false;
    // True once the store loop went through the whole list without a failure.
    bool StoreLoopCompleted = false;
    // The peers of the caller's download that did not answer (none: this job's own only). A job to
    // such a peer fails at once as the first one did; a job whose peer does not answer notes it.
    std::shared_ptr<UnansweringPeers> Unanswering;

private:
    // Steps of Execute.
    struct AssociationResources;
    void RunExchange();
    // A failed C-STORE that only this file causes: it is skipped and the list goes on.
    static bool IsUnsendableFile(const OFCondition& condition);
    bool IsStoreRun() const;
    void LogExchangeStart();
    bool OpenAssociation(AssociationResources& res);
    bool BuildAssociationParameters(AssociationResources& res);
    bool RequestAssociation(AssociationResources& res);
    // ASC_requestAssociation, its connect in attempts of a second or less within the time-out, so
    // that a cancel ends a connect nobody answers: an attempt whose connect timed out reached no
    // peer, and another one goes out with new parameters. The last attempt's condition.
    OFCondition RequestInConnectAttempts(AssociationResources& res, const LowDelayTransportLayer* transport);
    // When the download noted this job's peer as not answering: the job fails as that first job did
    // (true).
    bool FailIfPeerUnanswering();
    bool PeerKnownUnanswering() const;
    // Notes the peer as not answering, with this job's failure.
    void NoteUnanswered(int code);
    // A peer whose answer to a request over the association (or whose room to take it) did not
    // come within the wait's limit: the run's failure in words.
    bool WentSilent(const AssociationResources& res) const;
    // Records a run cancelled before any association: every file stays.
    void CancelBeforeAssociation();
    int AssociationFailure(AssociationResources& res, const OFCondition& cond);
    OFCondition ExchangeOverAssociation(AssociationResources& res);
    bool EndAssociation(AssociationResources& res, const OFCondition& cond);
    bool ReleaseNetwork(AssociationResources& res);
    void LogExchangeTotals(int elapsed);
    // Logs an error line of the format ("%s" for the place, then "%s" for the condition).
    void LogConditionError(const char* format, const OFCondition& condition);
    // Records the failure (error count, message); false.
    bool FailExchange(int code, const OFCondition& condition);
    // The same after the association was used: the stored files are cleaned up as well.
    bool FailTeardown(int code, const OFCondition& condition);
    bool IsCancelRequested();
    // The transfer syntaxes of the listed files (read once per job: a new attempt at the
    // association proposes the same).
    std::optional<std::vector<std::string>> m_derivedSyntaxes;
    // The byte and rate messages: at most one pair per kProgressPairIntervalMs while files go
    // (each is a synchronous call into the dialog's thread), and a last pair once the loop ends
    // with the final count.
    void SendProgressPair(const std::string& where, uint64_t kilobytes);
    void SendProgressPairWhenDue(const std::string& where, uint64_t kilobytes);
    void SendLastProgressPair(const std::string& where);
    static constexpr uint32_t kProgressPairIntervalMs = 250;
    std::optional<uint32_t> LastProgressPairTick;
    bool ProgressPairPending = false;
    void SetErrorMessage(int code, const OFCondition& condition);

    // Steps of storeSCU: what one file is sent as.
    struct StoreRequest {
        OFString sopClass;
        OFString sopInstance;
        DcmXfer fileXfer{EXS_Unknown};
    };
    OFCondition LoadFileToStore(const std::string& path, StoreRequest& request);
    // The accepted context for the file's class and syntax (0: none); a vendor-private X-ray class
    // may be sent as Digital X-Ray for presentation, which changes the request.
    T_ASC_PresentationContextID FindPresentationContext(T_ASC_Association* association,
                                                        StoreRequest& request);
    OFCondition TranscodeAndStore(T_ASC_Association* association, const std::string& path,
                                  const DcmXfer& fileXfer, const DcmXfer& acceptedXfer);
    OFCondition SendStoreRequest(T_ASC_Association* association, T_ASC_PresentationContextID contextId,
                                 DIC_US messageId, const std::string& path, const StoreRequest& request,
                                 T_DIMSE_C_StoreRSP& response, DcmDataset*& statusDetail);
    // The file's verdict from the exchange's condition and the peer's response (the status detail
    // is released).
    OFCondition JudgeStoreResponse(OFCondition cond, const T_DIMSE_C_StoreRSP& response,
                                   DcmDataset* statusDetail);
};
