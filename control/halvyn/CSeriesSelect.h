// The dialog "Series Transfer Selection": the series of one study with a "Send?" box each. OK
// writes the boxes into the series' send flags; closing the dialog otherwise changes nothing.
#pragma once

#include "platform/controls/CXListCtrl.h"
#include "platform/ui/Dialog.h"

class CUAStudyEntry;

class CSeriesSelect : public platform::Dialog {
public:
    static constexpr int kListId = 207;

    // `study` is not owned and must outlive the dialog.
    explicit CSeriesSelect(CUAStudyEntry* study);

    CUAStudyEntry* study;
    platform::CXListCtrl seriesList;

protected:
    bool OnInitDialog() override;
    void OnOK() override;
};
