// Sending one file: presentation-context lookup, conversion to the syntax the peer accepted, the
// C-STORE exchange and the judgement of the peer's response.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "model/DicomLengthCheck.h"
#include "output/CStoreJob.h"
#include "output/CStoreStatus.h"
#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/TemporaryOutputFile.h"

namespace {

constexpr const char* kStoreSCU = "CStoreJob::storeSCU";
constexpr const char* kConvertImage = "CStoreJob::ConvertImage";
constexpr const char* kPrivateXRaySOPClass = "1.2.392.200036.9125.1.1.2";
constexpr const char* kDigitalXRayForPresentation = "1.2.840.10008.5.1.4.1.1.1.1";
constexpr const char* kUidRoot = "1.2.276.0.7230010.3.1.4";
// The transfer must advance by more than this many bytes before progressSCUCallback considers
// another report.
constexpr uint32_t kProgressStepBytes = 250000;

// Gives module and code in hex, then the text: the condition ConvertImage makes with module 0 and
// code 2 starts as "<0x0000:0x0002: ".
std::string ConditionText(const OFCondition& condition) {
    return StringFormat("<0x%04x:0x%04x: %s>", condition.module(), condition.code(), condition.text());
}

} // namespace

// Runs one file through storeSCU and does the bookkeeping. A normal return leaves the file counted
// as attempted and as either completed or failed, or, after a cancel, not counted at all. An
// exception from storeSCU passes through with the attempt still counted.
OFCondition CStoreJob::cstore(T_ASC_Association* association, const std::string& path) {
    OFCondition cond = EC_Normal;
    AttemptedCount += 1;
    cond = storeSCU(association, path, true);
    // Both conditions are needed. A file that went through although a cancel was requested still
    // counts as completed, and the error tables are not touched by a cancel.
    if (cond.bad() && IsCancelRequested()) {
        // The cancel broke off the exchange: the file was not refused, only not sent; it stays.
        AttemptedCount -= 1;
        Cancelled = true;
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - cancelled while <%s> was sent; it stays %s", "CStoreJob::cstore",
                           path.c_str(), ConditionText(cond).c_str()));
        return cond;
    }
    if (cond.bad()) {
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - storeSCU error %s", "CStoreJob::cstore", ConditionText(cond).c_str()));
        // The tables are keyed by the condition's code. The count adds up, while text and path are
        // overwritten, so they describe the latest failure with that code.
        const uint16_t code = cond.code();
        ErrorCounts[code] += 1;
        ErrorTexts[code] = cond.text();
        ErrorFiles[code] = path;
        ErrorCount += 1;
    } else {
        CompletedCount += 1;
        StoredFiles.push_back(path);
        LogLazily(GetLogger(), kLogDebug, [&] {
            return StringFormat("%s - storeSCU Completed Actions: %d", "CStoreJob::cstore",
                                static_cast<int>(CompletedCount));
        });
    }
    return cond;
}

// Loads the file, picks a context, then either sends the data set or goes through
// TranscodeAndStore, which calls back here with transcodingAllowed false. That flag limits a file
// to one conversion. The steps share the FileFormat member, so the file must be loaded before a
// context is sought and must stay loaded until the request is sent.
OFCondition CStoreJob::storeSCU(T_ASC_Association* association, const std::string& path,
                                bool transcodingAllowed) {
    ::CLog* log = GetLogger();
    try {
        if (!association || path.empty()) {
            OFCondition cond = EC_IllegalParameter;
            LogTo(log, kLogError,
                  StringFormat(!association ? "%s - called with NULL association. error %s"
                                            : "%s - called with NULL filename. error %s",
                               kStoreSCU, ConditionText(cond).c_str()));
            return cond;
        }
        LogTo(log, kLogInfo, StringFormat("%s - called for <%s>", kStoreSCU, path.c_str()));
        // Taken before loading, so a file that fails early uses up an id too. A transcoded file
        // takes two: if the next id is 5, this call takes 5 without sending it and the nested call
        // sends 6.
        const DIC_US messageId = association->nextMsgID++;

        StoreRequest request;
        OFCondition cond = LoadFileToStore(path, request);
        if (cond.bad())
            return cond;
        // Besides finding the id, this may rewrite the UIDs in the request and the loaded data
        // set, so neither should be copied before it.
        const T_ASC_PresentationContextID contextId = FindPresentationContext(association, request);
        if (contextId == 0) {
            LogTo(log, kLogWarn,
                  StringFormat("Could not find a presentation context for SOP: %s\n",
                               request.sopClass.c_str()));
            return DIMSE_NOVALIDPRESENTATIONCONTEXTID;
        }
        // The search yields just an id; the syntax the peer chose has to be read from the context
        // itself.
        T_ASC_PresentationContext context;
        ASC_findAcceptedPresentationContext(association->params, contextId, &context);
        const DcmXfer acceptedXfer(context.acceptedTransferSyntax);
        // Compares UIDs, since the context found may carry another syntax than the file. On the
        // nested call the flag is false and sending goes ahead without a further comparison.
        if (transcodingAllowed && std::string(acceptedXfer.getXferID()) != request.fileXfer.getXferID())
            return TranscodeAndStore(association, path, request.fileXfer, acceptedXfer);

        // Starts zeroed and null, because a failed exchange may fill in neither.
        // JudgeStoreResponse deletes the status detail, so it must not be used after that call.
        T_DIMSE_C_StoreRSP response{};
        DcmDataset* statusDetail = nullptr;
        cond = SendStoreRequest(association, contextId, messageId, path, request, response, statusDetail);
        cond = JudgeStoreResponse(cond, response, statusDetail);
        LogTo(log, kLogDebug, "\tLeaving storeSCU - Final Branch");
        return cond;
    } catch (...) {
        // Logged and passed on, not turned into a condition. When the exception starts in the
        // nested call after a conversion, this line is logged twice.
        LogTo(log, kLogInfo, StringFormat("%s - exception: (...)", kStoreSCU));
        throw;
    }
}

// Reads the file into the FileFormat member and fills the request with its class, instance and
// syntax. Both UIDs must be present and not empty, otherwise the result is DIMSE_BADDATA and
// nothing is sent.
OFCondition CStoreJob::LoadFileToStore(const std::string& path, StoreRequest& request) {
    ::CLog* log = GetLogger();
    OFCondition cond = DicomLengthCheck::LoadFile(FileFormat, path);
    if (cond.bad()) {
        LogTo(log, kLogError, StringFormat("%s - loadFile error %s", kStoreSCU, ConditionText(cond).c_str()));
        return cond;
    }
    DcmDataset* dataset = FileFormat.getDataset();
    // Class and instance are looked up in separate statements, so both are fetched even if the
    // first is missing, and the error log can show whichever was found.
    const bool hasClass = dataset->findAndGetOFStringArray(DCM_SOPClassUID, request.sopClass).good() &&
                          !request.sopClass.empty();
    const bool hasInstance =
        dataset->findAndGetOFStringArray(DCM_SOPInstanceUID, request.sopInstance).good() &&
        !request.sopInstance.empty();
    if (!hasClass || !hasInstance) {
        cond = DIMSE_BADDATA;
        LogTo(log, kLogError,
              StringFormat("%s - error %s for sop class <%s> sop instance <%s>", kStoreSCU,
                           ConditionText(cond).c_str(), request.sopClass.c_str(),
                           request.sopInstance.c_str()));
        return cond;
    }
    request.fileXfer = DcmXfer(dataset->getOriginalXfer());
    // With deflate preferred, an uncompressed file is treated as deflated for the context search,
    // without touching the data set. If the peer took deflate, the syntaxes match and no
    // conversion runs. If it took just explicit little endian and the file is stored that way,
    // ConvertImage finds nothing to do and the nested storeSCU sends it.
    if (!request.fileXfer.isEncapsulated() && PreferredTransferSyntax == EXS_DeflatedLittleEndianExplicit)
        request.fileXfer = DcmXfer(EXS_DeflatedLittleEndianExplicit);
    return EC_Normal;
}

// Returns 0 when the peer accepted no usable context. May replace the class and instance in the
// request, which is why it is not const.
T_ASC_PresentationContextID CStoreJob::FindPresentationContext(T_ASC_Association* association,
                                                               StoreRequest& request) {
    T_ASC_PresentationContextID contextId = 0;
    // A file of unknown syntax has no UID to search by, so the class alone decides.
    if (request.fileXfer.getXfer() != EXS_Unknown)
        contextId = ASC_findAcceptedPresentationContextID(association, request.sopClass.c_str(),
                                                          request.fileXfer.getXferID());
    else
        contextId = ASC_findAcceptedPresentationContextID(association, request.sopClass.c_str());
    // The substitution below is a last resort: it is tried just for the private class, and only if
    // the peer did not accept that class itself.
    if (contextId != 0 || request.sopClass != kPrivateXRaySOPClass)
        return contextId;

    // The vendor-private X-ray class travels as Digital X-Ray for presentation, with an instance
    // UID of its own; only the loaded data set changes, not the file.
    contextId = ASC_findAcceptedPresentationContextID(association, kDigitalXRayForPresentation);
    if (contextId == 0)
        return 0;
    std::string newInstance;
    // A DICOM UID holds at most 64 characters. One of 61 becomes 63 with ".1"; from 62 on, a fresh
    // UID is generated instead. The suffix gives the same UID each time the file is sent, a
    // generated one differs on every call.
    if (request.sopInstance.length() >= 62) {
        char buffer[100];
        newInstance = dcmGenerateUniqueIdentifier(buffer, kUidRoot);
    } else {
        newInstance = std::string(request.sopInstance.c_str()) + ".1";
    }
    // The data set and the request must change together, because the C-STORE message takes its
    // UIDs from the request while the peer reads them again in the data set. After a conversion
    // the file is loaded anew, so the nested storeSCU repeats this substitution.
    DcmDataset* dataset = FileFormat.getDataset();
    dataset->putAndInsertString(DCM_SOPClassUID, kDigitalXRayForPresentation);
    dataset->putAndInsertString(DCM_SOPInstanceUID, newInstance.c_str());
    request.sopClass = kDigitalXRayForPresentation;
    request.sopInstance = newInstance.c_str();
    return contextId;
}

// Converts the file on disk and sends the result through a nested storeSCU, which loads it again.
// The path therefore holds the converted form even if the send then fails. fileXfer belongs to the
// caller's request, not to FileFormat, so it outlives the clear below.
OFCondition CStoreJob::TranscodeAndStore(T_ASC_Association* association, const std::string& path,
                                         const DcmXfer& fileXfer, const DcmXfer& acceptedXfer) {
    ::CLog* log = GetLogger();
    LogTo(log, kLogInfo,
          StringFormat("Transcoding: %s (%s) -> %s (%s)", fileXfer.getXferName(), fileXfer.getXferID(),
                       acceptedXfer.getXferName(), acceptedXfer.getXferID()));
    // The converter reads the file itself; release this copy first.
    FileFormat.clear();
    OFCondition cond = ConvertImage(path, acceptedXfer.getXfer(), log);
    if (cond.bad()) {
        LogTo(log, kLogError,
              StringFormat("%s - Cannot transcode image, skipping...%s to %s", kStoreSCU, path.c_str(),
                           acceptedXfer.getXferID()));
        return cond;
    }
    // False keeps the nested call from converting again, which could otherwise recurse without end
    // if the syntaxes still differed.
    cond = storeSCU(association, path, false);
    if (cond.bad())
        LogTo(log, kLogError, StringFormat("%s - storeSCU error %s", kStoreSCU, ConditionText(cond).c_str()));
    else
        LogLazily(log, kLogDebug, [&] {
            return StringFormat("%s - storeSCU status %s", kStoreSCU, ConditionText(cond).c_str());
        });
    LogTo(log, kLogDebug, "Leaving storeSCU - Transcode branch");
    return cond;
}

// Fills the request message, sends the loaded data set and returns the outcome of the exchange
// alone. Whether the peer accepted the object is in the response and is judged later.
OFCondition CStoreJob::SendStoreRequest(T_ASC_Association* association, T_ASC_PresentationContextID contextId,
                                        DIC_US messageId, const std::string& path,
                                        const StoreRequest& request, T_DIMSE_C_StoreRSP& response,
                                        DcmDataset*& statusDetail) {
    ::CLog* log = GetLogger();
    T_DIMSE_C_StoreRQ message{};
    message.MessageID = messageId;
    // The message holds fixed-size arrays; strlcpy cuts a longer UID to fit and always terminates
    // it.
    OFStandard::strlcpy(message.AffectedSOPClassUID, request.sopClass.c_str(),
                        sizeof(message.AffectedSOPClassUID));
    OFStandard::strlcpy(message.AffectedSOPInstanceUID, request.sopInstance.c_str(),
                        sizeof(message.AffectedSOPInstanceUID));
    message.DataSetType = DIMSE_DATASET_PRESENT;
    message.Priority = DIMSE_PRIORITY_LOW;
    LogLazily(log, kLogDebug, [&] {
        return StringFormat("\tStore SCU RQ: MsgID <%d> => (%s)", messageId,
                            dcmSOPClassUIDToModality(request.sopClass.c_str(), "OT"));
    });

    // The error_code overload does not throw. A size that cannot be read becomes 0, and the file
    // then adds nothing to BytesSent, but it is still sent.
    std::error_code sizeError;
    const uintmax_t rawSize = std::filesystem::file_size(path, sizeError);
    const uint64_t fileSize = sizeError ? 0 : static_cast<uint64_t>(rawSize);
    // The callback measures progress from the start of each file. With an old value of 1000000
    // left here, a first report of 10000 bytes would wrap in the unsigned subtraction to
    // 4293977296 and look like a large step.
    LastProgressBytes = 0;
    LogLazily(log, kLogDebug,
              [&] { return StringFormat("\tStore SCU RQ: File Size <%d>", static_cast<int>(fileSize)); });

    DcmDataset* dataset = FileFormat.getDataset();
    // Group 0002 belongs to the file header, not to a data set on the network. The element is
    // removed from the copy in memory; the file keeps it.
    if (dataset->tagExists(DCM_SourceApplicationEntityTitle)) {
        DcmTag tag(DCM_SourceApplicationEntityTitle);
        dataset->findAndDeleteElement(DCM_SourceApplicationEntityTitle);
        LogTo(log, kLogInfo,
              StringFormat("%s - Removed tag <0x%04x:0x%04x> <%s> from dataset", kStoreSCU, tag.getGTag(),
                           tag.getETag(), tag.getTagName()));
    }

    // The null file name makes DCMTK send the data set given here. The job passes itself as
    // callback data, which progressSCUCallback casts back to CStoreJob. In blocking mode the
    // timeout of 0 plays no part.
    const OFCondition cond =
        DIMSE_storeUser(association, contextId, &message, nullptr, dataset, progressSCUCallback, this,
                        DIMSE_BLOCKING, 0, &response, &statusDetail, nullptr, static_cast<long>(fileSize));
    if (cond.bad())
        LogTo(log, kLogError,
              StringFormat("%s - DIMSE_storeUser error %s", kStoreSCU, ConditionText(cond).c_str()));
    else
        LogLazily(log, kLogDebug, [&] {
            return StringFormat("%s - DIMSE_storeUser status %s", kStoreSCU, ConditionText(cond).c_str());
        });
    // Added only once the exchange is over, because the callback adds the running file's bytes to
    // BytesSent itself. A file the peer answers with a failure status counts here too, since cond
    // covers just the exchange.
    if (ActionType == kCStoreActionStore && cond.good())
        BytesSent += fileSize;
    return cond;
}

// Combines the outcome of the exchange with the peer's status into the condition storeSCU returns.
// A failed exchange comes first, then a failure status. A warning leaves the condition good, so
// cstore counts the file as completed. Takes ownership of statusDetail, which may be null.
OFCondition CStoreJob::JudgeStoreResponse(OFCondition cond, const T_DIMSE_C_StoreRSP& response,
                                          DcmDataset* statusDetail) {
    ::CLog* log = GetLogger();
    // A response only exists when the exchange succeeded; without one there is no status.
    std::optional<uint16_t> status;
    if (cond.good())
        status = response.DimseStatus;
    const CStoreStatusKind kind = ClassifyCStoreStatus(status);
    if (kind == CStoreStatusKind::Warning)
        LogTo(log, kLogWarn, StringFormat("%s - C-Store RSP warning <%x>", kStoreSCU, response.DimseStatus));
    LogTo(log, kLogDebug, "\tStore SCU RQ: DIMSE_storeUser -> DONE");
    if (StatusWindow) {
        LogTo(log, kLogDebug, "\tStatus Window");
        if (ActionType == kCStoreActionStore)
            SendProgressPairWhenDue(kStoreSCU, BytesSent / 1024);
    }

    // Stays empty without a status detail or an error comment, and the branches below rely on
    // that.
    OFString comment;
    if (statusDetail)
        statusDetail->findAndGetOFString(DCM_ErrorComment, comment);
    if (cond.bad()) {
        LogTo(log, kLogError,
              StringFormat("%s - Send Failed! error %s", kStoreSCU, ConditionText(cond).c_str()));
        // Only a broken exchange raises the job's error and sets ErrorMessage. A failure status
        // from the peer changes just the returned condition.
        RaiseError(kCStoreSendFailed);
        ErrorMessage = FormatCStoreErrorMessage(kCStoreSendFailed, cond);
    } else if (kind == CStoreStatusKind::Failure) {
        LogTo(log, kLogError, StringFormat("Failed Status Code <%d>", response.DimseStatus));
        cond = CStoreGeneralError;
        // The peer's free text tells the two failures apart; the search is case sensitive.
        // "PATIENT MISMATCH" gives CStoreDatabaseMismatch, while "Patient mismatch" is logged and
        // stays CStoreGeneralError.
        if (comment.find("MISMATCH") != OFString_npos) {
            LogTo(log, kLogError, "Database Mismatch");
            cond = CStoreDatabaseMismatch;
        } else if (!comment.empty()) {
            LogTo(log, kLogError, StringFormat("Error Response from C-STORE Peer: %s", comment.c_str()));
        }
    } else if (!comment.empty()) {
        LogTo(log, kLogWarn, StringFormat("Error Response from C-STORE Peer: %s", comment.c_str()));
    }
    // Printed last and then freed; the comment was copied out above.
    if (statusDetail) {
        LogTo(log, kLogDebug, "\tStatus Detail");
        std::ostringstream printed;
        statusDetail->print(printed);
        LogTo(log, kLogInfo,
              StringFormat("%s - %s", kStoreSCU, ("  Status Detail:\n" + printed.str()).c_str()));
        delete statusDetail;
    }
    return cond;
}

// Rewrites the file at path in the target syntax. It works on a data set of its own, not on the
// FileFormat member, so the caller has to load the file again to see the result.
OFCondition CStoreJob::ConvertImage(const std::string& path, E_TransferSyntax target, ::CLog* logger) {
    LogTo(logger, kLogInfo, StringFormat("%s - called for <%s>", kConvertImage, path.c_str()));
    ::StopWatch watch;
    watch.Start();
    DcmFileFormat fileFormat;
    OFCondition cond = DicomLengthCheck::LoadFile(fileFormat, path);
    if (cond.bad()) {
        LogTo(logger, kLogError,
              StringFormat("%s - loadFile error %s", kConvertImage, ConditionText(cond).c_str()));
        return cond;
    }
    DcmDataset* dataset = fileFormat.getDataset();
    // Nothing is written in this case, and the good result lets the caller go on to send the file
    // as it is.
    if (dataset->getOriginalXfer() == target) {
        LogLazily(logger, kLogDebug, [&] {
            return StringFormat("%s - Already In Proper Output Format [%d/%s]", kConvertImage,
                                static_cast<int>(target), path.c_str());
        });
        return EC_Normal;
    }
    cond = dataset->chooseRepresentation(target, nullptr);
    if (cond.bad()) {
        LogTo(logger, kLogError,
              StringFormat("%s - chooseRepresentation error %s", kConvertImage, ConditionText(cond).c_str()));
        return cond;
    }
    const DcmXfer targetXfer(target);
    // Asked after chooseRepresentation, as that step creates the pixel data form the target needs.
    // Both have to succeed before anything is written.
    if (!dataset->canWriteXfer(target)) {
        LogTo(logger, kLogError,
              StringFormat("Error - no conversion to transfer syntax <%s>", targetXfer.getXferName()));
        return EC_IllegalParameter;
    }
    LogLazily(logger, kLogDebug, [&] { return StringFormat("Loading Image <%s>", path.c_str()); });
    // DCMTK can leave large values in the file until they are needed; this brings them all in
    // before saving starts.
    fileFormat.loadAllDataIntoMemory();
    LogLazily(logger, kLogDebug, [&] { return StringFormat("Saving Image for <%s>", path.c_str()); });
    // The converted file is written into a new file of the original's folder and only then takes
    // its place, so a failed write never destroys the file that was to be sent. It is deleted once
    // stored, so it needs no sync.
    platform::TemporaryOutputFile temporary;
    // Either step can fail, and both end in one condition: a file that could not be created skips
    // the save, and a bad condition skips Commit below.
    cond = !temporary.Create(path, platform::Durability::NotNeeded)
               ? makeOFCondition(0, 2, OF_error, "cannot create a file beside the original")
               : fileFormat.saveFile(temporary.PathForWriters().c_str(), target, EET_ExplicitLength,
                                     EGL_recalcGL);
    if (cond.good() && !temporary.Commit())
        cond = makeOFCondition(0, 2, OF_error, "cannot replace the file by its converted form");
    if (cond.bad()) {
        LogTo(logger, kLogError, StringFormat("Error - writing file [%s/%s]", cond.text(), path.c_str()));
        return cond;
    }
    LogTo(logger, kLogInfo,
          StringFormat("Transcoding Completed for Image <%s> took <%d> ms", path.c_str(),
                       static_cast<int>(watch.GetElapsedMilliseconds())));
    return cond;
}

// Limits how often the status window gets messages. The first call sends at once, as there is no
// earlier tick. A call that comes too soon sets the pending flag and drops its figure, so
// SendLastProgressPair later works from BytesSent.
void CStoreJob::SendProgressPairWhenDue(const std::string& where, uint64_t kilobytes) {
    const uint32_t now = static_cast<uint32_t>(platform::GetClock().MonotonicMs());
    if (LastProgressPairTick && now - *LastProgressPairTick < kProgressPairIntervalMs) {
        ProgressPairPending = true;
        return;
    }
    SendProgressPair(where, kilobytes);
}

// Meant for after the last file: without it the window could stay at the figures from before the
// final interval. Does nothing if the latest pair went out.
void CStoreJob::SendLastProgressPair(const std::string& where) {
    if (ProgressPairPending)
        SendProgressPair(where, BytesSent / 1024);
}

// Sends the byte total and the rate together and restarts the interval. The total is BytesSent,
// which covers finished files, while the rate comes from the kilobytes passed in, which may
// include part of the current file.
void CStoreJob::SendProgressPair(const std::string& where, uint64_t kilobytes) {
    const uint32_t now = static_cast<uint32_t>(platform::GetClock().MonotonicMs());
    LastProgressPairTick = now;
    ProgressPairPending = false;
    // The 32-bit cast keeps the difference right when the tick counter wraps: a start of
    // 4294967000 and a present tick of 704 give 1000 ms, so 1.0 second.
    double seconds = static_cast<double>(static_cast<uint32_t>(now - StartTick)) / 1000.0;
    // A report within the same millisecond as the start would divide by zero, so it counts as one
    // millisecond.
    if (seconds <= 0.0)
        seconds = 0.001;
    // Whole kilobytes per second since the job started; the fraction is cut before the message
    // multiplies by ten. 2048 KB in 3 seconds give 682, sent as 6820.
    const uint64_t rate = static_cast<uint64_t>(static_cast<double>(kilobytes) / seconds);
    LoggedSendMessage(GetLogger(), where, StatusWindow, MSGB_CSTORE_BYTES_SENT,
                      static_cast<platform::WPARAM>(BytesSent), 0);
    LoggedSendMessage(GetLogger(), where, StatusWindow, MSGB_CSTORE_RATE,
                      static_cast<platform::WPARAM>(rate * 10), 0);
}

// DCMTK calls this during DIMSE_storeUser with the pointer SendStoreRequest passed. Without a job
// there is no logger either, so a null pointer returns silently.
void CStoreJob::progressSCUCallback(void* jobPointer, T_DIMSE_StoreProgress* progress, T_DIMSE_C_StoreRQ*) {
    constexpr const char* kWhere = "CStoreJob::progressSCUCallback";
    auto* job = static_cast<CStoreJob*>(jobPointer);
    if (!job)
        return;
    ::CLog* log = job->GetLogger();
    if (!progress) {
        LogTo(log, kLogInfo, StringFormat("%s - called with NULL T_DIMSE_StoreProgress", kWhere));
        return;
    }
    switch (progress->state) {
    case DIMSE_StoreBegin:
        LogTo(log, kLogInfo, StringFormat("%s - Progress State <%s>", kWhere, "DIMSE_StoreBegin"));
        break;
    case DIMSE_StoreEnd:
        LogTo(log, kLogInfo, StringFormat("%s - Progress State <%s>", kWhere, "DIMSE_StoreEnd"));
        break;
    // The state that recurs during a transfer, so it is not logged.
    case DIMSE_StoreProgressing:
        break;
    default:
        LogTo(log, kLogInfo,
              StringFormat("%s - unexpected state value <%d>", kWhere, static_cast<int>(progress->state)));
        break;
    }
    // The unsigned subtraction keeps working past 2 GB, where LastProgressBytes turns negative.
    // From 2147483000 to 2147733001 the difference is 250001, just enough for a report; exactly
    // 250000 is not.
    if (job->StatusWindow && job->ActionType == kCStoreActionStore &&
        static_cast<uint32_t>(progress->progressBytes) - static_cast<uint32_t>(job->LastProgressBytes) >
            kProgressStepBytes) {
        // Moves on even if the pair is held back for being too soon, so the next attempt comes
        // after another full step.
        job->LastProgressBytes = static_cast<int32_t>(progress->progressBytes);
        // Adds the running file to the finished ones: 300000 bytes on top of a BytesSent of
        // 1000000 give 1269 KB.
        job->SendProgressPairWhenDue(
            kWhere, (static_cast<uint64_t>(progress->progressBytes) + job->BytesSent) / 1024);
    }
}
