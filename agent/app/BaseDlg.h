// The base of every dialog of the agent: a logger made on first use, the log category and the
// wait for worker threads of the derived dialog, and the answers of the upgrade check.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/ui/Dialog.h"

#include <memory>
#include <string>

class CLog;

class BaseDlg : public platform::Dialog {
public:
    BaseDlg(int templateId, std::string title, int width = 320, int height = 100);
    ~BaseDlg() override;

    virtual std::string GetLogCategory() = 0;
    virtual void WaitForThreadCompletion(uint32_t threadWaitTimeout) = 0;
    virtual CLog* GetLogger();

    // Hands the line to the logger when there is one.
    bool Log(int level, const std::string& text);

    // The name of a notification-area notification (mouse message or NIN_ code).
    static std::string GetTrayMessageName(uint32_t notification);

    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;

    // Upgrade check answers. The upgrade arrives as a heap UpgradeInformation that the handler
    // takes over (it then answers 1) and shows in the upgrade dialog.
    LRESULT OnUpgradeMessage(LPARAM lParam);
    // lParam: the check's result; wParam: why a failed check got no reply (0: it got one).
    void OnProductUpToDateMessage(WPARAM cause, LPARAM lParam);

protected:
    std::unique_ptr<CLog> m_logger;
};
