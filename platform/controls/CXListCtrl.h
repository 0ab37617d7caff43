// The list kit of the screens: a report-style list child window with columns, rows of cells,
// and per cell a text, an image index, a tooltip and an optional check box. The check boxes of a
// column keep the column's header box in step (ticked when every row's box is ticked).
//
// What a user does: ClickCheckbox toggles a cell's box (or the header's, which sets every row);
// DoubleClickItem selects a row alone and sends WM_LBUTTONDBLCLK to the list's own window, which
// a derived list handles in OnLButtonDblClk. A row a user ticks or double-clicks is scrolled into
// view.
//
// The list shows the whole rows that fit below its header, from its top row on. When there are
// more rows, a vertical scroll bar is drawn at its right edge and the rows scroll: by the wheel
// (WM_MOUSEWHEEL, three rows a notch), by the scroll bar's requests (WM_VSCROLL) and by the keys
// (WM_KEYDOWN: the arrows, Page Up and Page Down move the selected row by one row or one page,
// Home and End to the first or last row, and the view follows it). Columns wider together than
// the list get a scroll bar at its bottom and scroll by whole columns (WM_HSCROLL, the left and
// right arrow keys). Everything the list draws stays inside its rectangle; a heading or cell text
// that its column cuts ends in "…".
#pragma once

#include "platform/controls/CImageList.h"
#include "platform/gdi/ChildWindow.h"

#include <functional>
#include <string>
#include <vector>

namespace platform {

// List styles.
inline constexpr uint32_t LVS_REPORT = 0x0001;
inline constexpr uint32_t LVS_SINGLESEL = 0x0004;
inline constexpr uint32_t LVS_SHOWSELALWAYS = 0x0008;
inline constexpr uint32_t LVS_EDITLABELS = 0x0200;
inline constexpr uint32_t LVS_EX_FULLROWSELECT = 0x0020;
inline constexpr int LVCFMT_LEFT = 0;
inline constexpr int LVSIL_SMALL = 1;
inline constexpr uint32_t LVNI_SELECTED = 0x0002;

// Height of the header and of each row.
inline constexpr int kListHeaderHeight = 20;
inline constexpr int kListRowHeight = 18;
// Width of the vertical scroll bar.
inline constexpr int kListScrollBarWidth = 17;
// Rows the wheel scrolls a notch.
inline constexpr int kListWheelRows = 3;

// The arrow keys that scroll the columns (WM_KEYDOWN's wParam; the others are in Window.h).
inline constexpr uint32_t VK_LEFT = 0x25;
inline constexpr uint32_t VK_RIGHT = 0x27;

// Scroll bar requests (the low word of WM_VSCROLL's and WM_HSCROLL's wParam; the high word is the position of
// SB_THUMBPOSITION and SB_THUMBTRACK, a row or a column). Horizontally SB_LINEUP and SB_PAGEUP
// go left, SB_LINEDOWN and SB_PAGEDOWN right, SB_TOP and SB_BOTTOM to the first and last.
inline constexpr uint32_t SB_LINEUP = 0;
inline constexpr uint32_t SB_LINEDOWN = 1;
inline constexpr uint32_t SB_PAGEUP = 2;
inline constexpr uint32_t SB_PAGEDOWN = 3;
inline constexpr uint32_t SB_THUMBPOSITION = 4;
inline constexpr uint32_t SB_THUMBTRACK = 5;
inline constexpr uint32_t SB_TOP = 6;
inline constexpr uint32_t SB_BOTTOM = 7;

class CXListCtrl : public ChildWindow {
public:
    bool Create(uint32_t style, const RECT& rect, HWND parent, int id, uint32_t extendedStyle = 0);

    int InsertColumn(int index, const std::string& heading, int format, int width);
    int GetColumnCount() const;
    std::string GetColumnHeading(int column) const;
    int GetColumnWidth(int column) const;
    bool SetColumnWidth(int column, int width);
    // The width `column` needs to show its heading (with the header box that boxes in its cells
    // give it) and each of its cells whole, measured by `dc` in the list's font. Heading only:
    // the cells' texts are left out (their boxes and images not). A cell's text longer than
    // `cellCharacters` characters as drawn (a character shown as its code counts the code's)
    // counts with its first `cellCharacters` and the "…" that ends it.
    int NeededColumnWidth(DeviceContext& dc, int column, bool headingOnly = false,
                          size_t cellCharacters = std::string::npos) const;

    // Inserts a row whose first cell holds `text`; returns its index.
    int InsertItem(int index, const std::string& text);
    bool DeleteAllItems();
    int GetItemCount() const;
    bool SetItemText(int row, int column, const std::string& text);
    std::string GetItemText(int row, int column) const;
    bool SetItemImage(int row, int column, int image);
    int GetItemImage(int row, int column) const;
    bool SetItemToolTipText(int row, int column, const std::string& text);
    std::string GetItemToolTipText(int row, int column) const;
    // -1 removes the cell's box; 0 and 1 are its states.
    bool SetCheckbox(int row, int column, int state);
    // -1 when the cell has no box.
    int GetCheckbox(int row, int column) const;
    // The header box of a column: -1 none, else 0 or 1.
    int GetHeaderCheckedState(int column) const;
    bool SetItemState(int row, bool selected);
    // The next selected row after `start` (-1: from the first); -1 when none.
    int GetNextItem(int start, uint32_t flags) const;
    void SetExtendedStyle(uint32_t style);
    uint32_t GetExtendedStyle() const;
    void SetImageList(const CImageList* images, int which);
    // Redraws are held back between the two calls.
    void LockWindowUpdate();
    void UnlockWindowUpdate();

    // Scrolling. The first row shown.
    int GetTopIndex() const;
    // The whole rows the list shows at once.
    int GetCountPerPage() const;
    // Makes `row` the top row as far as the rows go (the last page ends with the last row);
    // returns the top row then.
    int SetTopIndex(int row);
    // Scrolls the least that shows `row` whole; false when there is no such row.
    bool EnsureVisible(int row);
    // True when the rows overflow the list (it shows a scroll bar).
    bool HasVerticalScrollBar() const;
    // Horizontal scrolling, by whole columns. The first column shown.
    int GetLeftColumn() const;
    // Makes `column` the first column shown as far as the columns go (the rest from the last
    // one that leaves the list's width filled); returns the first column then.
    int SetLeftColumn(int column);
    // True when the columns are wider than the list (it shows a scroll bar at its bottom).
    bool HasHorizontalScrollBar() const;

    // What a user does.
    bool ClickCheckbox(int row, int column);
    bool ClickHeaderCheckbox(int column);
    bool DoubleClickItem(int row);

    void Paint(DeviceContext& dc) override;
    std::string KindName() const override { return "list"; }

protected:
    // The double click on the list (the row is already selected).
    virtual void OnLButtonDblClk() {}
    LRESULT OnMessage(uint32_t message, WPARAM wParam, LPARAM lParam) override;
    std::vector<std::string> Details() const override;

private:
    struct Cell {
        std::string text;
        int image = -1;
        std::string tooltip;
        int checkbox = -1;
    };
    struct Row {
        std::vector<Cell> cells;
        bool selected = false;
    };
    struct Column {
        std::string heading;
        int width = 0;
        int headerCheckbox = -1;
    };
    // Where the list's parts go now: the rows' room (inside the frame, below the header, beside
    // and above the scroll bars it needs), the whole rows it holds, the columns' width.
    struct Geometry {
        RECT body;
        bool verticalBar = false;
        bool horizontalBar = false;
        int rowsPerPage = 0;
        int columnsWidth = 0;
    };
    // A scroll bar's position, its largest value, a page and the whole, in one unit.
    struct ScrollRange {
        int position;
        int maximum;
        int page;
        int total;
    };
    // Under the lock.
    Geometry Measure() const;
    int RowsPerPage() const;
    int MaxTopRow() const;
    int TopRow() const;
    int MaxLeftColumn() const;
    int LeftColumn() const;
    // The width of the columns before `column`.
    int ColumnsLeftOf(int column) const;
    void OnHorizontalScrollRequest(WPARAM wParam);
    // Scrolls by `rows` (negative: up).
    void ScrollBy(int rows);
    void OnWheel(WPARAM wParam);
    void OnScrollRequest(WPARAM wParam);
    // Moves the selected row as the key does and shows it.
    void OnKey(uint32_t key);
    void PaintHeader(DeviceContext& dc, const RECT& area);
    void PaintRows(DeviceContext& dc, const Geometry& geometry);
    void PaintScrollBar(DeviceContext& dc, const RECT& bar, bool vertical, const ScrollRange& range);
    // Changes one cell under the lock; false when the cell does not exist.
    bool EditCell(int row, int column, const std::function<void(Cell&)>& edit, bool redraw = true);
    Cell* FindCell(int row, int column);
    const Cell* FindCell(int row, int column) const;
    void UpdateHeaderCheckbox(int column);
    void Changed();

    std::vector<Column> m_columns;
    std::vector<Row> m_rows;
    uint32_t m_extendedStyle = 0;
    const CImageList* m_images = nullptr;
    int m_locks = 0;
    int m_topRow = 0;
    int m_leftColumn = 0;
    // The wheel's turn not yet scrolled (less than a notch).
    int m_wheelTurn = 0;
};

} // namespace platform
