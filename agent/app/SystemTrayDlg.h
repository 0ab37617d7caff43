// The base of the progress dialogs: a notification-area icon with the window hidden, restored by
// a click on the icon or by the worker's SC_RESTORE, a status popup, the window's growth when
// RUFT is not available, and the time-out rule of the wait for worker threads.
#pragma once

#include "app/BaseDlg.h"
#include "app/RunOutcome.h"
#include "platform/ui/NotifyIcon.h"

#include <memory>
#include <string>

// The message a progress dialog's worker thread posts as its last step: its work has ended.
inline constexpr uint32_t kMsgWorkerEnded = 0x8000 + 0x52;

class SystemTrayDlg : public BaseDlg {
public:
    static constexpr uint32_t kDefaultThreadWaitTimeout = 20000;
    static constexpr uint32_t kConfirmedCloseWaitTimeout = 600000;
    static constexpr uint32_t kIcon = 128;

    SystemTrayDlg(int templateId, std::string title, int width = 320, int height = 100);
    ~SystemTrayDlg() override;

    bool OnInitDialog() override;
    void WaitForThreadCompletion(uint32_t threadWaitTimeout) override;
    virtual void SetStatusText(const std::string& text) = 0;
    virtual std::string GetStatusText() = 0;
    // True once the window shows its task's end. Reports of the transfer's start that arrive
    // later (posted ones wait while a question is open on the terminal) then change nothing: the
    // end stays the last thing the line shows.
    virtual bool HasEnded() const { return false; }

    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;

    void OnMinimize();
    void OnRestore();
    void OnSysCommand(uint32_t commandId, LPARAM position);
    LRESULT OnSystemTrayNotify(WPARAM iconId, LPARAM notification);
    // True once more than the thread wait timeout (0: 600000 ms) passed since `startTick`.
    bool HasWaitTimedOut(const std::string& where, uint32_t startTick);
    void ExpandWindowForTarvoStatus(const std::string& where, const std::string& title,
                                    const std::string& message);
    void DisplayBalloon(const std::string& title, const std::string& message);
    // The popup next to the notification area: the dialog's status text (empty message) or the
    // message, as a status line.
    void ShowStatusWindow(const std::string& where, const std::string& message);

    uint32_t GetThreadWaitTimeout() const { return m_threadWaitTimeout; }
    void SetThreadWaitTimeout(uint32_t timeout) { m_threadWaitTimeout = timeout; }

    // How the transfer ended (the worker thread tells it too), for the program's exit status.
    RunOutcome& GetOutcome() { return m_outcome; }
    // Closes the dialog once its work has ended when nobody can read it (no terminal, no scripted
    // answers); on a terminal it stays, to be closed by the user or its timer.
    void CloseWhenUnattended();
    // A window that shows how its work failed stays open on a terminal until it is closed or its
    // timer ends: one line, said once, tells the user how to close it. Nothing where nobody reads it.
    void TellHowToClose();

protected:
    // The RUFT and UDP reports of the transfer's start.
    LRESULT OnStartReport(uint32_t message, LPARAM lParam);
    bool m_iconAdded = false;
    bool m_showing = false;
    std::unique_ptr<platform::NOTIFYICONDATA> m_notification;
    uint32_t m_icon = kIcon;
    uint32_t m_threadWaitTimeout = kDefaultThreadWaitTimeout;
    RunOutcome m_outcome;

private:
    bool m_toldHowToClose = false; // the line is said once, however many ends are reported
};
