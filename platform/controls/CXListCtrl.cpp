#include "platform/controls/CXListCtrl.h"

#include <algorithm>
#include <functional>

namespace platform {

namespace {

constexpr COLORREF kBackground = RGB(255, 255, 255);
constexpr COLORREF kHeaderFace = RGB(240, 240, 240);
constexpr COLORREF kHeaderEdge = RGB(160, 160, 160);
constexpr COLORREF kSelection = RGB(0, 120, 215);
constexpr COLORREF kBoxEdge = RGB(51, 51, 51);

std::string BoxText(int state) {
    return state < 0 ? "" : state ? "[x] " : "[ ] ";
}

} // namespace

bool CXListCtrl::Create(uint32_t style, const RECT& rect, HWND parent, int id, uint32_t extendedStyle) {
    {
        std::lock_guard guard(m_mutex);
        m_columns.clear();
        m_rows.clear();
        m_locks = 0;
    }
    return CreateChildWindow(parent, id, rect, "", style, extendedStyle);
}

int CXListCtrl::InsertColumn(int index, const std::string& heading, int, int width) {
    {
        std::lock_guard guard(m_mutex);
        index = std::clamp(index, 0, static_cast<int>(m_columns.size()));
        m_columns.insert(m_columns.begin() + index, Column{heading, width, -1});
        for (Row& row : m_rows)
            row.cells.insert(row.cells.begin() + std::min(index, static_cast<int>(row.cells.size())), Cell{});
    }
    Changed();
    return index;
}

int CXListCtrl::GetColumnCount() const {
    std::lock_guard guard(m_mutex);
    return static_cast<int>(m_columns.size());
}

std::string CXListCtrl::GetColumnHeading(int column) const {
    std::lock_guard guard(m_mutex);
    return column >= 0 && column < static_cast<int>(m_columns.size()) ? m_columns[column].heading : "";
}

int CXListCtrl::GetColumnWidth(int column) const {
    std::lock_guard guard(m_mutex);
    return column >= 0 && column < static_cast<int>(m_columns.size()) ? m_columns[column].width : 0;
}

bool CXListCtrl::SetColumnWidth(int column, int width) {
    {
        std::lock_guard guard(m_mutex);
        if (column < 0 || column >= static_cast<int>(m_columns.size()) || width < 0)
            return false;
        m_columns[static_cast<size_t>(column)].width = width;
    }
    Changed();
    return true;
}

int CXListCtrl::NeededColumnWidth(DeviceContext& dc, int column, bool headingOnly) const {
    const Font font(GetFontAttributes().value_or(GetStockFont(DEFAULT_GUI_FONT)->GetLogFont()));
    dc.SelectFont(&font);
    std::lock_guard guard(m_mutex);
    if (column < 0 || column >= static_cast<int>(m_columns.size()))
        return 0;
    const size_t at = static_cast<size_t>(column);
    bool boxes = false;
    for (const Row& row : m_rows)
        boxes = boxes || (at < row.cells.size() && row.cells[at].checkbox >= 0);
    // The heading sits 4 pixels inside its edges, a cell 2; a few more keep a glyph off the next
    // column.
    constexpr int kGap = 4;
    int needed = 8 + dc.GetTextExtent((boxes ? BoxText(1) : std::string()) + m_columns[at].heading).x + kGap;
    if (headingOnly)
        return needed;
    for (const Row& row : m_rows) {
        if (at >= row.cells.size())
            continue;
        const Cell& cell = row.cells[at];
        int width = 4 + kGap;
        if (cell.checkbox >= 0)
            width += 18;
        if (cell.image >= 0 && m_images)
            width += m_images->Width() + 2;
        if (!cell.text.empty())
            width += dc.GetTextExtent(cell.text).x;
        needed = std::max(needed, width);
    }
    return needed;
}

int CXListCtrl::InsertItem(int index, const std::string& text) {
    {
        std::lock_guard guard(m_mutex);
        index = std::clamp(index, 0, static_cast<int>(m_rows.size()));
        Row row;
        row.cells.resize(std::max<size_t>(m_columns.size(), 1));
        row.cells[0].text = text;
        m_rows.insert(m_rows.begin() + index, std::move(row));
    }
    Changed();
    return index;
}

bool CXListCtrl::DeleteAllItems() {
    {
        std::lock_guard guard(m_mutex);
        m_rows.clear();
        for (Column& column : m_columns)
            column.headerCheckbox = -1;
    }
    Changed();
    return true;
}

int CXListCtrl::GetItemCount() const {
    std::lock_guard guard(m_mutex);
    return static_cast<int>(m_rows.size());
}

CXListCtrl::Cell* CXListCtrl::FindCell(int row, int column) {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0)
        return nullptr;
    std::vector<Cell>& cells = m_rows[static_cast<size_t>(row)].cells;
    if (column >= static_cast<int>(std::max(cells.size(), m_columns.size())))
        return nullptr;
    if (column >= static_cast<int>(cells.size()))
        cells.resize(static_cast<size_t>(column) + 1);
    return &cells[static_cast<size_t>(column)];
}

const CXListCtrl::Cell* CXListCtrl::FindCell(int row, int column) const {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0)
        return nullptr;
    const std::vector<Cell>& cells = m_rows[static_cast<size_t>(row)].cells;
    return column < static_cast<int>(cells.size()) ? &cells[static_cast<size_t>(column)] : nullptr;
}

bool CXListCtrl::EditCell(int row, int column, const std::function<void(Cell&)>& edit, bool redraw) {
    {
        std::lock_guard guard(m_mutex);
        Cell* cell = FindCell(row, column);
        if (!cell)
            return false;
        edit(*cell);
    }
    if (redraw)
        Changed();
    return true;
}

bool CXListCtrl::SetItemText(int row, int column, const std::string& text) {
    return EditCell(row, column, [&text](Cell& cell) { cell.text = text; });
}

std::string CXListCtrl::GetItemText(int row, int column) const {
    std::lock_guard guard(m_mutex);
    const Cell* cell = FindCell(row, column);
    return cell ? cell->text : "";
}

bool CXListCtrl::SetItemImage(int row, int column, int image) {
    return EditCell(row, column, [image](Cell& cell) { cell.image = image; });
}

int CXListCtrl::GetItemImage(int row, int column) const {
    std::lock_guard guard(m_mutex);
    const Cell* cell = FindCell(row, column);
    return cell ? cell->image : -1;
}

bool CXListCtrl::SetItemToolTipText(int row, int column, const std::string& text) {
    return EditCell(
        row, column, [&text](Cell& cell) { cell.tooltip = text; }, false);
}

std::string CXListCtrl::GetItemToolTipText(int row, int column) const {
    std::lock_guard guard(m_mutex);
    const Cell* cell = FindCell(row, column);
    return cell ? cell->tooltip : "";
}

bool CXListCtrl::SetCheckbox(int row, int column, int state) {
    return EditCell(row, column, [&](Cell& cell) {
        cell.checkbox = state < 0 ? -1 : state ? 1 : 0;
        UpdateHeaderCheckbox(column);
    });
}

int CXListCtrl::GetCheckbox(int row, int column) const {
    std::lock_guard guard(m_mutex);
    const Cell* cell = FindCell(row, column);
    return cell ? cell->checkbox : -1;
}

int CXListCtrl::GetHeaderCheckedState(int column) const {
    std::lock_guard guard(m_mutex);
    return column >= 0 && column < static_cast<int>(m_columns.size()) ? m_columns[column].headerCheckbox : -1;
}

void CXListCtrl::UpdateHeaderCheckbox(int column) {
    if (column < 0 || column >= static_cast<int>(m_columns.size()))
        return;
    bool anyBox = false;
    bool allTicked = true;
    for (size_t row = 0; row < m_rows.size(); ++row) {
        const Cell* cell = FindCell(static_cast<int>(row), column);
        if (!cell || cell->checkbox < 0)
            continue;
        anyBox = true;
        allTicked = allTicked && cell->checkbox == 1;
    }
    m_columns[static_cast<size_t>(column)].headerCheckbox = anyBox ? (allTicked ? 1 : 0) : -1;
}

bool CXListCtrl::SetItemState(int row, bool selected) {
    {
        std::lock_guard guard(m_mutex);
        if (row < 0 || row >= static_cast<int>(m_rows.size()))
            return false;
        m_rows[static_cast<size_t>(row)].selected = selected;
    }
    Changed();
    return true;
}

int CXListCtrl::GetNextItem(int start, uint32_t flags) const {
    std::lock_guard guard(m_mutex);
    for (int row = start + 1; row < static_cast<int>(m_rows.size()); ++row) {
        if (!(flags & LVNI_SELECTED) || m_rows[static_cast<size_t>(row)].selected)
            return row;
    }
    return -1;
}

void CXListCtrl::SetExtendedStyle(uint32_t style) {
    std::lock_guard guard(m_mutex);
    m_extendedStyle = style;
}

uint32_t CXListCtrl::GetExtendedStyle() const {
    std::lock_guard guard(m_mutex);
    return m_extendedStyle;
}

void CXListCtrl::SetImageList(const CImageList* images, int) {
    {
        std::lock_guard guard(m_mutex);
        m_images = images;
    }
    Changed();
}

void CXListCtrl::LockWindowUpdate() {
    std::lock_guard guard(m_mutex);
    ++m_locks;
}

void CXListCtrl::UnlockWindowUpdate() {
    {
        std::lock_guard guard(m_mutex);
        if (m_locks > 0)
            --m_locks;
    }
    Changed();
}

void CXListCtrl::Changed() {
    {
        std::lock_guard guard(m_mutex);
        if (m_locks > 0)
            return;
    }
    RedrawParent();
}

bool CXListCtrl::ClickCheckbox(int row, int column) {
    const int state = GetCheckbox(row, column);
    if (state < 0 || !IsWindowVisible())
        return false;
    return SetCheckbox(row, column, state ? 0 : 1);
}

bool CXListCtrl::ClickHeaderCheckbox(int column) {
    const int state = GetHeaderCheckedState(column);
    if (state < 0 || !IsWindowVisible())
        return false;
    {
        std::lock_guard guard(m_mutex);
        for (size_t row = 0; row < m_rows.size(); ++row) {
            Cell* cell = FindCell(static_cast<int>(row), column);
            if (cell && cell->checkbox >= 0)
                cell->checkbox = state ? 0 : 1;
        }
        UpdateHeaderCheckbox(column);
    }
    Changed();
    return true;
}

bool CXListCtrl::DoubleClickItem(int row) {
    if (!IsWindowVisible())
        return false;
    {
        std::lock_guard guard(m_mutex);
        if (row < -1 || row >= static_cast<int>(m_rows.size()))
            return false;
        for (size_t index = 0; index < m_rows.size(); ++index)
            m_rows[index].selected = static_cast<int>(index) == row;
    }
    Changed();
    SendMessage(GetSafeHwnd(), WM_LBUTTONDBLCLK, 0, 0);
    return true;
}

LRESULT CXListCtrl::OnMessage(uint32_t message, WPARAM, LPARAM) {
    if (message == WM_LBUTTONDBLCLK)
        OnLButtonDblClk();
    return 0;
}

void CXListCtrl::Paint(DeviceContext& dc) {
    const RECT rect = GetWindowRect();
    const Font font(GetFontAttributes().value_or(GetStockFont(DEFAULT_GUI_FONT)->GetLogFont()));
    std::lock_guard guard(m_mutex);
    dc.FillSolidRect(rect, kBackground);
    if (GetExStyle() & WS_EX_CLIENTEDGE)
        dc.Draw3dRect(rect, kHeaderEdge, kHeaderEdge);
    dc.SelectFont(&font);
    dc.SetBkMode(TRANSPARENT);
    int x = rect.left + 1;
    for (const Column& column : m_columns) {
        const RECT header{x, rect.top + 1, x + column.width, rect.top + 1 + kListHeaderHeight};
        dc.FillSolidRect(header, kHeaderFace);
        dc.Draw3dRect(header, kBackground, kHeaderEdge);
        dc.SetTextColor(RGB(0, 0, 0));
        RECT text = header;
        text.DeflateRect(4, 0);
        dc.DrawText(BoxText(column.headerCheckbox) + column.heading, text,
                    DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        x += column.width;
    }
    int y = rect.top + 1 + kListHeaderHeight;
    for (const Row& row : m_rows) {
        const RECT line{rect.left + 1, y, rect.right - 1, y + kListRowHeight};
        if (row.selected)
            dc.FillSolidRect(line, kSelection);
        x = rect.left + 1;
        for (size_t index = 0; index < m_columns.size() && index < row.cells.size(); ++index) {
            const Cell& cell = row.cells[index];
            RECT area{x, y, x + m_columns[index].width, y + kListRowHeight};
            area.DeflateRect(2, 0);
            if (cell.checkbox >= 0) {
                const RECT box{area.left + 2, y + 2, area.left + 15, y + 15};
                dc.FillSolidRect(box, kBackground);
                dc.Draw3dRect(box, kBoxEdge, kBoxEdge);
                if (cell.checkbox)
                    dc.FillSolidRect({box.left + 3, box.top + 3, box.right - 3, box.bottom - 3}, kBoxEdge);
                area.left += 18;
            }
            if (cell.image >= 0 && m_images) {
                m_images->Draw(dc, cell.image, {area.left, y + 1});
                area.left += m_images->Width() + 2;
            }
            dc.SetTextColor(row.selected ? RGB(255, 255, 255) : RGB(0, 0, 0));
            dc.DrawText(cell.text, area, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
            x += m_columns[index].width;
        }
        y += kListRowHeight;
    }
}

std::vector<std::string> CXListCtrl::Details() const {
    std::lock_guard guard(m_mutex);
    std::vector<std::string> lines;
    for (size_t index = 0; index < m_columns.size(); ++index) {
        lines.push_back("column " + std::to_string(index) + " " + BoxText(m_columns[index].headerCheckbox) +
                        "'" + m_columns[index].heading + "' " + std::to_string(m_columns[index].width));
    }
    for (size_t index = 0; index < m_rows.size(); ++index) {
        std::string line = "row " + std::to_string(index) + (m_rows[index].selected ? " selected:" : ":");
        for (const Cell& cell : m_rows[index].cells) {
            line += " | " + BoxText(cell.checkbox);
            if (cell.image >= 0)
                line += "<image " + std::to_string(cell.image) + "> ";
            line += "'" + cell.text + "'";
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace platform
