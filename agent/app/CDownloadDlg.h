// The progress window of a download: lives hidden in the notification area, cuts the server,
// port, transfer code and user name out of its argument text, starts the download thread and
// turns every message of the workers (transfer, unpacking, C-STORE, DICOMDIR and disc) into its
// texts and progress bar, and at the end into a message box or a timed close.
#pragma once

#include "DovrelBase/cpp/SysThread.h"
#include "app/SystemTrayDlg.h"
#include "app/VrkDownloadStruct.h"
#include "app/VrkTransferTracker.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TarvoException;
struct DiscWriteProgress;
struct UpgradeThreadParameters;

class CDownloadDlg : public SystemTrayDlg {
public:
    // Control ids.
    static constexpr int kCancelButton = 2;
    static constexpr int kProgress = 1000;
    static constexpr int kStateIcon = 1001;
    static constexpr int kStatusLine = 1003;
    static constexpr int kDetailLine = 1004;
    static constexpr int kMidStatusLine = 1005;
    static constexpr int kBottomStatus = 1006;
    static constexpr int kHiddenIcon = 1008;
    static constexpr int kVersion = 1009;
    static constexpr int kBandwidthLink = 1029;
    static constexpr int kPostProcessingLine = 1030;
    // What a finished download has to say beyond its status: the DICOMDIR that leaves images out.
    static constexpr int kEndNoteLine = 1031;
    // Icons of the state picture.
    static constexpr int kDownloadIcon = 135;
    static constexpr int kDiscIcon = 130;
    static constexpr const char* kTitle = "Halvyn - Downloader";
    static constexpr const char* kDownloadError = "Download encountered an Error";

    // The argument text cut into its parts.
    struct ApiInfo {
        std::string remoteHost;
        std::string remotePort;   // as written
        std::string transferCode; // the code, a blank and the user name
        std::string userName;     // the user name alone (it may hold blanks)
        std::string otherArguments;
        // "-noupgrade" or "-upgrade" when given among the options as a whole argument, else empty.
        std::string upgradeOption;
        // Empty when the line is usable; otherwise what is wrong with it.
        std::string problem;
    };
    // Reads "HOST PORT CODE USER [-options]" given as arguments and checks the parts: every
    // argument up to the first option that follows the code belongs to the user name.
    static ApiInfo ParseApiArguments(const std::vector<std::string>& arguments);
    // The same for the arguments given as one text, cut at each blank.
    static ApiInfo ParseApiInfo(const std::string& text);
    static std::vector<std::string> ApiWords(const std::string& text);
    // The box's text for a line ParseApiInfo found `problem` in.
    static std::string RequestProblemText(const std::string& problem);

    CDownloadDlg();
    ~CDownloadDlg() override;

    void SetApiInfo(std::string text);
    // The download's arguments as the program was given them: each stays one field.
    void SetApiArguments(std::vector<std::string> arguments);

    bool OnInitDialog() override;
    void OnCancel() override;
    std::string GetLogCategory() override { return "DownloadThread"; }
    void WaitForThreadCompletion(uint32_t threadWaitTimeout) override;
    void SetStatusText(const std::string& text) override;
    std::string GetStatusText() override { return m_statusText; }
    bool HasEnded() const override { return !m_active; }
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;

    // Fills the record and starts the download thread (false when the argument text is unusable:
    // the user is told and the dialog ends).
    bool StartDownload();
    // The progress update with a state text.
    void UpdateProgress(const std::string& state);
    void ShowCStoreProgress();
    void OnPrepareUpdate(WPARAM wParam, LPARAM lParam);
    LRESULT OnDiscProgress(WPARAM action, const DiscWriteProgress* progress);
    LRESULT OnDiscResult(WPARAM code, const char* text);
    void OnTarvoFailure(LPARAM lParam);

    // What the dialog holds (tests and the start-up read it).
    const std::string& GetApiInfo() const { return m_apiInfo; }
    VrkDownloadStruct& GetDownloadRecord() { return *m_download; }
    VrkTransferTracker& GetTracker() { return *m_tracker; }
    bool IsActive() const { return m_active; }
    int32_t GetImageFileCount() const { return m_imageFileCount; }
    int GetStateIcon() const { return m_stateIcon; }
    bool IsUpgradeCheckStarted() const { return m_upgradeThread != nullptr; }
    const std::string& GetPercentText() const { return m_percentText; }
    const std::string& GetRemainingText() const { return m_remainingText; }
    // Leaves the download thread out (tests that play the workers' part themselves).
    void SetStartDownloadThread(bool start) { m_startDownloadThread = start; }

private:
    // A line under the finished status (the dialog's own line and the terminal's), logged.
    void ShowEndNote(const std::string& note);
    void EndWith(const std::string& state);
    void EndTimers();
    void ApplyTitleRule();
    void OnPostProcessingCounter(uint32_t message, WPARAM wParam, LPARAM lParam);
    // `text` as the screen may show it: the download's code masked, whatever its length.
    std::string WithoutCode(const std::string& text) const;
    void FailAndCancel(const std::string& text, const std::string& caption);
    // The download ended without its data: the status line and a box name the failure.
    void OnTransferFailure(WPARAM wParam, LPARAM lParam);
    // Keeps the first end the dialog hears of, except that a failure replaces any other.
    LRESULT RetryBox(const std::string& text);

    std::unique_ptr<VrkDownloadStruct> m_download;
    std::unique_ptr<VrkTransferTracker> m_tracker;
    bool m_active = true;
    int32_t m_transferErrorCount = 0;
    int32_t m_setupRetryCount = 0; // the set-up's retries so far
    std::string m_apiInfo;
    std::vector<std::string> m_apiArguments;
    int32_t m_timerTicks = 0;
    std::string m_percentText;
    std::string m_remainingText;
    std::string m_statusText;
    bool m_verifying = false;
    int32_t m_imageFileCount = 0;
    int32_t m_cstoreErrorCount = 0;
    int32_t m_cstoreSentCount = 0;
    std::unique_ptr<TarvoException> m_failure;
    std::unique_ptr<ThreadManagementBlock> m_downloadThread;
    int m_stateIcon = kDownloadIcon;
    std::unique_ptr<UpgradeThreadParameters> m_upgradeRequest; // null when no check ran
    std::unique_ptr<ThreadManagementBlock> m_upgradeThread;
    bool m_startDownloadThread = true;
    bool m_endTimerRunning = false;
};
