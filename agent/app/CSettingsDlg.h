// The agent's settings dialog ("-settings"): the two per-user start options, sending the log
// bundle to support with its progress, the upgrade check on demand, and the agent's version and
// support contacts. Closing it cancels the log transfer and the upgrade check that still run and
// waits for their threads.
#pragma once

#include "DovrelBase/cpp/SysThread.h"
#include "app/BaseDlg.h"
#include "transfer/logbundle/CLogTransfer.h"

#include <memory>
#include <string>
#include <vector>

class BaseSettings;
struct UpgradeThreadParameters;

class CSettingsDlg : public BaseDlg {
public:
    static constexpr int kTemplate = 104;
    static constexpr int kStartImmediately = 1008;
    static constexpr int kRunAtStartup = 1002;
    static constexpr int kVersion = 1009;
    static constexpr int kSupportInfo1 = 1010; // the support e-mail address
    static constexpr int kSupportInfo2 = 1011; // the support telephone number
    static constexpr int kSendLogs = 1004;
    static constexpr int kProgress = 1000;
    static constexpr int kTransferStatus = 1006;
    static constexpr int kCheckForUpdates = 3;

    CSettingsDlg();
    ~CSettingsDlg() override;

    std::string GetLogCategory() override { return "SettingsDlg"; }
    // Cancels the log transfer and the upgrade check that still run and waits for their threads.
    void WaitForThreadCompletion(uint32_t threadWaitTimeout) override;
    bool OnInitDialog() override;
    void OnOK() override { OnBnClickedOk(); }
    bool OnCommand(int id, int code) override;
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;

    void OnBnClickedOk();
    void OnBnClickedSendLogs();
    LRESULT OnStatusUpdate(WPARAM wParam, LPARAM lParam);
    void OnBnClickedUpdateCheck();

    // The servers the log bundle goes to: three "pri=" entries, the site's server twice (when it
    // is reached over https, or AllowNonHTTPS allows plain HTTP) and the API server (RTUrl).
    static std::string BuiltInAccessUrlList(BaseSettings& settings);

    // Guided use on a terminal: each check box is asked with its stored value, then the actions
    // are offered until the dialog closes. Without a terminal the dialog closes as Cancel.
    static void SetGuided(bool guided);
    static bool IsGuided();

    bool IsUpgradeCheckRunning();
    CLogTransfer& GetLogTransfer() { return LogTransfer; }
    // The stop signal that closed the dialog without storing; 0 when none did.
    int GetStopSignal() const { return m_stopSignal; }

    CLogTransfer LogTransfer;

private:
    void StopWorkerThreads(const std::string& where);
    void GuidedStart();
    // Asks for one check box, offering its stored value.
    void AskCheckBox(int id, const char* label);
    void GuidedMenu();
    // The next step of the guided use once the work of the last choice has ended.
    void GuidedContinue();

    std::unique_ptr<UpgradeThreadParameters> UpgradeParameters;
    std::unique_ptr<ThreadManagementBlock> UpgradeThreadBlock;
    std::unique_ptr<CLog> SettingsLogger;
    bool m_guidedWaiting = false;
    int m_stopSignal = 0;
};
