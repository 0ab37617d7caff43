// The post-processing action that stores the images of one downloaded block to a PACS: it unpacks
// the block into a scratch folder, applies the server's series changes, runs a CStoreJob on its
// own thread and reports the outcome to the server.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/download/DownloadSplitFiles.h"
#include "transfer/download/SeriesModificationsRequest.h"
#include "transfer/jobs/CActionEvent.h"

class CStoreJob;
class DownloadedFileEditor;
class UnansweringPeers;
class CZantroConnect;
class CZantroConnectMgr;

class CStoreAction : public CActionEvent {
public:
    CStoreAction();
    explicit CStoreAction(::CZantroConnectMgr* owner);
    ~CStoreAction() override;

    void Execute() override;
    std::string GetJobType() override { return "CStoreAction"; }
    std::string GetLogCategory() override { return "CStore"; }
    std::string Dump(const std::string& indent) override;
    void Prepare(const std::string& caller) override;

    std::string GetCallingAE() { return CallingAE; }
    std::string GetCalledAE() { return CalledAE; }
    std::string GetRemoteHost() { return RemoteHost; }
    void SetPACSProfile(std::string value) { PACSProfile = std::move(value); }
    std::string GetPACSProfile() { return PACSProfile; }

    // The DCMTK transfer syntax to prefer for a first file in `firstFileSyntax` under the
    // "DICOMJPEG" setting text; EXS_Unknown (as int) when no row matches.
    static int ChoosePreferredTransferSyntax(const std::string& dicomJpegSetting, int firstFileSyntax);

    // The folder the images of the transfer `transferCode` are staged in before they go to the PACS
    // (in the private work folder, "staging-<digest of the code>"); empty when that folder cannot be
    // made.
    static std::string StagingFolderOf(const std::string& transferCode, ::CLog* log);
    // The same in the private work folder `workFolder`.
    static std::string StagingFolderIn(const std::string& workFolder, const std::string& transferCode);
    // Where builds before the digest staged them: a folder named after the code itself (empty when
    // the code is no plain name).
    static std::string OldStagingFolderOf(const std::string& transferCode, ::CLog* log);

    // A copy of the store settings, for a run of its own.
    std::unique_ptr<CStoreAction> CopyForRun();
    // Stores files that came in parts, now whole and under their names in the scratch folder, and
    // removes what was stored (the download's handler of placed files). A failure names its cause in
    // words and counts the files not stored.
    DownloadSplitFiles::Delivery StorePlacedFiles(const std::vector<std::string>& files);

    std::string CallingAE;
    std::string CalledAE;
    std::string RemoteHost;
    int RemotePort = 0;
    std::string PACSProfile;

private:
    struct StoreRun;
    // The store actions of one download staging at once (the template and its copies share it):
    // their blocks go to the same folders, where a block's files are unnamed until the block was read
    // whole, so a folder that looks empty may still be in use. Only the last action out removes the
    // empty folders.
    struct StagingUsers {
        std::mutex lock;
        int count = 0;
    };
    // Counts the run in as a user of the staging folders (before any is made), and out again
    // when it ends without removing them.
    class StagingEntry;
    // The steps of Execute.
    std::unique_ptr<::CZantroConnect> MakeConnection(::CLog* log);
    bool ChooseScratchFolders(StoreRun& run);
    bool CreateSeriesFolder(StoreRun& run);
    bool InflateBlock(StoreRun& run);
    bool ParseBlock(StoreRun& run);
    bool ApplyModifications(StoreRun& run);
    SeriesModificationsRequest::Answer TakeModifications(StoreRun& run);
    void KeepOutUnchangedBlock(StoreRun& run, const SeriesModificationsRequest::Answer& answer);
    void KeepOutUnchangedFiles(StoreRun& run, const DownloadedFileEditor& editor);
    std::vector<std::string> WholeFiles(StoreRun& run);
    void StoreFiles(StoreRun& run);
    std::unique_ptr<CStoreJob> MakeStoreJob(StoreRun& run, const std::vector<std::string>& files);
    static std::string RunStoreJob(CStoreJob& job);
    // "the PACS "AE" at HOST port N refused the connection": what the PACS did in words when the
    // job has them, else its error.
    std::string PacsFailureText(const CStoreJob& job, const std::string& error) const;
    void ReportStoreOutcome(StoreRun& run, CStoreJob& job, const std::string& error);
    // The images of `files` (control messages aside) the job did not store.
    static int NotStoredCount(const CStoreJob& job, const std::vector<std::string>& files);
    // Tells the job that fetched the block that every image of it was delivered.
    void TellDelivered();
    void DeleteSourceFile(StoreRun& run, const char* format);
    void RemoveScratchFolders(StoreRun& run);
    // "/Dovrel/API/Transfer/UpdateDLSeriesAction" with `body`; the reply is not looked at. A run
    // without a connection to the server (a store of placed files) posts nothing.
    void PostSeriesAction(StoreRun& run, const std::string& body);
    void ReportParseError(StoreRun& run, const std::string& text);
    // Tells the download that this block was not stored, and why; `images`, when known, how many of
    // its images did not reach the PACS.
    void RecordFailure(const std::string& reason, int images = 0);

    std::shared_ptr<StagingUsers> m_staging = std::make_shared<StagingUsers>();
    // The PACS peers that did not answer a store of this download (the template and its copies
    // share it): the other blocks' stores do not wait for them again.
    std::shared_ptr<UnansweringPeers> m_unanswering;
};
