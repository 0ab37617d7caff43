#include "platform/controls/CButton.h"
#include "platform/controls/CEdit.h"
#include "platform/controls/CXListCtrl.h"
#include "platform/gdi/RecordingDC.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

// A parent window that records the commands its children send.
class Parent {
public:
    Parent() {
        m_window = CreateWindow([this](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message == WM_COMMAND)
                commands.push_back({LOWORD(wParam), HIWORD(wParam), static_cast<HWND>(lParam)});
            return 0;
        });
    }
    ~Parent() { DestroyWindow(m_window); }
    HWND hwnd() const { return m_window; }
    struct Command {
        uint32_t id;
        uint32_t code;
        HWND from;
    };
    std::vector<Command> commands;

private:
    HWND m_window;
};

class OwnerDrawn : public CButton {
public:
    void DrawItem(const DRAWITEMSTRUCT& item) override {
        item.hDC->FillSolidRect(item.rcItem, RGB(70, 70, 70));
        drawnId = item.CtlID;
    }
    uint32_t drawnId = 0;
};

TEST(Controls, ButtonClickSendsItsCommandToTheParentOnlyWhileVisible) {
    Parent parent;
    CButton button;
    ASSERT_TRUE(button.Create("Start", WS_CHILD | WS_VISIBLE, {10, 40, 160, 70}, parent.hwnd(), 1025));
    EXPECT_TRUE(button.Click());
    ASSERT_EQ(parent.commands.size(), 1u);
    EXPECT_EQ(parent.commands[0].id, 1025u);
    EXPECT_EQ(parent.commands[0].code, BN_CLICKED);
    EXPECT_EQ(parent.commands[0].from, button.GetSafeHwnd());

    button.ShowWindow(0);
    EXPECT_FALSE(button.Click());
    EXPECT_EQ(parent.commands.size(), 1u);

    const ChildDescription description = button.Describe();
    EXPECT_EQ(description.kind, "button");
    EXPECT_EQ(description.text, "Start");
    EXPECT_EQ(description.id, 1025);
    EXPECT_FALSE(description.visible);
}

TEST(Controls, OwnerDrawnButtonDrawsThroughDrawItem) {
    Parent parent;
    OwnerDrawn button;
    button.Create("x", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, {0, 0, 20, 10}, parent.hwnd(), 7);
    RecordingDC dc;
    button.Paint(dc);
    EXPECT_EQ(button.drawnId, 7u);
    EXPECT_EQ(dc.Lines(), std::vector<std::string>{"FillSolidRect (0,0)-(20,10) 0x00464646"});
    EXPECT_EQ(button.KindName(), "owner-drawn button");
}

TEST(Controls, EditKeepsTextAndFocus) {
    Parent parent;
    CEdit edit;
    edit.Create(WS_CHILD | WS_VISIBLE | WS_BORDER, {5, 15, 275, 35}, parent.hwnd(), 1);
    edit.SetWindowText("proxy.example:8080");
    EXPECT_FALSE(edit.HasFocus());
    edit.SetFocus();
    EXPECT_TRUE(edit.HasFocus());
    EXPECT_EQ(edit.GetWindowText(), "proxy.example:8080");
}

class DoubleClickList : public CXListCtrl {
public:
    int doubleClicks = 0;
    int selectedAtClick = -2;

protected:
    void OnLButtonDblClk() override {
        ++doubleClicks;
        selectedAtClick = GetNextItem(-1, LVNI_SELECTED);
    }
};

TEST(Controls, ListCheckboxesKeepTheHeaderBoxInStep) {
    Parent parent;
    CXListCtrl list;
    list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT, {7, 7, 369, 163}, parent.hwnd(), 207);
    list.InsertColumn(0, "Send?", LVCFMT_LEFT, 45);
    list.InsertColumn(1, "Series Description", LVCFMT_LEFT, 220);
    for (int row = 0; row < 3; ++row) {
        list.InsertItem(row, "");
        list.SetCheckbox(row, 0, 1);
        list.SetItemText(row, 1, "series " + std::to_string(row));
    }
    EXPECT_EQ(list.GetHeaderCheckedState(0), 1);
    EXPECT_EQ(list.GetHeaderCheckedState(1), -1);

    EXPECT_TRUE(list.ClickCheckbox(1, 0));
    EXPECT_EQ(list.GetCheckbox(1, 0), 0);
    EXPECT_EQ(list.GetHeaderCheckedState(0), 0);
    EXPECT_FALSE(list.ClickCheckbox(1, 1)); // no box in that cell

    EXPECT_TRUE(list.ClickHeaderCheckbox(0));
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(list.GetCheckbox(row, 0), 1);
    EXPECT_TRUE(list.ClickHeaderCheckbox(0));
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(list.GetCheckbox(row, 0), 0);

    const std::vector<std::string> details = list.Describe().details;
    ASSERT_EQ(details.size(), 5u);
    EXPECT_EQ(details[0], "column 0 [ ] 'Send?' 45");
    EXPECT_EQ(details[3], "row 1: | [ ] '' | 'series 1'");
}

TEST(Controls, DoubleClickSelectsTheRowAloneThenTellsTheList) {
    Parent parent;
    DoubleClickList list;
    list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT, {0, 0, 100, 100}, parent.hwnd(), 2047);
    list.InsertColumn(0, "A", LVCFMT_LEFT, 50);
    list.InsertItem(0, "a");
    list.InsertItem(1, "b");
    list.SetItemState(0, true);
    EXPECT_TRUE(list.DoubleClickItem(1));
    EXPECT_EQ(list.doubleClicks, 1);
    EXPECT_EQ(list.selectedAtClick, 1);
    EXPECT_EQ(list.GetNextItem(1, LVNI_SELECTED), -1);
    EXPECT_FALSE(list.DoubleClickItem(5));
    EXPECT_EQ(list.doubleClicks, 1);
}

} // namespace
