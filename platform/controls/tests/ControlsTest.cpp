#include "platform/controls/CButton.h"
#include "platform/controls/CEdit.h"
#include "platform/controls/CXListCtrl.h"
#include "platform/gdi/RecordingDC.h"
#include "platform/gdi/TextLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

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

// The rectangle of a recorded drawing line ("FillSolidRect (l,t)-(r,b) ..."); false for a line
// without one.
bool LineRect(const std::string& line, RECT& rect) {
    const size_t open = line.find(" (");
    return open != std::string::npos && std::sscanf(line.c_str() + open, " (%d,%d)-(%d,%d)", &rect.left,
                                                    &rect.top, &rect.right, &rect.bottom) == 4;
}

bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// A list of 20 rows ("row 0" ...) with a box each, five whole rows high.
class ScrollingList : public ::testing::Test {
protected:
    void SetUp() override {
        list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SINGLESEL, kRect, parent.hwnd(), 2047,
                    WS_EX_CLIENTEDGE);
        list.InsertColumn(0, "Send", LVCFMT_LEFT, 45);
        list.InsertColumn(1, "Name", LVCFMT_LEFT, 80);
        for (int row = 0; row < 20; ++row) {
            list.InsertItem(row, "");
            list.SetCheckbox(row, 0, 0);
            list.SetItemText(row, 1, "row " + std::to_string(row));
        }
    }
    std::vector<std::string> Painted() {
        RecordingDC dc;
        list.Paint(dc);
        return dc.Lines();
    }
    LRESULT Send(uint32_t message, WPARAM wParam) {
        return SendMessage(list.GetSafeHwnd(), message, wParam, 0);
    }
    int Selected() const { return list.GetNextItem(-1, LVNI_SELECTED); }

    // 2 pixels of frame, the header and five rows and a half.
    static constexpr RECT kRect{10, 10, 160, 10 + 2 + kListHeaderHeight + 5 * kListRowHeight + 9};
    Parent parent;
    CXListCtrl list;
};

TEST_F(ScrollingList, ShowsTheWholeRowsThatFitWithAScrollBarAndDrawsNothingOutside) {
    EXPECT_EQ(list.GetCountPerPage(), 5);
    EXPECT_TRUE(list.HasVerticalScrollBar());
    const std::vector<std::string> lines = Painted();
    for (int row = 0; row < 20; ++row)
        EXPECT_EQ(Has(lines, "'row " + std::to_string(row) + "'"), row < 5) << row;
    for (const std::string& line : lines) {
        RECT rect;
        if (LineRect(line, rect) && line.rfind("SelectFont", 0) != 0) {
            EXPECT_TRUE(Inside(rect, kRect)) << line;
        }
    }
    // The rows are clipped to the inside below the header, left of the bar.
    const RECT body{11, 11 + kListHeaderHeight, 159 - kListScrollBarWidth, kRect.bottom - 1};
    EXPECT_TRUE(Has(lines, "IntersectClipRect " + RectText(body)));
    // The bar: its track, and the thumb at the top, a quarter of the track long (5 of 20 rows).
    const RECT bar{159 - kListScrollBarWidth, 11, 159, kRect.bottom - 1};
    EXPECT_TRUE(Has(lines, "FillSolidRect " + RectText(bar) + " 0x00F0F0F0"))
        << ::testing::PrintToString(lines);
    const int track = bar.Height() - 2 * kListScrollBarWidth;
    const RECT thumb{bar.left + 1, bar.top + kListScrollBarWidth, bar.right - 1,
                     bar.top + kListScrollBarWidth + track / 4};
    EXPECT_TRUE(Has(lines, "FillSolidRect " + RectText(thumb) + " 0x00CDCDCD"));
    const std::vector<std::string> details = list.Describe().details;
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(details[0], "shown: rows 0-4 of 20, scroll bar");

    // At the end the thumb ends at the track's end and the last five rows are shown.
    EXPECT_EQ(list.SetTopIndex(100), 15);
    const std::vector<std::string> end = Painted();
    EXPECT_TRUE(Has(end, "'row 19'"));
    EXPECT_FALSE(Has(end, "'row 14'"));
    const RECT endThumb{thumb.left, bar.bottom - kListScrollBarWidth - track / 4, thumb.right,
                        bar.bottom - kListScrollBarWidth};
    EXPECT_TRUE(Has(end, "FillSolidRect " + RectText(endThumb) + " 0x00CDCDCD"));

    // A list whose rows fit has no bar.
    list.DeleteAllItems();
    list.InsertItem(0, "");
    EXPECT_FALSE(list.HasVerticalScrollBar());
    EXPECT_FALSE(Has(Painted(), "0x00CDCDCD"));
    EXPECT_EQ(list.Describe().details[0], "column 0 'Send' 45");
}

TEST_F(ScrollingList, WheelScrollBarAndKeysMoveIt) {
    // Two notches towards the user: six rows down; a half notch waits for its other half.
    Send(WM_MOUSEWHEEL, static_cast<WPARAM>(static_cast<uint16_t>(-2 * WHEEL_DELTA)) << 16);
    EXPECT_EQ(list.GetTopIndex(), 6);
    Send(WM_MOUSEWHEEL, static_cast<WPARAM>(WHEEL_DELTA / 2) << 16);
    EXPECT_EQ(list.GetTopIndex(), 6);
    Send(WM_MOUSEWHEEL, static_cast<WPARAM>(WHEEL_DELTA / 2) << 16);
    EXPECT_EQ(list.GetTopIndex(), 3);
    EXPECT_TRUE(Has(Painted(), "'row 3'"));
    EXPECT_FALSE(Has(Painted(), "'row 2'"));

    struct Request {
        WPARAM request;
        int top;
    };
    const Request requests[] = {{SB_LINEDOWN, 4},
                                {SB_PAGEDOWN, 9},
                                {SB_LINEUP, 8},
                                {SB_PAGEUP, 3},
                                {SB_BOTTOM, 15},
                                {SB_TOP, 0},
                                {SB_THUMBPOSITION | (12u << 16), 12},
                                {SB_PAGEDOWN, 15}};
    for (const Request& r : requests) {
        Send(WM_VSCROLL, r.request);
        EXPECT_EQ(list.GetTopIndex(), r.top) << r.request;
    }

    // The keys move the selected row and the view follows it.
    list.SetTopIndex(0);
    struct Key {
        uint32_t key;
        int selected;
        int top;
    };
    const Key keys[] = {{VK_DOWN, 0, 0}, // nothing was selected: the top row
                        {VK_DOWN, 1, 0},    {VK_NEXT, 6, 2}, {VK_END, 19, 15}, {VK_UP, 18, 15},
                        {VK_PRIOR, 13, 13}, {VK_HOME, 0, 0}, {VK_UP, 0, 0}};
    for (const Key& k : keys) {
        Send(WM_KEYDOWN, k.key);
        EXPECT_EQ(Selected(), k.selected) << k.key;
        EXPECT_EQ(list.GetTopIndex(), k.top) << k.key;
    }
}

TEST_F(ScrollingList, ARowTickedOrDoubleClickedIsScrolledIntoView) {
    EXPECT_TRUE(list.ClickCheckbox(12, 0));
    EXPECT_EQ(list.GetTopIndex(), 8);
    EXPECT_TRUE(Has(Painted(), "'row 12'"));
    EXPECT_TRUE(list.DoubleClickItem(2));
    EXPECT_EQ(list.GetTopIndex(), 2);
    EXPECT_TRUE(list.EnsureVisible(19));
    EXPECT_EQ(list.GetTopIndex(), 15);
    EXPECT_FALSE(list.EnsureVisible(20));
    // Ticking the header's box leaves the view where it is.
    EXPECT_TRUE(list.ClickHeaderCheckbox(0));
    EXPECT_EQ(list.GetTopIndex(), 15);
}

TEST(Controls, TextsTheirColumnCutEndInAnEllipsisAndTheHeaderBoxIsABox) {
    Parent parent;
    CXListCtrl list;
    list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT, {0, 0, 200, 100}, parent.hwnd(), 207);
    list.InsertColumn(0, "Send?", LVCFMT_LEFT, 70);
    list.InsertColumn(1, "Series Description", LVCFMT_LEFT, 70);
    list.InsertColumn(2, "Images", LVCFMT_LEFT, 200); // past the list's right edge
    list.InsertItem(0, "");
    list.SetCheckbox(0, 0, 1);
    list.SetItemText(0, 1, "Axial");
    list.SetItemText(0, 2, "a count far too long for what is left of the list");
    list.InsertItem(1, "");
    list.SetCheckbox(1, 0, 1);
    list.SetItemText(1, 1, "Coronal reformat of the whole spine");
    RecordingDC dc;
    list.Paint(dc);
    const std::vector<std::string>& lines = dc.Lines();

    // Cut texts end in "…" and stay inside their cells and the list; whole ones stay whole.
    const LOGFONT font = GetStockFont(DEFAULT_GUI_FONT)->GetLogFont();
    int cut = 0;
    for (const std::string& line : lines) {
        if (line.rfind("DrawText ", 0) != 0)
            continue;
        RECT rect;
        ASSERT_TRUE(LineRect(line, rect));
        const std::string text = line.substr(line.find('\'') + 1, line.size() - line.find('\'') - 2);
        EXPECT_LE(RecordingDC::MeasureText(font, text).x, rect.Width()) << line;
        EXPECT_LE(rect.right, 199) << line;
        cut += text.ends_with(kEllipsis);
    }
    EXPECT_EQ(cut, 3) << ::testing::PrintToString(lines); // a heading and two cells
    EXPECT_TRUE(Has(lines, "'Axial'"));
    EXPECT_TRUE(Has(lines, "'Send?'"));
    EXPECT_FALSE(Has(lines, "[x]"));

    // The header's box is drawn as the rows' boxes are: a 13-pixel frame filled when ticked, at
    // the same left edge; its heading follows it.
    EXPECT_TRUE(Has(lines, "Draw3dRect (5,4)-(18,17) 0x00333333 0x00333333"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "FillSolidRect (8,7)-(15,14) 0x00333333"));
    EXPECT_TRUE(Has(lines, "Draw3dRect (5,23)-(18,36) 0x00333333 0x00333333"));
    EXPECT_TRUE(Has(lines, "DrawText (23,1)-(67,21) 0x00000024 'Send?'"));
    EXPECT_TRUE(list.ClickCheckbox(0, 0));
    RecordingDC unticked;
    list.Paint(unticked);
    EXPECT_TRUE(Has(unticked.Lines(), "Draw3dRect (5,4)-(18,17) 0x00333333 0x00333333"));
    EXPECT_FALSE(Has(unticked.Lines(), "FillSolidRect (8,7)-(15,14) 0x00333333"));
}

TEST(Controls, ANeededWidthCanCountTheCellsFirstCharactersOnly) {
    Parent parent;
    CXListCtrl list;
    list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT, {0, 0, 200, 100}, parent.hwnd(), 207);
    list.InsertColumn(0, "Name", LVCFMT_LEFT, 50);
    list.InsertItem(0, std::string(50, 'W'));
    list.InsertItem(1, "M\xC3\xBCller^J\xC3\xBCrgen"); // 13 characters in 15 bytes
    RecordingDC dc;
    const LOGFONT font = GetStockFont(DEFAULT_GUI_FONT)->GetLogFont();
    auto cells = [&font](const std::vector<std::string>& texts) {
        int widest = 0;
        for (const std::string& text : texts)
            widest = std::max(widest, RecordingDC::MeasureText(font, text).x);
        return widest + 8; // a cell's text sits 2 pixels inside, with a gap of 4 after it
    };
    EXPECT_EQ(list.NeededColumnWidth(dc, 0), cells({std::string(50, 'W')}));
    // A cut cell ends in "…", which needs its room beside the characters it shows.
    const std::string cut(kEllipsis);
    EXPECT_EQ(list.NeededColumnWidth(dc, 0, false, 40), cells({std::string(40, 'W') + cut}));
    EXPECT_EQ(list.NeededColumnWidth(dc, 0, false, 50), cells({std::string(50, 'W')}));
    // Characters, not bytes: a character of two bytes is counted once and never split.
    EXPECT_EQ(list.NeededColumnWidth(dc, 0, false, 12),
              cells({std::string(12, 'W') + cut, "M\xC3\xBCller^J\xC3\xBCrge" + cut}));
    EXPECT_EQ(list.NeededColumnWidth(dc, 0, false, 13),
              cells({std::string(13, 'W') + cut, "M\xC3\xBCller^J\xC3\xBCrgen"}));
    const int heading = list.NeededColumnWidth(dc, 0, true);
    EXPECT_EQ(list.NeededColumnWidth(dc, 0, false, 3),
              std::max(heading, cells({"WWW" + cut, "M\xC3\xBCl" + cut})));
    EXPECT_EQ(list.NeededColumnWidth(dc, 0, true, 3), heading);
}

// A recording context that keeps the longest text it was asked to measure.
class MeasureWatchingDC final : public RecordingDC {
public:
    POINT GetTextExtent(const std::string& text) override {
        longest = std::max(longest, text.size());
        return RecordingDC::GetTextExtent(text);
    }
    size_t longest = 0;
};

// A cell of megabytes (a name a file may hold) is measured, for its column's width and as it is
// drawn, only as far as a column could ever show it; its width is that of the longest column.
TEST(Controls, ACellOfMegabytesIsMeasuredOnlyAsFarAsAColumnCouldShow) {
    Parent parent;
    CXListCtrl list;
    list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT, {0, 0, 200, 100}, parent.hwnd(), 208);
    list.InsertColumn(0, "Name", LVCFMT_LEFT, 150);
    list.InsertItem(0, std::string(size_t{8} << 20, 'A'));
    MeasureWatchingDC dc;
    const LOGFONT font = GetStockFont(DEFAULT_GUI_FONT)->GetLogFont();
    EXPECT_EQ(list.NeededColumnWidth(dc, 0),
              RecordingDC::MeasureText(font, std::string(32767, 'A') + kEllipsis).x + 8);
    EXPECT_LE(dc.longest, 32767u + 3u);
    MeasureWatchingDC painted;
    list.Paint(painted);
    EXPECT_LE(painted.longest, 1024u);
}

} // namespace
