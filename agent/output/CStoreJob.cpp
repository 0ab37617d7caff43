#include "output/CStoreJob.h"

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_set>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "model/DicomLib.h"
#include "output/LowDelayTransportLayer.h"
#include "output/UnansweringPeers.h"
#include "platform/core/Clock.h"

const OFConditionConst CStoreGeneralError{0, 1, OF_error, "General Error"};
const OFConditionConst CStoreDatabaseMismatch{0, 1, OF_error, "Database Mismatch"};

namespace {

constexpr const char* kExecute = "CStoreJob::Execute";
constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";

std::string ConditionText(const OFCondition& condition) {
    return StringFormat("<0x%04x:0x%04x: %s>", condition.module(), condition.code(), condition.text());
}

std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// What a peer that could not be reached did, from the toolkit's text of the failed connect.
std::string ConnectFailureWords(const OFCondition& condition, int timeoutSeconds) {
    const std::string text = Lowered(condition.text());
    if (text.find("refused") != std::string::npos)
        return "refused the connection";
    if (text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos ||
        text.find("in progress") != std::string::npos)
        return StringFormat("did not answer within %d s", timeoutSeconds);
    if (text.find("unreachable") != std::string::npos || text.find("no route") != std::string::npos)
        return "cannot be reached over the network";
    if (text.find("unknown host") != std::string::npos || text.find("name or service") != std::string::npos)
        return "is a host name that is not known";
    return "cannot be reached";
}

// A connect that ran out its time-out: it reached no peer.
bool IsConnectTimeout(const OFCondition& condition) {
    const std::string text = Lowered(condition.text());
    return (condition.code() == DULC_REQUESTASSOCIATIONFAILED || condition.code() == DULC_TCPINITERROR) &&
           (text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos);
}

// The longest connect attempt: a cancel ends a connect nobody answers within it.
constexpr int kConnectAttemptSeconds = 1;

// The reason of a rejection as a person reads it: "called AE title not recognized".
std::string RejectReasonWords(const std::string& rejectText) {
    const size_t at = rejectText.find("Reason: ");
    if (at == std::string::npos)
        return {};
    std::string reason = Lowered(rejectText.substr(at + 8));
    // The AE title is a name of the standard: its letters stay as they are written.
    for (size_t found = reason.find("ae title"); found != std::string::npos; found = reason.find("ae title"))
        reason.replace(found, 8, "AE title");
    return reason == "unknown" ? std::string() : reason;
}

// The JPEG and RLE decoders are registered once for the process and stay registered: the codec
// list is shared by every thread, and removing it while another store converts a file would pull
// the decoder from under that conversion.
void RegisterDecoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        DJDecoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
    });
}

} // namespace

// The network, the association parameters and the association of one run. Whatever is still
// held when the run ends (normally or by an exception) is aborted, destroyed and dropped.
struct CStoreJob::AssociationResources {
    T_ASC_Network* network = nullptr;
    T_ASC_Parameters* parameters = nullptr; // only until the association owns them
    T_ASC_Association* association = nullptr;
    bool established = false; // still to be released or aborted
    // The network's transport (the network owns it); none when the toolkit's own is used.
    const LowDelayTransportLayer* transport = nullptr;

    ~AssociationResources() {
        if (association) {
            if (established)
                ASC_abortAssociation(association);
            ASC_destroyAssociation(&association);
        }
        if (parameters)
            ASC_destroyAssociationParameters(&parameters);
        if (network)
            ASC_dropNetwork(&network);
    }
};

std::string FormatCStoreErrorMessage(int code, const OFCondition& condition) {
    const char* format = nullptr;
    switch (code) {
    case kCStoreNetworkInitFailed:
        format = "Network Init Failed [45001] - <%d>/%s";
        break;
    case kCStoreAssociationParametersFailed:
        format = "AE Association Failed [45002] - <%d>/%s";
        break;
    case kCStoreTransportLayerFailed:
        format = "Transport Layer Init Error [45003] - <%d>/%s";
        break;
    case kCStorePresentationContextFailed:
        format = "Error During Pres. Context Negotiation (II) [45004] - <%d>/%s";
        break;
    case kCStoreAssociationRejected:
        format = "Association Rejected [45005] - <%d>/%s";
        break;
    case kCStoreAssociationFailed:
        format = "Error During Association [45006] - <%d>/%s";
        break;
    case kCStoreConnectFailed:
        format = "Failed to Connect or TCP Error [45795] - <%d>/%s";
        break;
    case kCStoreNoAcceptedContext:
        format = "No Acceptable Pres. Context [45007] - <%d>/%s";
        break;
    case kCStoreReleaseFailed:
        format = "Association Release Failed [45008] - <%d>/%s";
        break;
    case kCStoreReleaseTcpError:
        format = "Association Release Failed [45013] - <%d>/%s";
        break;
    case kCStorePeerReleaseFailed:
        format = "Peer Requested Assoc. Release [45009] - <%d>/%s";
        break;
    case kCStoreAbortFailed:
        format = "Association Abort Failed [45010] - <%d>/%s";
        break;
    case kCStoreDestroyFailed:
        format = "Association Destroy Failed [45011] - <%d>/%s";
        break;
    case kCStoreDropNetworkFailed:
        format = "Association Release Failed [45012] - <%d>/%s";
        break;
    case kCStorePeerAborted:
        format = "Peer aborted association [45099] - <%d>/%s";
        break;
    case kCStoreSendFailed:
        format = "\tSend Failed [41001] - <%d>/%s";
        break;
    default:
        return {};
    }
    return StringFormat(format, static_cast<int>(condition.code()), condition.text());
}

CStoreJob::CStoreJob() {
    Reset();
}

CStoreJob::~CStoreJob() {
    ErrorCounts.clear();
    ErrorTexts.clear();
    ErrorFiles.clear();
    SOPClasses.clear();
    Files.clear();
    FileFormat.clear();
    CLog::Delete(Logger);
    Logger = nullptr;
}

std::string CStoreJob::GetJobType() {
    return "CStoreJob";
}

std::string CStoreJob::GetLogCategory() {
    return "CStore";
}

::CLog* CStoreJob::GetLogger() {
    if (!Logger)
        Logger = ::GetLogger(GetLogCategory());
    return Logger;
}

std::string CStoreJob::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CStoreJob:", this);
    text += CJob::Dump(indent + "    ");
    text += DumpField(indent, "AttemptCount") + FieldInt(AttemptCount);
    text += indent + "    OTHER FIELDS NOT IMPLEMENTED YET\n";
    return text;
}

void CStoreJob::Reset() {
    GetLogger();
    BytesSent = 0;
    ActionType = kCStoreActionNone;
    AttemptCount = 0;
    AttemptedCount = 0;
    ErrorCount = 0;
    CompletedCount = 0;
    LastProgressBytes = 0;
    TimeoutSeconds = 30;
    ReplyTimeoutSeconds = 60;
    MaxPDU = 16384;
    PreferredTransferSyntax = EXS_Unknown;
    ErrorMessage.clear();
    FailureWords.clear();
    StoredFiles.clear();
    LastProgressPairTick.reset();
    ProgressPairPending = false;
    Cancelled = false;
    BaseSettings settings(Logger);
    UseVrkPresentationContexts = settings.GetUseVrkPresentationContexts();
    CombineTransferSyntaxes = settings.GetCombineTransferSyntaxes();
    DeriveTransferSyntaxes = settings.ReadDWORD(kZantroKey, "AutoTSFlag", 0, kHKeyCurrentUser) != 1;
}

void CStoreJob::SetPeerHost(const std::string& host) {
    PeerHost = host;
}

void CStoreJob::SetCalledAETitle(const std::string& title) {
    CalledAETitle = title;
}

void CStoreJob::SetCallingAETitle(const std::string& title) {
    CallingAETitle = title;
}

void CStoreJob::SetFiles(const std::vector<std::string>& files) {
    m_derivedSyntaxes.reset();
    Files.clear();
    Files.reserve(files.size());
    for (const std::string& path : files) {
        LogTo(GetLogger(), kLogInfo, StringFormat("Adding File Data : %s", path.c_str()));
        Files.push_back(path);
    }
}

std::string CStoreJob::GetErrorMessage() {
    return ErrorMessage;
}

bool CStoreJob::IsControlMessageFile(const std::string& path) {
    static const std::string suffix = "-ControlMessage.xml";
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void CStoreJob::RaiseError(int code) {
    const std::string text = StringFormat("Error Code #%d occurred during C-STORE operation.", code);
    LogTo(GetLogger(), kLogInfo, StringFormat("%s - %s", "CStoreJob::RaiseError", text.c_str()));
    if (ActionType != kCStoreActionStore)
        LoggedSendMessage(GetLogger(), "CStoreJob::RaiseError", StatusWindow, MSGB_CSTORE_ERROR_CODE, 0,
                          code);
}

void CStoreJob::SetErrorMessage(int code, const OFCondition& condition) {
    ErrorMessage = FormatCStoreErrorMessage(code, condition);
}

bool CStoreJob::IsCancelRequested() {
    return CancelEventManagementBlock &&
           SysEvent::CheckForEvent(CancelEventManagementBlock, kExecute, GetLogger(), false);
}

void CStoreJob::CleanupFiles() {
    if (ActionType != kCStoreActionNone && ActionType != kCStoreActionStore)
        return;
    // The control-message files travel with the block's images; they go once nothing of the
    // block is left to send.
    const size_t dicomFiles = std::count_if(
        Files.begin(), Files.end(), [](const std::string& path) { return !IsControlMessageFile(path); });
    const bool everythingStored = !Cancelled && ErrorCount == 0 && StoredFiles.size() == dicomFiles &&
                                  AttemptedCount == dicomFiles && StoreLoopCompleted;
    const std::unordered_set<std::string> stored(StoredFiles.begin(), StoredFiles.end());
    for (size_t index = 0; index < Files.size(); ++index) {
        const std::string& path = Files[index];
        if (path.empty()) {
            LogTo(GetLogger(), kLogInfo,
                  StringFormat("%s - empty file entry at index <%d>", "CStoreJob::CleanupFiles",
                               static_cast<int>(index)));
            continue;
        }
        const bool wasStored = IsControlMessageFile(path) ? everythingStored : stored.contains(path);
        if (!wasStored) {
            LogTo(GetLogger(), kLogInfo,
                  StringFormat("%s - Keeping <%s>: not stored", "CStoreJob::CleanupFiles", path.c_str()));
            continue;
        }
        SysUtil::DeleteFile(GetLogger(), "CStoreJob::CleanupFiles", "Cleanup", path, false);
    }
}

void CStoreJob::Execute() {
    try {
        RunExchange();
    } catch (const std::exception& exception) {
        LogTo(GetLogger(), kLogInfo, StringFormat("%s - exception <%s>", kExecute, exception.what()));
        throw;
    } catch (const HWException& exception) {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - HWException <%s>", kExecute, HWException::GetText(exception).c_str()));
        throw;
    } catch (...) {
        LogTo(GetLogger(), kLogInfo, StringFormat("%s - exception: (...)", kExecute));
        throw;
    }
}

void CStoreJob::RunExchange() {
    HWException::InstallTranslator();
    InstallSignalHandlers();
    ::StopWatch watch;
    watch.Start();
    StoredFiles.clear();
    LastProgressPairTick.reset();
    ProgressPairPending = false;
    Cancelled = false;
    StoreLoopCompleted = false;
    LogExchangeStart();
    RegisterDecoders();
    if (!dcmDataDict.isDictionaryLoaded()) {
        LogTo(GetLogger(), kLogWarn,
              StringFormat("%s - no data dictionary loaded, check environment variable: <%s>", kExecute,
                           DCM_DICT_ENVIRONMENT_VARIABLE));
    }
    if (IsCancelRequested()) {
        CancelBeforeAssociation();
        return;
    }

    AssociationResources res;
    if (!OpenAssociation(res))
        return;
    const OFCondition cond = ExchangeOverAssociation(res);
    // A peer that stopped answering in the middle of the exchange is not asked again by the
    // download's other stores, as one that did not answer the connect or the association.
    const bool silent = !Cancelled && WentSilent(res);
    if (silent) {
        FailureWords = StringFormat("accepted the association but did not answer a %s within %d s",
                                    IsStoreRun() ? "C-STORE" : "C-ECHO", ReplyTimeoutSeconds);
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - %s:%d %s", kExecute, PeerHost.c_str(), PeerPort, FailureWords.c_str()));
    }
    if (EndAssociation(res, cond) && ReleaseNetwork(res)) {
        LogExchangeTotals(static_cast<int>(watch.GetElapsedMilliseconds()));
        CleanupFiles();
    }
    if (silent)
        NoteUnanswered(IsStoreRun() ? kCStoreSendFailed : kCStoreAssociationFailed);
}

bool CStoreJob::WentSilent(const AssociationResources& res) const {
    return res.transport && res.transport->WaitTimedOut();
}

bool CStoreJob::IsUnsendableFile(const OFCondition& condition) {
    // What the file itself makes impossible (it cannot be read or converted, or the peer accepted
    // no context for it), as against a failure of the association or a refusal by the peer.
    if (condition == DIMSE_NOVALIDPRESENTATIONCONTEXTID || condition == DIMSE_BADDATA)
        return true;
    return condition.module() == OFM_dcmdata;
}

bool CStoreJob::IsStoreRun() const {
    return ActionType == kCStoreActionNone || ActionType == kCStoreActionStore;
}

void CStoreJob::LogExchangeStart() {
    if (IsStoreRun()) {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - Starting C-STORE %d files to %s:%d [Calling: %s / Called: %s]", kExecute,
                           static_cast<int>(Files.size()), PeerHost.c_str(), PeerPort, CallingAETitle.c_str(),
                           CalledAETitle.c_str()));
    } else if (ActionType == kCStoreActionPing) {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("Starting DICOM PING to %s:%d [Calling: %s / Called: %s]", PeerHost.c_str(),
                           PeerPort, CallingAETitle.c_str(), CalledAETitle.c_str()));
    } else {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - ActionType <%d> not supported", kExecute, ActionType));
    }
}

void CStoreJob::LogConditionError(const char* format, const OFCondition& condition) {
    LogTo(GetLogger(), kLogError, StringFormat(format, kExecute, ConditionText(condition).c_str()));
}

bool CStoreJob::FailExchange(int code, const OFCondition& condition) {
    RaiseError(code);
    SetErrorMessage(code, condition);
    return false;
}

void CStoreJob::CancelBeforeAssociation() {
    Cancelled = true;
    LogTo(GetLogger(), kLogInfo, StringFormat("%s - cancelled before the association", kExecute));
    ErrorMessage = StringFormat("C-STORE Cancelled [%d] - <0> of <%d> files sent", kCStoreCancelled,
                                static_cast<int>(Files.size()));
}

// The association's parameters and presentation contexts, the network, and the association the
// peer accepted with at least one context. False (the failure or the cancel recorded) when any
// step fails; nothing has been sent then, and every file stays for a later attempt.
bool CStoreJob::OpenAssociation(AssociationResources& res) {
    if (!BuildAssociationParameters(res) || !RequestAssociation(res))
        return false;
    if (ASC_countAcceptedPresentationContexts(res.association->params) == 0) {
        LogTo(GetLogger(), kLogError, "No accepted presentation contexts!");
        return FailExchange(kCStoreNoAcceptedContext, EC_Normal);
    }
    LogTo(GetLogger(), kLogDebug, "Presentation Contexts Listing:");
    const int contextCount = ASC_countPresentationContexts(res.association->params);
    for (int position = 0; position < contextCount; ++position) {
        T_ASC_PresentationContext context;
        if (ASC_getPresentationContext(res.association->params, position, &context).good())
            dumpPresentationContext(&context);
    }
    return true;
}

// The parameters: AE titles, addresses and the presentation contexts (which may read every file
// of the list for its transfer syntax). Nothing here is shared with other jobs.
bool CStoreJob::BuildAssociationParameters(AssociationResources& res) {
    OFCondition cond = ASC_createAssociationParameters(&res.parameters, MaxPDU);
    if (cond.bad()) {
        LogConditionError("%s - ASC_createAssociationParameters error %s", cond);
        return FailExchange(kCStoreAssociationParametersFailed, cond);
    }
    cond = ASC_setAPTitles(res.parameters, CallingAETitle.c_str(), CalledAETitle.c_str(), nullptr);
    if (cond.bad())
        LogConditionError("%s  - ASC_SetAPTitles error %s", cond);
    cond = ASC_setTransportLayerType(res.parameters, OFFalse);
    if (cond.bad()) {
        LogConditionError("%s - ASC_setTransportLayerType error %s", cond);
        return FailExchange(kCStoreTransportLayerFailed, cond);
    }
    char localHost[129] = {};
    if (::gethostname(localHost, 128) != 0)
        localHost[0] = '\0';
    const std::string peerAddress = StringFormat("%s:%d", PeerHost.c_str(), PeerPort);
    cond = ASC_setPresentationAddresses(res.parameters, localHost, peerAddress.c_str());
    if (cond.bad())
        LogConditionError("%s  - ASC_setPresentationAddresses error %s", cond);

    if (IsStoreRun()) {
        cond = addStoragePresentationContexts(res.parameters, SOPClasses);
    } else {
        cond =
            addPresentationContext(res.parameters, 1, kVerificationSOPClass, VerificationTransferSyntaxes());
        if (cond.bad())
            LogConditionError(
                "%s - Error during presentation context negotiations! ASC_addPresentationContext "
                "error %s",
                cond);
    }
    if (cond.bad())
        return FailExchange(kCStorePresentationContextFailed, cond);
    return true;
}

// The turn the storage client's jobs take to set up their associations. The toolkit's network
// layer keeps state for the whole process that setting up an association writes without a lock
// of its own: the first initialisation of a network fills in the protocol state machine's shared
// table (which every association of the process then reads), each initialisation counts itself
// in a shared counter, and the connect time-out is one setting for the process, read by the
// connect that follows. The jobs of the process therefore initialise their networks, set the
// time-out and request their associations one at a time; once set up, the associations send,
// release and close side by side.
CancellableSemaphore& CStoreJob::AssociationSetupTurn() {
    static CancellableSemaphore turn(1);
    return turn;
}

bool CStoreJob::PeerKnownUnanswering() const {
    return Unanswering && Unanswering->Find(UnansweringPeers::PeerOf(PeerHost, PeerPort)).has_value();
}

bool CStoreJob::FailIfPeerUnanswering() {
    const auto failure =
        Unanswering ? Unanswering->Find(UnansweringPeers::PeerOf(PeerHost, PeerPort)) : std::nullopt;
    if (!failure)
        return false;
    LogTo(GetLogger(), kLogError,
          StringFormat("%s - %s:%d %s for an earlier store of this download: not asked again", kExecute,
                       PeerHost.c_str(), PeerPort, failure->words.c_str()));
    RaiseError(failure->code);
    ErrorMessage = failure->errorMessage;
    FailureWords = failure->words;
    return true;
}

void CStoreJob::NoteUnanswered(int code) {
    if (Unanswering)
        Unanswering->Note(UnansweringPeers::PeerOf(PeerHost, PeerPort), {code, ErrorMessage, FailureWords});
}

// The network and the association, in this process's turn for setting up associations: the turn
// is held no longer than the connect and the peer's answer, each bounded by the time-out. A cancel
// while the job waits for the turn, connects or waits for the answer ends the job as cancelled; a
// peer that did not answer an earlier job of the download is not asked again.
bool CStoreJob::RequestAssociation(AssociationResources& res) {
    if (FailIfPeerUnanswering())
        return false;
    CancellableSemaphore& setup = AssociationSetupTurn();
    if (setup.Held() > 0)
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - waiting while another store sets up its association (%d waiting)", kExecute,
                           setup.Waiting() + 1));
    CancellableSemaphore::Permit turn =
        setup.Acquire([this] { return IsCancelRequested() || PeerKnownUnanswering(); });
    if (FailIfPeerUnanswering())
        return false;
    if (!turn || IsCancelRequested()) {
        CancelBeforeAssociation();
        return false;
    }
    OFCondition cond = ASC_initializeNetwork(NET_REQUESTOR, 0, TimeoutSeconds, &res.network);
    if (cond.bad()) {
        turn.Release();
        LogConditionError("%s - ASC_initializeNetwork error %s", cond);
        return FailExchange(kCStoreNetworkInitFailed, cond);
    }
    // Each file is a short request/response exchange: without this the exchanges wait for
    // delayed acknowledgements. Its waits for the peer end on a cancel. Should it fail, the default
    // transport still works, only slower, and a cancel waits for the peer's time-outs.
    auto layer = std::make_unique<LowDelayTransportLayer>(
        [this] { return IsCancelRequested(); },
        ReplyTimeoutSeconds > 0
            ? std::optional<std::chrono::milliseconds>(std::chrono::seconds(ReplyTimeoutSeconds))
            : std::nullopt);
    const LowDelayTransportLayer* transport = layer.get();
    cond = ASC_setTransportLayer(res.network, layer.get(), 1);
    if (cond.bad()) {
        LogConditionError("%s - ASC_setTransportLayer error %s", cond);
        transport = nullptr;
    } else {
        (void)layer.release(); // the network owns it now
        res.transport = transport;
    }

    // The turn goes back on return: a peer that did not answer is noted before a waiting job takes
    // it.
    cond = RequestInConnectAttempts(res, transport);
    if (cond.good()) {
        res.established = true;
        return true;
    }
    if (IsCancelRequested()) {
        // Nothing was sent: every file stays for the next run.
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - the association request ended by the cancel: %s", kExecute,
                           ConditionText(cond).c_str()));
        CancelBeforeAssociation();
        return false;
    }
    const int code = AssociationFailure(res, cond);
    FailExchange(code, cond);
    if (cond.code() == DULC_READTIMEOUT || IsConnectTimeout(cond))
        NoteUnanswered(code);
    return false;
}

OFCondition CStoreJob::RequestInConnectAttempts(AssociationResources& res,
                                                const LowDelayTransportLayer* transport) {
    const int64_t deadline = platform::GetClock().MonotonicMs() + int64_t{TimeoutSeconds} * 1000;
    for (;;) {
        // An unreachable peer fails after the time-out rather than after the system's connect limit.
        dcmConnectionTimeout.set(transport ? std::min(kConnectAttemptSeconds, TimeoutSeconds)
                                           : TimeoutSeconds);
        const int connections = transport ? transport->ConnectionsMade() : 0;
        OFCondition cond = ASC_requestAssociation(res.network, res.parameters, &res.association);
        if (res.association)
            res.parameters = nullptr; // the association owns them from now on
        if (cond.good() || !transport || transport->ConnectionsMade() > connections ||
            !IsConnectTimeout(cond) || IsCancelRequested() || platform::GetClock().MonotonicMs() >= deadline)
            return cond;
        // The connect reached nobody: a new attempt with new parameters (the toolkit's are spent).
        if (res.association)
            ASC_destroyAssociation(&res.association);
        if (res.parameters)
            ASC_destroyAssociationParameters(&res.parameters);
        if (!BuildAssociationParameters(res))
            return cond;
    }
}

// Why the association was not set up: rejected by the peer, the peer not reachable, or any other
// failure; logged.
int CStoreJob::AssociationFailure(AssociationResources& res, const OFCondition& cond) {
    ::CLog* log = GetLogger();
    if (cond == DUL_ASSOCIATIONREJECTED) {
        T_ASC_RejectParameters reject{};
        T_ASC_Parameters* parameters = res.association ? res.association->params : res.parameters;
        ASC_getRejectParameters(parameters, &reject);
        const std::string rejectText = DicomLib::GetRejectParameters(&reject, log);
        LogTo(log, kLogError,
              StringFormat("%s - Association Rejected! error %s\n%s", kExecute, ConditionText(cond).c_str(),
                           rejectText.c_str()));
        const std::string reason = RejectReasonWords(rejectText);
        FailureWords = reason.empty() || reason.starts_with("no reason")
                           ? "rejected the association without a reason"
                           : "rejected the association: " + reason;
        return kCStoreAssociationRejected;
    }
    LogConditionError("%s - Error during association! error %s", cond);
    if (cond.code() == DULC_READTIMEOUT) {
        FailureWords = StringFormat("accepted the connection but did not answer within %d s", TimeoutSeconds);
        return kCStoreAssociationFailed;
    }
    // The peer cannot be reached: no association could be set up, or the connection itself was
    // refused or timed out.
    if (cond.code() == DULC_REQUESTASSOCIATIONFAILED || cond.code() == DULC_TCPINITERROR) {
        FailureWords = ConnectFailureWords(cond, TimeoutSeconds);
        return kCStoreConnectFailed;
    }
    return kCStoreAssociationFailed;
}

// The C-STOREs of the files (control-message files left out), or the C-ECHOs of a ping. The
// condition the exchanges ended with.
OFCondition CStoreJob::ExchangeOverAssociation(AssociationResources& res) {
    ::CLog* log = GetLogger();
    OFCondition cond = EC_Normal;
    StartTick = static_cast<uint32_t>(platform::GetClock().MonotonicMs());
    if (IsStoreRun()) {
        LoggedSendMessage(log, kExecute, StatusWindow, MSGB_FILE_COUNT, 0,
                          static_cast<platform::LPARAM>(Files.size()));
        const int total = static_cast<int>(Files.size());
        size_t index = 0;
        for (; index < Files.size() && cond == EC_Normal; ++index) {
            if (IsCancelRequested()) {
                Cancelled = true;
                LogTo(log, kLogInfo,
                      StringFormat("%s - cancelled, <%d> of <%d> files not sent", kExecute,
                                   total - static_cast<int>(index), total));
                break;
            }
            const std::string& path = Files[index];
            if (IsControlMessageFile(path))
                continue;
            LogLazily(log, kLogDebug, [&] {
                return StringFormat("%s - C-STORE %d of %d", kExecute, static_cast<int>(index) + 1, total);
            });
            cond = cstore(res.association, path);
            if (Cancelled)
                break; // the cancel ended the file's exchange: it was not sent
            LoggedSendMessage(log, kExecute, StatusWindow, MSGB_CSTORE_ACTION, cond.bad() ? 1 : 0, 1);
            if (cond.bad() && IsUnsendableFile(cond)) {
                // Counted and named by cstore; the file stays on disk and the rest still go.
                LogTo(log, kLogWarn,
                      StringFormat("%s - <%s> cannot be sent, skipped; going on with the rest", kExecute,
                                   path.c_str()));
                cond = EC_Normal;
            }
        }
        SendLastProgressPair(kExecute);
        StoreLoopCompleted = !Cancelled && index == Files.size() && cond.good();
        if (Cancelled) {
            ErrorMessage = StringFormat("C-STORE Cancelled [%d] - <%d> of <%d> files sent", kCStoreCancelled,
                                        static_cast<int>(AttemptedCount), total);
        }
    } else if (ActionType == kCStoreActionPing) {
        AttemptedCount += 1;
        for (int attempt = 0; attempt < 2 && cond.good(); ++attempt) {
            const DIC_US messageId = res.association->nextMsgID++;
            DIC_US status = 0;
            DcmDataset* statusDetail = nullptr;
            cond = DIMSE_echoUser(res.association, messageId, DIMSE_BLOCKING, 0, &status, &statusDetail);
            delete statusDetail;
            if (cond.bad()) {
                LogTo(log, kLogError,
                      StringFormat("%s - DIMSE_echoUser error %s", "CStoreJob::echoSCU",
                                   ConditionText(cond).c_str()));
            }
        }
        if (cond.good())
            CompletedCount += 1;
    } else {
        LogTo(log, kLogWarn, StringFormat("%s - ActionType <%d> not supported", kExecute, ActionType));
    }
    return cond;
}

// Tear-down by the condition the exchanges ended with: release, abort at the peer's request, or
// abort (a cancelled run aborts). False (the failure recorded, the stored files cleaned up) when the
// tear-down failed.
bool CStoreJob::EndAssociation(AssociationResources& res, const OFCondition& cond) {
    if (Cancelled) {
        // A cancelled run waits for no answer of the peer's: the association is aborted (the abort
        // goes out without waiting), and the peer keeps what it confirmed.
        LogTo(GetLogger(), kLogInfo, StringFormat("%s - cancelled: aborting the association", kExecute));
        res.established = false;
        // An association the broken-off exchange ended already has nothing left to abort.
        if (OFCondition abort = ASC_abortAssociation(res.association); abort.bad())
            LogTo(GetLogger(), kLogInfo,
                  StringFormat("%s - no abort sent: %s", kExecute, ConditionText(abort).c_str()));
        return true;
    }
    if (cond == EC_Normal) {
        OFCondition release = ASC_releaseAssociation(res.association);
        if (release.bad() && IsCancelRequested()) {
            // The peer confirmed every file before the cancel broke off the wait for its release.
            LogTo(GetLogger(), kLogInfo,
                  StringFormat("%s - the release was broken off by the cancel after every file was stored %s",
                               kExecute, ConditionText(release).c_str()));
            res.established = false;
            (void)ASC_abortAssociation(res.association);
            return true;
        }
        if (release.bad()) {
            LogConditionError("%s - Error during association release! ASC_releaseAssociation error %s",
                              release);
            const int code =
                release.code() == DULC_TCPIOERROR ? kCStoreReleaseTcpError : kCStoreReleaseFailed;
            // A peer that lets the release wait out its time-out is not asked again by the download.
            const bool timedOut = release.code() == DULC_READTIMEOUT;
            if (timedOut || WentSilent(res))
                FailureWords =
                    StringFormat("did not answer the request to release the association within %d s",
                                 timedOut ? TimeoutSeconds : ReplyTimeoutSeconds);
            FailTeardown(code, release);
            if (!FailureWords.empty())
                NoteUnanswered(code);
            return false;
        }
        res.established = false;
    } else if (cond == DUL_PEERREQUESTEDRELEASE) {
        LogTo(GetLogger(), kLogWarn,
              StringFormat("%s - Peer requested association release! error %s", kExecute,
                           ConditionText(cond).c_str()));
        res.established = false;
        OFCondition abort = ASC_abortAssociation(res.association);
        if (abort.bad()) {
            LogConditionError(
                "%s - Error during peer requested association release! ASC_abortAssociation error %s", abort);
            return FailTeardown(kCStorePeerReleaseFailed, abort);
        }
    } else if (cond == DUL_PEERABORTEDASSOCIATION) {
        LogConditionError("%s - Peer aborted association! error %s", cond);
        res.established = false;
        SetErrorMessage(kCStorePeerAborted, cond);
    } else {
        LogConditionError("%s - Aborting Association! error %s", cond);
        res.established = false;
        OFCondition abort = ASC_abortAssociation(res.association);
        if (abort.bad()) {
            LogConditionError("%s - Error during association abort! ASC_abortAssociation error %s", abort);
            return FailTeardown(kCStoreAbortFailed, abort);
        }
    }
    return true;
}

// Destroys the association and drops the network; false (recorded, cleaned up) when either fails.
bool CStoreJob::ReleaseNetwork(AssociationResources& res) {
    OFCondition teardown = ASC_destroyAssociation(&res.association);
    if (teardown.bad()) {
        LogConditionError("%s - Error during association destroy command! error %s", teardown);
        return FailTeardown(kCStoreDestroyFailed, teardown);
    }
    teardown = ASC_dropNetwork(&res.network);
    if (teardown.bad()) {
        LogConditionError("%s - Error during network drop command! ASC_dropNetwork error %s", teardown);
        return FailTeardown(kCStoreDropNetworkFailed, teardown);
    }
    return true;
}

bool CStoreJob::FailTeardown(int code, const OFCondition& condition) {
    FailExchange(code, condition);
    CleanupFiles();
    return false;
}

// The time, the counts, and the summary of the errors by code.
void CStoreJob::LogExchangeTotals(int elapsed) {
    ::CLog* log = GetLogger();
    if (IsStoreRun()) {
        LogTo(log, kLogInfo,
              StringFormat("%s - Total C-STORE Time: %d for %d files | %s:%d [Calling: %s / Called: %s]",
                           kExecute, elapsed, static_cast<int>(Files.size()), PeerHost.c_str(), PeerPort,
                           CallingAETitle.c_str(), CalledAETitle.c_str()));
    } else if (ActionType == kCStoreActionPing) {
        LogTo(log, kLogInfo, StringFormat("Total DICOM PING Time: <%d> ms", elapsed));
    }
    const int level = ErrorCount > 0 ? kLogError : (CompletedCount < AttemptedCount ? kLogWarn : kLogInfo);
    LogTo(log, level,
          StringFormat("%s - Transferred: Attempted: <%d> / Error: <%d> / Success: <%d> ElaspedTime <%d> ms",
                       kExecute, static_cast<int>(AttemptedCount), static_cast<int>(ErrorCount),
                       static_cast<int>(CompletedCount), elapsed));
    if (ErrorCount > 0) {
        std::string summary = StringFormat("%d errors out of <%d> attempted\n", static_cast<int>(ErrorCount),
                                           static_cast<int>(AttemptedCount));
        for (const auto& [code, count] : ErrorCounts) {
            summary += StringFormat("\t- %s <%d> occurred <%d> times <%s>\n", ErrorTexts[code].c_str(), code,
                                    count, ErrorFiles[code].c_str());
        }
        ErrorMessage = summary;
        LogTo(log, level, summary);
    }
}
