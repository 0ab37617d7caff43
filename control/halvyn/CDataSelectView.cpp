/*
 * Lists the database's studies with a Send box each and turns two button presses into results for
 * the control. CreateControls builds the list and the buttons and sets listState to 3, which lets
 * Draw paint the hint line above the list. HandleMessage reports "Refind" straight away, while
 * "Submit" needs a ticked row and first cuts the database down to the ticked entries. Send flags
 * are matched to database entries by index, so rows and entries must stay in the same order.
 */
#include "control/halvyn/CDataSelectView.h"

#include "control/halvyn/LanguageTable.h"
#include "control/halvyn/SkinConfig.h"

#include "model/CUADatabase.h"
#include "platform/gdi/PaintSurface.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/MessageBox.h"

#include <algorithm>

namespace {

constexpr uint32_t kAddButtonId = 1025;
constexpr uint32_t kSubmitButtonId = 1026;

constexpr const char* kStudyColumns =
    "ICON,25|Label.Send,38|Label.PatientName,FILL|Label.StudyDate,80|Label.StudyDesc,105|Label.Modality,55|"
    "Label.SeriesImageCount,70";
constexpr const char* kOtherFileColumns =
    "ICON,25|Label.Send,38|Label.DirectoryName,FILL|Label.FileCount,70|Label.TotalSize,100";

// The study list's picture strip (resource 204): five 16 by 16 images, a DICOM study, a manual
// study, a study with companion files, and two spare ones; shown by their main colour.
const std::vector<platform::COLORREF> kStudyIconStrip = {
    platform::RGB(40, 96, 176), platform::RGB(200, 140, 40), platform::RGB(60, 150, 70),
    platform::RGB(150, 60, 150), platform::RGB(120, 120, 120)};

} // namespace

// Every window and the image list are destroyed before they are created, so a second call rebuilds
// the screen instead of adding to it.
void CDataSelectView::CreateControls() {
    platform::RECT area = ControlClientRect();
    area.DeflateRect(5, 5);

    imageList.DeleteImageList();
    imageList.Create(16, 16, platform::ILC_COLOR8 | platform::ILC_MASK, 0, 1);
    imageList.Add(kStudyIconStrip);

    studyList.DestroyWindow();
    studyList.Create(platform::WS_CHILD | platform::WS_VISIBLE | platform::WS_GROUP | platform::WS_TABSTOP |
                         platform::LVS_REPORT | platform::LVS_SINGLESEL | platform::LVS_SHOWSELALWAYS,
                     {area.left, area.top + 20, area.right, area.bottom - 30}, ControlWindow(), kListId,
                     platform::WS_EX_CLIENTEDGE);
    // The database and the columns must be in place before FillList, which builds the rows from
    // them.
    studyList.database = database;
    studyList.SetImageList(&imageList, platform::LVSIL_SMALL);
    studyList.SetExtendedStyle(studyList.GetExtendedStyle() | platform::LVS_EX_FULLROWSELECT);
    studyList.ShowWindow(platform::SW_SHOW);
    studyList.SetColumnLayout(skin && skin->IsTrue(kSkinSearchOther) ? kOtherFileColumns : kStudyColumns);
    // Without a language table an empty one takes its place, because SetupColumns needs a table to
    // look the headings up in.
    LanguageTable none;
    studyList.SetupColumns(language ? *language : none);
    studyList.FillList();
    // The columns fit their headings and cells as the window's drawing layer measures them.
    if (const std::shared_ptr<platform::PaintSurface> surface = platform::GetWindowSurface(ControlWindow())) {
        // The one-pixel frame is there for measuring text; nothing is drawn into it.
        const std::unique_ptr<platform::DeviceContext> measure = surface->BeginFrame(1, 1);
        studyList.FitColumns(*measure);
    }

    // The two buttons side by side, 200 pixels wide where the window has room, else sharing it.
    const uint32_t style = platform::WS_CHILD | platform::WS_VISIBLE | platform::BS_FLAT;
    constexpr int kGap = 10;
    // In a window 300 pixels wide, area.right is 295 and each button gets (295 - 10) / 2 = 142
    // pixels: the first spans 0 to 142, the second 152 to 294. The outer max keeps the width from
    // going negative in a very narrow window.
    const int buttonWidth = std::max(0, std::min(200, (area.right - kGap) / 2));
    submitButton.DestroyWindow();
    submitButton.Create("Submit Image Files", style, {0, area.bottom - 25, buttonWidth, area.bottom},
                        ControlWindow(), static_cast<int>(kSubmitButtonId));
    addButton.DestroyWindow();
    addButton.Create("Add More Images", style,
                     {buttonWidth + kGap, area.bottom - 25, 2 * buttonWidth + kGap, area.bottom},
                     ControlWindow(), static_cast<int>(kAddButtonId));
    if (skin) {
        for (CColorButton* button : {&submitButton, &addButton}) {
            button->SetStyle("Normal", *skin);
            button->SetFont(skin->GetFont(kSkinFontNormal), true);
        }
    }
    listState = 3;
}

void CDataSelectView::HandleMessage(uint32_t id, int, void*, void*) {
    if (id == kAddButtonId) {
        ReportResult("Refind");
    } else if (id == kSubmitButtonId) {
        if (!AnyTicked()) {
            // An empty selection would start an upload of nothing: the user is asked to tick one.
            platform::MessageBox(ControlWindow(), kNothingTickedText, "No Study Selected",
                                 platform::MB_OK | platform::MB_ICONEXCLAMATION);
            return;
        }
        // The database must be cut down before the report goes out, since the control may act on
        // it, and replace this screen, while it handles the report.
        RemoveUnticked();
        ReportResult("Submit");
    }
}

// The flags are collected from the boxes on each call, so a tick changed since the last press
// counts.
bool CDataSelectView::AnyTicked() {
    studyList.CollectSendFlags();
    return std::find(studyList.sendFlags.begin(), studyList.sendFlags.end(), 1) != studyList.sendFlags.end();
}

// With flags 1, 0, 1 the first and third entries are kept, in their old order. An entry that has
// no flag counts as unticked.
void CDataSelectView::RemoveUnticked() {
    studyList.CollectSendFlags();
    if (!database)
        return;
    std::vector<std::unique_ptr<CUAEntry>> kept;
    for (size_t index = 0; index < database->Entries.size(); ++index) {
        if (index < studyList.sendFlags.size() && studyList.sendFlags[index] == 1)
            kept.push_back(std::move(database->Entries[index]));
    }
    // This destroys the entries that were not moved out, so no pointer to an unticked entry may be
    // used after it.
    database->Entries = std::move(kept);
}

void CDataSelectView::Draw(platform::DeviceContext& dc) {
    platform::RECT client;
    if (!BeginDraw(dc, client))
        return;
    if (listState == 3 && studyList.sendColumn >= 0) {
        platform::RECT line{0, 5, client.right, client.bottom};
        dc.DrawText("- Using the checkbox under 'Send', select the studies you wish to send.", line,
                    platform::DT_LEFT | platform::DT_SINGLELINE | platform::DT_END_ELLIPSIS);
    }
}
