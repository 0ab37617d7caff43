// The finder: the user picks folders, a worker thread reads every DICOM file below them into an
// in-memory tracking database, one row per study is listed, and "Send Now" writes the tracking
// file of the chosen studies.
#pragma once

#include "DovrelBase/cpp/SysThread.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "app/FinderLeftOut.h"
#include "app/TransferIdentity.h"
#include "model/CDICOMReader.h"
#include "model/CUADICOMEntry.h"
#include "model/CUADatabase.h"
#include "model/CUAStudyEntry.h"
#include "platform/core/VisitedFolders.h"
#include "platform/ui/Dialog.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

class CLog;

class CFinderDlg : public platform::Dialog {
public:
    // Control ids of the dialog.
    static constexpr int kSendToText = 1021;
    static constexpr int kStudyList = 1022;
    static constexpr int kAddImages = 1023;
    static constexpr int kSearching = 1024;
    static constexpr int kMidLine = 1025;
    static constexpr int kBottomLine = 1026;
    static constexpr int kNote = 1027;
    static constexpr int kSendNow = 3;

    CFinderDlg();
    ~CFinderDlg() override;

    void SetSendTo(const std::string& text) { SendTo = text; }
    void SetUserName(const std::string& text) { UserName = text; }
    void SetServer(const std::string& text) { Server = text; }
    std::string GetUserName() const { return UserName; }

    // Writes the tracking file of the listed studies with one process record; its path. When it
    // cannot be saved the user is shown why and the result is empty: nothing is to be sent.
    std::string GetTransferFile();

    bool OnInitDialog() override;
    void OnCancel() override;
    bool OnCommand(int id, int code) override;
    LRESULT OnNotify(const platform::NotifyHeader& header) override;
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;

    void OnBnClickedAddimgs();
    void OnDblclkStudyList();
    static uint32_t FinderThread(void* parameter);
    void RunFinder();
    // Subfolders first, then the folder's own files. Each real folder is visited once, so
    // symbolic links that lead back up the tree end there.
    bool ScanFolder(const std::string& folder, const std::string& pattern, bool recursive);
    void AddFile(const std::string& folder, const std::string& name);
    // Why a file the reader could not open is left out: it is empty, or it cannot be read.
    static FinderLeftOut::Reason UnreadableOrEmpty(const std::string& path);
    void FillDICOMEntry(CUADICOMEntry& entry);
    bool AddToStudy(std::unique_ptr<CUADICOMEntry> entry);
    void FillStudyList();

    // The study date rule: the shown text and the date value (seconds since 1970, local
    // midnight; 0 when there is none).
    static std::pair<std::string, int64_t> FormatStudyDate(const std::string& text);
    // FormatStudyDate of a file's study date, kept for the next file: the files of a study share
    // their date, and the rule asks the system for its time zone each time.
    const std::pair<std::string, int64_t>& StudyDateOf(const std::string& text);

    // Starts a scan of `folder` without the picker (what a pick does after the user chose); false
    // when a scan runs already or none could be started.
    bool StartScan(const std::string& folder);
    // Waits until no scan runs.
    void WaitForScan();
    bool IsScanning() const { return m_scanning; }

    // Guided use on a terminal: the dialog asks for a folder at once and, after each scan,
    // asks whether to send the studies found, add another folder or stop.
    static void SetGuided(bool guided);
    static bool IsGuided();

    CLog* Logger = nullptr; // owned through m_logger
    CUADatabase Database;
    std::string FolderPath;
    std::string Server;
    int32_t Port = 0;
    std::string UserName;
    int32_t ProcessId = 0;
    // The upload the tracking file is for, when the transfer file names one: the tracking file
    // notes it, so that the upload's completion removes it whichever run wrote it.
    std::optional<TransferIdentity> Transfer;
    CDICOMReader Reader;
    std::string LastImageText;
    int32_t ImageCount = 0;
    std::string SendTo;
    // The files of the picked folders that will not be sent, with their reasons.
    FinderLeftOut LeftOut;

private:
    // Notes a file that will not be sent and logs it with its reason.
    void LeaveOut(const std::string& path, FinderLeftOut::Reason reason);
    // Shows the image count and the last image on the scan lines: at once the first time and at
    // the end of a scan (`final`), else no more often than a person can read them.
    void ShowScanLines(bool final);
    // LeftOut's summary followed by an empty line, or empty.
    std::string LeftOutText() const;
    void StopScan();
    void OnScanDone();
    // The picker, then a scan of the chosen folder; true when a scan was started.
    bool PickFolderAndScan();
    void GuidedStep();
    // After a scan or a cancelled pick: send the studies, add another folder, or stop.
    void GuidedQuestion();
    std::unique_ptr<CLog> m_logger;
    platform::ThreadHandle m_thread;
    std::atomic<bool> m_scanning{false};
    std::atomic<bool> m_stop{false};
    platform::VisitedFolders m_visitedFolders; // folders met in a scan
    std::string m_scanRoot;                    // the folder of the scan under way, as picked
    std::set<std::string> m_listedPaths;       // the files filed into Database
    StudiesByUid m_studies;                    // Database's studies, made anew for each scan
    int64_t m_linesShownMs = -1;               // when the scan lines were last set (-1: not in this scan)
    bool m_linesBehind = false;                // the scan lines show less than was found
    // The last study date met and its FormatStudyDate.
    std::optional<std::pair<std::string, std::pair<std::string, int64_t>>> m_lastStudyDate;
};
