// The run of "-upgrade" alone: the check for a newer agent that the command line forces, with no
// transfer around it. A window without controls starts the check, shows its answer as the
// progress dialogs do (the "Upgrade Status" box, or the upgrade dialog), and closes.
#pragma once

#include "app/BaseDlg.h"
#include "app/RunOutcome.h"

#include <memory>

class ThreadManagementBlock;
struct UpgradeThreadParameters;

class CUpgradeCheckDlg : public BaseDlg {
public:
    static constexpr int kTemplate = 0;

    CUpgradeCheckDlg();
    ~CUpgradeCheckDlg() override;

    std::string GetLogCategory() override { return "UpgradeCheck"; }
    // Cancels a check that still runs and waits for its thread.
    void WaitForThreadCompletion(uint32_t threadWaitTimeout) override;
    bool OnInitDialog() override;
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;

    // 0 when the check got its answer (up to date or an upgrade offered); 3 when it failed (the
    // server could not be asked, or gave no answer to the check: an error status such as 404, a
    // reply that is none); 1 when its thread failed; 128 + the signal's number when a stop signal
    // ended it.
    int ExitStatus() const { return m_outcome.ExitStatus(); }

private:
    void Finish(AgentExitStatus status);

    RunOutcome m_outcome;
    std::unique_ptr<UpgradeThreadParameters> m_request;
    std::unique_ptr<ThreadManagementBlock> m_thread;
};
