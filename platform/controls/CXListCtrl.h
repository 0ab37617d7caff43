// The list kit of the screens: a report-style list child window with columns, rows of cells,
// and per cell a text, an image index, a tooltip and an optional check box. The check boxes of a
// column keep the column's header box in step (ticked when every row's box is ticked).
//
// What a user does: ClickCheckbox toggles a cell's box (or the header's, which sets every row);
// DoubleClickItem selects a row alone and sends WM_LBUTTONDBLCLK to the list's own window, which
// a derived list handles in OnLButtonDblClk.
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
    // the cells are left out.
    int NeededColumnWidth(DeviceContext& dc, int column, bool headingOnly = false) const;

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
};

} // namespace platform
