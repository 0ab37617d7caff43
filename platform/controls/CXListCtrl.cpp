/*
 * Keeps a table of columns and rows of cells and draws it with a header, tick boxes, images and
 * scroll bars. Methods that change what is shown edit the data under m_mutex, release it, and then
 * call Changed, which asks the parent to redraw unless updates are locked. Helpers such as
 * FindCell, Measure, TopRow and UpdateHeaderCheckbox take no lock and rely on the caller holding
 * it. Page size and bars are measured afresh from the current window, so scroll positions are
 * clamped on reading as well. Wheel, scroll and key messages enter through OnMessage.
 */
#include "platform/controls/CXListCtrl.h"

#include "platform/core/Utf8Text.h"
#include "platform/gdi/TextLayout.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace platform {

namespace {

constexpr COLORREF kBackground = RGB(255, 255, 255);
constexpr COLORREF kHeaderFace = RGB(240, 240, 240);
constexpr COLORREF kHeaderEdge = RGB(160, 160, 160);
constexpr COLORREF kSelection = RGB(0, 120, 215);
constexpr COLORREF kBoxEdge = RGB(51, 51, 51);
constexpr COLORREF kScrollTrack = RGB(240, 240, 240);
constexpr COLORREF kScrollThumb = RGB(205, 205, 205);
constexpr COLORREF kScrollArrow = RGB(96, 96, 96);

// A tick box: its side, and the room it takes before the text that follows it.
constexpr int kBoxSide = 13;
// Leaves 5 pixels between the 13 pixel box and what follows. Measuring and painting both use this
// value, so a measured column still fits once it is drawn.
constexpr int kBoxRoom = 18;
// The shortest thumb of the scroll bar.
constexpr int kShortestThumb = 8;

// The box's state as the host's listing shows it.
std::string BoxText(int state) {
    return state < 0 ? "" : state ? "[x] " : "[ ] ";
}

// A tick box with its top-left corner at `corner`: a frame, filled inside when ticked.
void DrawTickBox(DeviceContext& dc, POINT corner, int state) {
    // The filled middle of a ticked box is inset by 3 pixels, leaving a 7 by 7 square inside the
    // 13 pixel frame.
    const RECT box{corner.x, corner.y, corner.x + kBoxSide, corner.y + kBoxSide};
    dc.FillSolidRect(box, kBackground);
    dc.Draw3dRect(box, kBoxEdge, kBoxEdge);
    if (state == 1)
        dc.FillSolidRect({box.left + 3, box.top + 3, box.right - 3, box.bottom - 3}, kBoxEdge);
}

// A small triangle centred in `button`, pointing up or left (`towardsStart`) or down or right.
void DrawArrow(DeviceContext& dc, const RECT& button, bool vertical, bool towardsStart) {
    const POINT centre = button.CenterPoint();
    constexpr int kRows = 4;
    for (int row = 0; row < kRows; ++row) {
        // A line is 2 * half + 1 pixels wide, so the four lines are 1, 3, 5 and 7 wide when
        // pointing to the start and 7, 5, 3 and 1 when pointing to the end.
        const int half = towardsStart ? row : kRows - 1 - row;
        const int at = (vertical ? centre.y : centre.x) - kRows / 2 + row;
        if (vertical)
            dc.FillSolidRect({centre.x - half, at, centre.x + half + 1, at + 1}, kScrollArrow);
        else
            dc.FillSolidRect({at, centre.y - half, at + 1, centre.y + half + 1}, kScrollArrow);
    }
}

// Signed, because a wheel turn can be negative: 0xFF88 reads as -120. Callers that expect a scroll
// position cast the result back to uint16_t.
int16_t HighWord(WPARAM value) {
    return static_cast<int16_t>((value >> 16) & 0xFFFF);
}

} // namespace

bool CXListCtrl::Create(uint32_t style, const RECT& rect, HWND parent, int id, uint32_t extendedStyle) {
    {
        // The old contents go before the window is made, and leftover update locks with them, so a
        // list created again starts empty and able to redraw.
        std::lock_guard guard(m_mutex);
        m_columns.clear();
        m_rows.clear();
        m_locks = 0;
    }
    return CreateChildWindow(parent, id, rect, "", style, extendedStyle);
}

// An index outside the range is moved to the nearest end, and the index really used is returned.
// The third argument is ignored. Column starts with -1, meaning that its header has no tick box.
int CXListCtrl::InsertColumn(int index, const std::string& heading, int, int width) {
    {
        std::lock_guard guard(m_mutex);
        index = std::clamp(index, 0, static_cast<int>(m_columns.size()));
        m_columns.insert(m_columns.begin() + index, Column{heading, width, -1});
        // Existing rows get an empty cell at the same place, so their texts stay under their own
        // headings. A row with fewer cells than that gets it at its end.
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
        // A width of 0 is accepted; a negative width or an unknown column changes nothing and asks
        // for no redraw.
        if (column < 0 || column >= static_cast<int>(m_columns.size()) || width < 0)
            return false;
        m_columns[static_cast<size_t>(column)].width = width;
    }
    Changed();
    return true;
}

namespace {

// No column is wider than this many pixels, and a character takes at least one: a cell shows no
// more of its text than this many characters.
constexpr size_t kWidestColumnCharacters = 32767;

// The first `characters` characters of UTF-8 `text` (all of it when it has no more).
std::string LeadingCharacters(const std::string& text, size_t characters) {
    // Counts characters but cuts at a byte position. For "añb" and 2 characters, "a" and the first
    // byte of "ñ" raise the count to 2, the second byte of "ñ" is skipped, and "b" finds the limit
    // reached, so the first three bytes, "añ", are returned.
    size_t count = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        // Each character starts with a byte that is no continuation byte (10xxxxxx).
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == characters)
            return text.substr(0, at);
    }
    return text;
}

} // namespace

// Returns the widest need of the heading and the cells, or 0 for an unknown column. With
// headingOnly the cells still count for their tick box and image, but not for their text.
int CXListCtrl::NeededColumnWidth(DeviceContext& dc, int column, bool headingOnly,
                                  size_t cellCharacters) const {
    const Font font(GetFontAttributes().value_or(GetStockFont(DEFAULT_GUI_FONT)->GetLogFont()));
    dc.SelectFont(&font);
    std::lock_guard guard(m_mutex);
    if (column < 0 || column >= static_cast<int>(m_columns.size()))
        return 0;
    const size_t at = static_cast<size_t>(column);
    // One cell with a box is enough to give the heading a box too, so its room is added to the
    // heading's need.
    bool boxes = false;
    for (const Row& row : m_rows)
        boxes = boxes || (at < row.cells.size() && row.cells[at].checkbox >= 0);
    // The heading sits 4 pixels inside its edges, a cell 2; a few more keep a glyph off the next
    // column.
    constexpr int kGap = 4;
    int needed = 8 + (boxes ? kBoxRoom : 0) + dc.GetTextExtent(m_columns[at].heading).x + kGap;
    for (const Row& row : m_rows) {
        if (at >= row.cells.size())
            continue;
        const Cell& cell = row.cells[at];
        int width = 4 + kGap;
        if (cell.checkbox >= 0)
            width += kBoxRoom;
        if (cell.image >= 0 && m_images)
            width += m_images->Width() + 2;
        if (!cell.text.empty() && !headingOnly) {
            // A cell cut after its first characters ends in "…", which needs its own room.
            // Counted as drawn: on one line, a character shown as its code ("<U+200F>") taking the
            // code's room.
            // Measured only as far as a column could ever show: a name of megabytes costs no more.
            const size_t characters = std::min(cellCharacters, kWidestColumnCharacters);
            // One character more than the limit is taken, to tell a text that was cut from one
            // that just fits. With a limit of 3, "abcdef" becomes "abcd" and then "abc", which is
            // shorter, so "abc…" is measured; "abc" stays whole and is measured without the
            // ellipsis. The second cut is needed because VisibleLine may turn one character into
            // several.
            const std::string shown = VisibleLine(LeadingCharacters(cell.text, characters + 1));
            const std::string leading = LeadingCharacters(shown, characters);
            width += dc.GetTextExtent(leading.size() < shown.size() ? leading + kEllipsis : leading).x;
        }
        needed = std::max(needed, width);
    }
    return needed;
}

int CXListCtrl::InsertItem(int index, const std::string& text) {
    {
        std::lock_guard guard(m_mutex);
        index = std::clamp(index, 0, static_cast<int>(m_rows.size()));
        Row row;
        // At least one cell is made even when there are no columns yet, so that the text has a
        // place to go.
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
        m_topRow = 0;
        // With no cells left there are no boxes to sum up, so the header boxes go too, just as
        // UpdateHeaderCheckbox would decide. The columns themselves stay.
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

// Finds a cell for writing. A row may hold fewer cells than there are columns; it is then grown up
// to the wanted one: with 4 columns and 1 cell, asking for column 2 resizes the row to 3 cells.
// The pointer holds only until the row or the list of rows changes, so use it under the lock.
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

// The reading version never grows a row. A cell not yet made gives null, which the getters turn
// into an empty text or -1.
const CXListCtrl::Cell* CXListCtrl::FindCell(int row, int column) const {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0)
        return nullptr;
    const std::vector<Cell>& cells = m_rows[static_cast<size_t>(row)].cells;
    return column < static_cast<int>(cells.size()) ? &cells[static_cast<size_t>(column)] : nullptr;
}

// The common path of the cell setters. `edit` runs with the lock held and should touch only the
// cell and helpers that take no lock. The redraw follows after the lock is released; for an
// unknown cell nothing is changed and false is returned.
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
    // The tooltip is not part of what Paint draws, so no redraw is asked for.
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
        // Reduces the state to -1 (no box), 0 or 1, so 5 is stored as 1. The drawing and the
        // header's sum compare with exactly 1 and depend on this.
        cell.checkbox = state < 0 ? -1 : state ? 1 : 0;
        // The header must follow within the same lock. This call can grow other rows, but the row
        // of `cell` already reaches this column, so the reference stays valid.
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

// Derives the header's box from the cells: -1 when no cell has a box, 1 when the boxes are all
// ticked, otherwise 0. Cells without a box do not count, so 1, -1, 1 gives 1, while 1, 0 gives 0.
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

// The search begins after `start`, so pass -1 to begin at row 0 and the last result to go on.
// Without LVNI_SELECTED it simply gives the next row; -1 means there are no more.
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
        // Only the pointer is kept, so the image list has to outlive its use here or be replaced
        // first. With null, cells keep their image numbers but no image is drawn or measured.
        m_images = images;
    }
    Changed();
}

// Locks are counted, so they nest. After two locks the first unlock still draws nothing and the
// second brings one redraw for the changes made in between.
void CXListCtrl::LockWindowUpdate() {
    std::lock_guard guard(m_mutex);
    ++m_locks;
}

void CXListCtrl::UnlockWindowUpdate() {
    {
        std::lock_guard guard(m_mutex);
        // An unlock without a lock leaves the count at 0 instead of going below it, which would
        // upset later pairs.
        if (m_locks > 0)
            --m_locks;
    }
    Changed();
}

// Call this after the data change, outside the block that holds the lock. The lock is taken here
// only to read the count and is released before RedrawParent, so the redraw does not run under a
// lock that Paint also takes.
void CXListCtrl::Changed() {
    {
        std::lock_guard guard(m_mutex);
        if (m_locks > 0)
            return;
    }
    RedrawParent();
}

// Acts as a user's click would: it fails for a hidden list or a cell without a box, scrolls the
// row into view first and then flips the box through SetCheckbox, which also updates the header.
bool CXListCtrl::ClickCheckbox(int row, int column) {
    const int state = GetCheckbox(row, column);
    if (state < 0 || !IsWindowVisible())
        return false;
    EnsureVisible(row);
    return SetCheckbox(row, column, state ? 0 : 1);
}

bool CXListCtrl::ClickHeaderCheckbox(int column) {
    const int state = GetHeaderCheckedState(column);
    if (state < 0 || !IsWindowVisible())
        return false;
    {
        std::lock_guard guard(m_mutex);
        // The new state comes from the header, not from the single boxes: 1, 0, 1 has header 0, so
        // a click ticks them all, and the next click clears them all. Rows without a box in this
        // column stay without one.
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
        // Row -1 is allowed and stands for a double click that hits no row: it matches no index
        // below, so the selection is cleared.
        if (row < -1 || row >= static_cast<int>(m_rows.size()))
            return false;
        for (size_t index = 0; index < m_rows.size(); ++index)
            m_rows[index].selected = static_cast<int>(index) == row;
    }
    if (row >= 0)
        EnsureVisible(row);
    Changed();
    // Sent last and without the lock, so that OnLButtonDblClk already finds the new selection and
    // can call the list's methods.
    SendMessage(GetSafeHwnd(), WM_LBUTTONDBLCLK, 0, 0);
    return true;
}

LRESULT CXListCtrl::OnMessage(uint32_t message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_LBUTTONDBLCLK:
        OnLButtonDblClk();
        break;
    case WM_MOUSEWHEEL:
        OnWheel(wParam);
        break;
    case WM_VSCROLL:
        OnScrollRequest(wParam);
        break;
    case WM_HSCROLL:
        OnHorizontalScrollRequest(wParam);
        break;
    case WM_KEYDOWN:
        OnKey(static_cast<uint32_t>(wParam));
        break;
    default:
        break;
    }
    return 0;
}

// --- Scrolling ------------------------------------------------------------------------------------

CXListCtrl::Geometry CXListCtrl::Measure() const {
    // Works out the room for rows and columns from the current window, leaving 1 pixel on each
    // side for the frame. Nothing is stored, so a resized window or a changed column counts from
    // the next call on. The caller holds the lock.
    const RECT rect = GetWindowRect();
    const RECT inside{rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1};
    Geometry geometry;
    for (const Column& column : m_columns)
        geometry.columnsWidth += column.width;
    auto place = [&] {
        geometry.body = {inside.left, inside.top + kListHeaderHeight,
                         inside.right - (geometry.verticalBar ? kListScrollBarWidth : 0),
                         inside.bottom - (geometry.horizontalBar ? kListScrollBarWidth : 0)};
        // Only whole rows count, and a window lower than its header gives 0 instead of a negative
        // number.
        geometry.rowsPerPage = std::max(0, geometry.body.Height() / kListRowHeight);
    };
    // A bar takes room from the other direction, which may then need its own bar too.
    for (int pass = 0; pass < 3; ++pass) {
        // Say ten rows just fit, but the columns are too wide. The first pass finds only the
        // horizontal bar; the second has less height, so a row no longer fits and the vertical bar
        // comes too; the third measures with both. A bar only shrinks the body, so one that was
        // needed stays needed.
        place();
        geometry.verticalBar = static_cast<int>(m_rows.size()) > geometry.rowsPerPage;
        geometry.horizontalBar = geometry.columnsWidth > std::max(0, geometry.body.Width());
    }
    // Brings the body and page size in line with the bars chosen in the last pass.
    place();
    return geometry;
}

int CXListCtrl::RowsPerPage() const {
    return Measure().rowsPerPage;
}

int CXListCtrl::MaxLeftColumn() const {
    // The first column from which the rest fits; the last column when none does.
    const int width = Measure().body.Width();
    int rest = 0;
    for (int column = static_cast<int>(m_columns.size()) - 1; column >= 0; --column) {
        rest += m_columns[static_cast<size_t>(column)].width;
        // With widths 100, 80, 60 and a body of 150, the sum from the right is 60, 140, then 240
        // at column 0, so the answer is column 1. If the last column alone is too wide, the min
        // keeps the answer at that column rather than one past it.
        if (rest > width)
            return std::min(column + 1, static_cast<int>(m_columns.size()) - 1);
    }
    return 0;
}

// The stored column may be too far right after the window grew or a column became narrower, so it
// is limited at each reading and the stored value is left alone.
int CXListCtrl::LeftColumn() const {
    return std::clamp(m_leftColumn, 0, std::max(0, MaxLeftColumn()));
}

// Turns a column index into pixels for the horizontal scroll bar: with widths 100, 80, 60, column
// 2 has 180 pixels to its left.
int CXListCtrl::ColumnsLeftOf(int column) const {
    int width = 0;
    for (int index = 0; index < column && index < static_cast<int>(m_columns.size()); ++index)
        width += m_columns[static_cast<size_t>(index)].width;
    return width;
}

int CXListCtrl::GetLeftColumn() const {
    std::lock_guard guard(m_mutex);
    return LeftColumn();
}

// Returns the column actually reached, which is nearer than the one asked for when the rest of the
// columns already fits.
int CXListCtrl::SetLeftColumn(int column) {
    int left;
    {
        std::lock_guard guard(m_mutex);
        m_leftColumn = std::clamp(column, 0, std::max(0, MaxLeftColumn()));
        left = m_leftColumn;
    }
    Changed();
    return left;
}

bool CXListCtrl::HasHorizontalScrollBar() const {
    std::lock_guard guard(m_mutex);
    return Measure().horizontalBar;
}

int CXListCtrl::MaxTopRow() const {
    // The last page stays full: 25 rows with 10 to a page can scroll to row 15. When no whole row
    // fits, the page counts as 1, so scrolling can still reach row 24.
    return std::max(0, static_cast<int>(m_rows.size()) - std::max(1, RowsPerPage()));
}

int CXListCtrl::TopRow() const {
    // Clamped on reading without writing back, so a list that grew taller shows a full last page
    // and returns to its former position if it shrinks again.
    return std::clamp(m_topRow, 0, MaxTopRow());
}

int CXListCtrl::GetTopIndex() const {
    std::lock_guard guard(m_mutex);
    return TopRow();
}

int CXListCtrl::GetCountPerPage() const {
    std::lock_guard guard(m_mutex);
    return RowsPerPage();
}

bool CXListCtrl::HasVerticalScrollBar() const {
    std::lock_guard guard(m_mutex);
    return Measure().verticalBar;
}

int CXListCtrl::SetTopIndex(int row) {
    int top;
    {
        std::lock_guard guard(m_mutex);
        m_topRow = std::clamp(row, 0, MaxTopRow());
        top = m_topRow;
    }
    Changed();
    return top;
}

// Scrolls no further than needed. With 10 rows to a page and top row 0, row 14 gives 14 - 10 + 1 =
// 5, so rows 5 to 14 show; a row above the top becomes the top row.
bool CXListCtrl::EnsureVisible(int row) {
    int top;
    {
        std::lock_guard guard(m_mutex);
        if (row < 0 || row >= static_cast<int>(m_rows.size()))
            return false;
        top = TopRow();
        const int page = std::max(1, RowsPerPage());
        if (row < top)
            top = row;
        else if (row >= top + page)
            top = row - page + 1;
    }
    // Called even when the row is already in view, because SetTopIndex also brings the redraw that
    // OnKey needs after changing the selection.
    SetTopIndex(top);
    return true;
}

void CXListCtrl::ScrollBy(int rows) {
    // May ask for a row before the first or past the last page; SetTopIndex stops at either end.
    SetTopIndex(GetTopIndex() + rows);
}

void CXListCtrl::OnWheel(WPARAM wParam) {
    int notches;
    {
        std::lock_guard guard(m_mutex);
        // Fine wheels send parts of a notch, which are added up until a whole one is reached. With
        // a notch of 120, three turns of 50 make 150: one notch is used and 30 is kept. Division
        // and remainder both round towards zero, so -150 likewise gives -1 and keeps -30.
        m_wheelTurn += HighWord(wParam);
        notches = m_wheelTurn / WHEEL_DELTA;
        m_wheelTurn %= WHEEL_DELTA;
    }
    // A positive turn moves towards the first row, hence the minus sign.
    if (notches != 0)
        ScrollBy(-notches * kListWheelRows);
}

void CXListCtrl::OnScrollRequest(WPARAM wParam) {
    // At least 1, so that the page requests still move a list too low to show a whole row.
    const int page = std::max(1, GetCountPerPage());
    switch (static_cast<uint32_t>(wParam & 0xFFFF)) {
    case SB_LINEUP:
        ScrollBy(-1);
        break;
    case SB_LINEDOWN:
        ScrollBy(1);
        break;
    case SB_PAGEUP:
        ScrollBy(-page);
        break;
    case SB_PAGEDOWN:
        ScrollBy(page);
        break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK:
        // HighWord is signed, so a position of 40000 arrives as -25536. The cast restores it;
        // without it the list would jump to the top.
        SetTopIndex(static_cast<uint16_t>(HighWord(wParam)));
        break;
    case SB_TOP:
        SetTopIndex(0);
        break;
    case SB_BOTTOM:
        // The item count lies past the last possible top row; SetTopIndex brings it back to that
        // row.
        SetTopIndex(GetItemCount());
        break;
    default:
        break;
    }
}

// Scrolls by whole columns, so a line and a page request both move by one. A thumb position in the
// high word is taken as a column index, although the bar is painted in pixels.
void CXListCtrl::OnHorizontalScrollRequest(WPARAM wParam) {
    const int left = GetLeftColumn();
    switch (static_cast<uint32_t>(wParam & 0xFFFF)) {
    case SB_LINEUP: // left
    case SB_PAGEUP:
        SetLeftColumn(left - 1);
        break;
    case SB_LINEDOWN: // right
    case SB_PAGEDOWN:
        SetLeftColumn(left + 1);
        break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK:
        SetLeftColumn(static_cast<uint16_t>(HighWord(wParam)));
        break;
    case SB_TOP:
        SetLeftColumn(0);
        break;
    case SB_BOTTOM:
        SetLeftColumn(GetColumnCount());
        break;
    default:
        break;
    }
}

void CXListCtrl::OnKey(uint32_t key) {
    // Left and right scroll the columns and leave the selection as it is.
    if (key == VK_LEFT || key == VK_RIGHT) {
        SetLeftColumn(GetLeftColumn() + (key == VK_LEFT ? -1 : 1));
        return;
    }
    int target;
    {
        std::lock_guard guard(m_mutex);
        const int rows = static_cast<int>(m_rows.size());
        if (rows == 0)
            return;
        int current = -1;
        // With several rows selected, the first one is where the key starts from.
        for (int row = 0; row < rows && current < 0; ++row)
            current = m_rows[static_cast<size_t>(row)].selected ? row : -1;
        const int page = std::max(1, RowsPerPage());
        // Without a selected row the first key selects the top row shown.
        const int from = current < 0 ? TopRow() : current;
        // A step of 0 makes up, down and the page keys all land on the top row when nothing is
        // selected. Home and End do not use it.
        const int step = current < 0 ? 0 : 1;
        switch (key) {
        case VK_UP:
            target = from - step;
            break;
        case VK_DOWN:
            target = from + step;
            break;
        case VK_PRIOR:
            target = from - step * page;
            break;
        case VK_NEXT:
            target = from + step * page;
            break;
        case VK_HOME:
            target = 0;
            break;
        case VK_END:
            target = rows - 1;
            break;
        default:
            // Other keys leave before the selection is touched, so `target` has a value whenever
            // the code below is reached.
            return;
        }
        // With 20 rows, 10 to a page and row 12 selected, page down aims at row 22 and ends at row
        // 19.
        target = std::clamp(target, 0, rows - 1);
        for (int row = 0; row < rows; ++row)
            m_rows[static_cast<size_t>(row)].selected = row == target;
    }
    // Runs after the lock is released and brings the redraw for the new selection, so no call to
    // Changed is needed here.
    EnsureVisible(target);
}

// --- Drawing --------------------------------------------------------------------------------------

void CXListCtrl::Paint(DeviceContext& dc) {
    const RECT rect = GetWindowRect();
    const Font font(GetFontAttributes().value_or(GetStockFont(DEFAULT_GUI_FONT)->GetLogFont()));
    // Held to the end, so the header, rows and bars are drawn from one state. The painting helpers
    // below take no lock themselves.
    std::lock_guard guard(m_mutex);
    dc.FillSolidRect(rect, kBackground);
    if (GetExStyle() & WS_EX_CLIENTEDGE)
        dc.Draw3dRect(rect, kHeaderEdge, kHeaderEdge);
    dc.SelectFont(&font);
    dc.SetBkMode(TRANSPARENT);
    const Geometry geometry = Measure();
    const RECT& body = geometry.body;
    // The header ends at the body's right edge because the vertical bar, when there is one, starts
    // at the top beside it.
    PaintHeader(dc, {body.left, rect.top + 1, body.right, body.top});
    PaintRows(dc, geometry);
    const int rows = static_cast<int>(m_rows.size());
    if (geometry.verticalBar)
        PaintScrollBar(dc, {body.right, rect.top + 1, rect.right - 1, body.bottom}, true,
                       {TopRow(), MaxTopRow(), geometry.rowsPerPage, rows});
    // The range is in pixels here, while the vertical bar's is in rows. The position is the width
    // hidden to the left, and the maximum is the width hidden when scrolled fully right.
    if (geometry.horizontalBar)
        PaintScrollBar(dc, {body.left, body.bottom, body.right, rect.bottom - 1}, false,
                       {ColumnsLeftOf(LeftColumn()), ColumnsLeftOf(MaxLeftColumn()), body.Width(),
                        geometry.columnsWidth});
    // Neither bar covers the square where they would meet, so it is filled separately.
    if (geometry.verticalBar && geometry.horizontalBar)
        dc.FillSolidRect({body.right, body.bottom, rect.right - 1, rect.bottom - 1}, kHeaderFace);
}

void CXListCtrl::PaintHeader(DeviceContext& dc, const RECT& area) {
    // Paired with RestoreDC at the end, so that the clip set here does not cut off the rows and
    // bars drawn later.
    dc.SaveDC();
    dc.IntersectClipRect(area);
    dc.SetTextColor(RGB(0, 0, 0));
    int x = area.left;
    for (size_t index = static_cast<size_t>(LeftColumn()); index < m_columns.size(); ++index) {
        const Column& column = m_columns[index];
        if (x >= area.right)
            break;
        const RECT header{x, area.top, std::min(x + column.width, area.right), area.bottom};
        x += column.width;
        // A column of width 0 is passed over, but its index still counts.
        if (header.IsRectEmpty())
            continue;
        dc.FillSolidRect(header, kHeaderFace);
        dc.Draw3dRect(header, kBackground, kHeaderEdge);
        RECT text = header;
        text.DeflateRect(4, 0);
        // The box is left out when it would stick out of a narrow header, and the heading then
        // keeps that room.
        if (column.headerCheckbox >= 0 && text.left + kBoxSide <= header.right) {
            DrawTickBox(dc, {text.left, header.top + (header.Height() - kBoxSide) / 2},
                        column.headerCheckbox);
            text.left += kBoxRoom;
        }
        if (text.right > text.left)
            dc.DrawText(column.heading, text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    }
    dc.RestoreDC();
}

void CXListCtrl::PaintRows(DeviceContext& dc, const Geometry& geometry) {
    const RECT& body = geometry.body;
    dc.SaveDC();
    dc.IntersectClipRect(body);
    const int top = TopRow();
    const size_t left = static_cast<size_t>(LeftColumn());
    // Stops at the last whole row; a strip lower than one row at the bottom keeps the background.
    const int last = std::min(static_cast<int>(m_rows.size()), top + geometry.rowsPerPage);
    for (int index = top; index < last; ++index) {
        const Row& row = m_rows[static_cast<size_t>(index)];
        const int y = body.top + (index - top) * kListRowHeight;
        if (row.selected)
            dc.FillSolidRect({body.left, y, body.right, y + kListRowHeight}, kSelection);
        dc.SetTextColor(row.selected ? RGB(255, 255, 255) : RGB(0, 0, 0));
        int x = body.left;
        // A row may have fewer cells than there are columns, so the loop ends at whichever runs
        // out first.
        for (size_t column = left; column < m_columns.size() && column < row.cells.size(); ++column) {
            const Cell& cell = row.cells[column];
            // The cell's content stays 2 pixels inside its column. A column cut off by the body's
            // edge gets a narrower area, so its ellipsis stays in view.
            RECT area{x + 2, y, std::min(x + m_columns[column].width, body.right) - 2, y + kListRowHeight};
            x += m_columns[column].width;
            if (area.left >= body.right)
                break;
            // A box or an image is drawn only if it fits before the body's right edge, and what
            // follows moves right only when it was drawn.
            if (cell.checkbox >= 0 && area.left + 2 + kBoxSide <= body.right) {
                DrawTickBox(dc, {area.left + 2, y + 2}, cell.checkbox);
                area.left += kBoxRoom;
            }
            if (cell.image >= 0 && m_images && area.left + m_images->Width() <= body.right) {
                m_images->Draw(dc, cell.image, {area.left, y + 1});
                area.left += m_images->Width() + 2;
            }
            if (area.right > area.left)
                dc.DrawText(VisibleLine(cell.text), area,
                            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
        }
    }
    dc.RestoreDC();
}

void CXListCtrl::PaintScrollBar(DeviceContext& dc, const RECT& bar, bool vertical, const ScrollRange& range) {
    dc.FillSolidRect(bar, kScrollTrack);
    const int length = vertical ? bar.Height() : bar.Width();
    // On a bar shorter than two full buttons, each button takes half of it, so they never overlap.
    const int button = std::min(kListScrollBarWidth, length / 2);
    const RECT before = vertical ? RECT{bar.left, bar.top, bar.right, bar.top + button}
                                 : RECT{bar.left, bar.top, bar.left + button, bar.bottom};
    const RECT after = vertical ? RECT{bar.left, bar.bottom - button, bar.right, bar.bottom}
                                : RECT{bar.right - button, bar.top, bar.right, bar.bottom};
    for (const auto& [rect, towardsStart] : {std::pair{before, true}, std::pair{after, false}}) {
        dc.FillSolidRect(rect, kHeaderFace);
        dc.Draw3dRect(rect, kBackground, kHeaderEdge);
        DrawArrow(dc, rect, vertical, towardsStart);
    }
    // The thumb: as long against the track as the page against the whole, as far along as the
    // position.
    const int track = length - 2 * button;
    // Also guards the clamp below, which needs a track at least as long as the shortest thumb, and
    // the division by the total.
    if (track < kShortestThumb || range.total <= 0)
        return;
    // With a track of 100, a page of 10 and a total of 40, the thumb is 25 long. At position 15 of
    // at most 30 it starts at 75 * 15 / 30 = 37; at position 30 it starts at 75 and ends exactly
    // with the track.
    const int thumbLength = std::clamp(track * range.page / range.total, kShortestThumb, track);
    const int offset = range.maximum > 0 ? (track - thumbLength) * range.position / range.maximum : 0;
    const RECT thumb =
        vertical
            ? RECT{bar.left + 1, before.bottom + offset, bar.right - 1, before.bottom + offset + thumbLength}
            : RECT{before.right + offset, bar.top + 1, before.right + offset + thumbLength, bar.bottom - 1};
    dc.FillSolidRect(thumb, kScrollThumb);
    dc.Draw3dRect(thumb, kBackground, kHeaderEdge);
}

// Describes the list as text: first the parts in view, if there are scroll bars, then the columns
// and rows, including those scrolled out of view. One lock covers it all, so the lines agree with
// each other.
std::vector<std::string> CXListCtrl::Details() const {
    std::lock_guard guard(m_mutex);
    std::vector<std::string> lines;
    const Geometry geometry = Measure();
    const int rows = static_cast<int>(m_rows.size());
    if (geometry.verticalBar) {
        const int top = TopRow();
        // With top row 5, 10 rows to a page and 25 in total, this reads "shown: rows 5-14 of 25,
        // scroll bar". A page of 0 has its own wording, as the range would otherwise end before it
        // starts.
        lines.push_back((geometry.rowsPerPage == 0
                             ? std::string("shown: no rows")
                             : "shown: rows " + std::to_string(top) + "-" +
                                   std::to_string(std::min(rows, top + geometry.rowsPerPage) - 1)) +
                        " of " + std::to_string(rows) + ", scroll bar");
    }
    if (geometry.horizontalBar) {
        // The columns at least partly shown.
        const int left = LeftColumn();
        int last = left;
        // With widths 100, 80, 60 and a body of 150, columns 0 and 1 start at 0 and 100 and count
        // as shown; column 2 would start at 180, so `last` stays 1.
        for (int column = left, x = 0;
             column < static_cast<int>(m_columns.size()) && x < geometry.body.Width();
             x += m_columns[static_cast<size_t>(column)].width, ++column)
            last = column;
        lines.push_back("shown: columns " + std::to_string(left) + "-" + std::to_string(last) + " of " +
                        std::to_string(m_columns.size()) + ", scroll bar");
    }
    for (size_t index = 0; index < m_columns.size(); ++index) {
        lines.push_back("column " + std::to_string(index) + " " + BoxText(m_columns[index].headerCheckbox) +
                        "'" + m_columns[index].heading + "' " + std::to_string(m_columns[index].width));
    }
    for (size_t index = 0; index < m_rows.size(); ++index) {
        // A selected row with a ticked box and image 2 reads "row 0 selected: | [x] <image 2>
        // 'abc'".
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
