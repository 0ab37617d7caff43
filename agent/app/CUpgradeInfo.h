// The upgrade dialog: shows the agent's version, the newer one the server offers and its notes,
// and opens the download page on "Upgrade Now!". Showing it puts the next upgrade check 15 days
// ahead.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"
#include "app/UpgradeInformation.h"
#include "platform/ui/Dialog.h"

#include <memory>
#include <string>

class CLog;

class CUpgradeInfo : public platform::Dialog {
public:
    static constexpr int kTemplate = 105;
    static constexpr int kUpgradeNow = 1011;
    static constexpr int kNotes = 1010;
    static constexpr int kNewVersion = 1012;
    static constexpr int kCurrentVersion = 1013;

    explicit CUpgradeInfo(UpgradeInformation upgrade);
    ~CUpgradeInfo() override;

    bool OnInitDialog() override;
    bool OnCommand(int id, int code) override;
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;
    // "&Upgrade Now!": opens the page (https only) and closes with OK.
    void OnUpgradeNow();

    // Guided use on a terminal: the dialog asks at once whether to upgrade now.
    static void SetGuided(bool guided);
    static bool IsGuided();

    // The notes as the dialog shows them: every "~" a line break.
    static std::string NotesText(const std::string& notes);

    UpgradeInformation Upgrade;
    std::string UpgradeUrl;

private:
    void GuidedQuestion();
    std::unique_ptr<CLog> m_logger;
};
