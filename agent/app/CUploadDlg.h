// The progress window of an upload: lives hidden in the notification area, cuts its options out
// of the argument text, starts the upload thread, shows its progress, relays the preparation's
// progress to the browser control's window ("-xhwnd") and to a status file ("-filestatus").
#pragma once

#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/SysThread.h"
#include "app/SystemTrayDlg.h"
#include "app/VrkTransferTracker.h"
#include "app/VrkUploadStruct.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class TarvoException;
struct UpgradeThreadParameters;

class CUploadDlg : public SystemTrayDlg {
public:
    // Control ids.
    static constexpr int kProgress = 1000;
    static constexpr int kStatusLine = 1003;
    static constexpr int kDetailLine = 1004;
    static constexpr int kStateIcon = 1005;
    static constexpr int kPatientName = 1006;
    static constexpr int kDescription = 1007;
    static constexpr int kNetworkErrorIcon = 1008;
    static constexpr int kVersion = 1009;
    static constexpr int kBandwidthLink = 1029;
    static constexpr int kCancelButton = 2;

    // "TRACKING-FILE [-xhwnd WINDOW] [-filestatus] [-upgrade|-noupgrade]", cut into its parts.
    struct ApiInfo {
        std::string trackingFile;
        std::string upgradeOption; // "-upgrade", "-noupgrade" or empty
        bool hasWindow = false;    // "-xhwnd" was given
        long window = 0;           // its number (0 when none could be read)
        bool fileStatus = false;   // "-filestatus" was given
    };
    static ApiInfo ParseApiInfo(std::string text);
    // The same from the argument list, where each option is a whole argument: the other arguments
    // are the tracking file's path (joined by blanks when a caller split it), whatever words it
    // holds.
    static ApiInfo ParseApiArguments(const std::vector<std::string>& arguments);

    CUploadDlg();
    ~CUploadDlg() override;

    void SetApiInfo(std::string text);
    // The upload's arguments as the program was given them (read by ParseApiArguments).
    void SetApiArguments(std::vector<std::string> arguments);
    void SetTransferCode(const std::string& code) { m_transferCode = code; }
    // The tracking file is the finder's: the upload removes it once complete.
    void SetDeleteTrackingFileWhenSent(bool value) { m_upload->DeleteTrackingFileWhenSent = value; }
    // True for a tracking file the browser control wrote: "<number>.dat" directly in the
    // temporary folder.
    static bool IsControlTrackingFile(const std::string& path, const std::string& tempFolder);

    bool OnInitDialog() override;
    void OnCancel() override;
    std::string GetLogCategory() override { return "UploadThread"; }
    void WaitForThreadCompletion(uint32_t threadWaitTimeout) override;
    void SetStatusText(const std::string& text) override;
    std::string GetStatusText() override { return m_statusText; }
    bool HasEnded() const override { return !m_active; }
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;

    void OnPrepareUpdate(WPARAM wParam, LPARAM lParam);
    void OnUploadDataRecv(const platform::COPYDATASTRUCT* data);
    void OnTarvoFailure(LPARAM lParam);
    // Names the study whose bytes the report of block `jobIndex` counts, when it is known.
    void ShowStudyBeingSent(int jobIndex, int64_t bytesSent);
    // The progress update with a state word.
    void UpdateProgress(const std::string& word);

    // What the dialog holds (tests and the start-up read it).
    const std::string& GetApiInfo() const { return m_apiInfo; }
    const std::string& GetStatusFilePath() const { return m_statusFilePath; }
    HWND GetControlWindow() const { return m_controlWindow; }
    VrkUploadStruct& GetUploadRecord() { return *m_upload; }
    VrkTransferTracker& GetTracker() { return *m_tracker; }
    bool IsActive() const { return m_active; }
    bool IsUpgradeCheckStarted() const { return m_upgradeThread != nullptr; }
    // Leaves the upload thread out (tests that play the thread's part themselves).
    void SetStartUploadThread(bool start) { m_startUploadThread = start; }

private:
    void EndWith(const std::string& word);
    void CreateStatusFile();
    void CloseAndDeleteStatusFile();
    void SendToControl(WPARAM wParam, LPARAM lParam, const char* where);
    void ApplyTitleRule();
    // `failureKind`: the wParam of MSGB_TRANSFER_FAILURE, which picks the next step a failed
    // completion has.
    void FailBox(const std::string& text, const std::string& caption, bool cancel, uint32_t failureKind = 0);

    std::unique_ptr<VrkUploadStruct> m_upload;
    std::unique_ptr<VrkTransferTracker> m_tracker;
    bool m_active = true;
    int32_t m_transferErrorCount = 0;
    int32_t m_setupRetryCount = 0; // the set-up's retries so far
    FileHandle::Handle m_statusFile = FileHandle::kInvalidHandle;
    std::string m_statusFilePath;
    std::string m_transferCode;
    std::string m_apiInfo;
    std::optional<std::vector<std::string>> m_apiArguments;
    std::string m_optionText;
    HWND m_controlWindow = 0;
    int32_t m_timerTicks = 0;
    std::string m_percentText;
    std::string m_sizeText;
    std::string m_statusText;
    std::string m_failureText; // the error description of the last RUFT failure
    bool m_hasFailure = false;
    std::unique_ptr<ThreadManagementBlock> m_uploadThread;
    std::unique_ptr<UpgradeThreadParameters> m_upgradeRequest; // null when no check ran
    std::unique_ptr<ThreadManagementBlock> m_upgradeThread;
    bool m_startUploadThread = true;
};
