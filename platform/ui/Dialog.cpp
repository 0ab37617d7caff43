/*
 * Keeps a dialog's window and controls as plain data and drives them with window messages. Create
 * makes the window and runs OnInitDialog, DoModal adds the modal loop, and EndDialog stores a
 * result and stops that loop. User actions such as ClickButton are sent as messages, which
 * WindowProc passes to DefWindowProc and so to the virtual handlers. m_mutex guards the state, and
 * Changed() tells the front-end after a setter has released it. A global registry lists the
 * existing dialogs.
 */
#include "platform/ui/Dialog.h"

#include "platform/ui/DialogFrontEnd.h"

#include <algorithm>
#include <set>

namespace platform {

namespace {

// These are compared after the low four bits are masked off, so those bits must be zero here.
constexpr uint32_t kSysCommandClose = 0xF060;
constexpr uint32_t kSysCommandMinimize = 0xF020;
constexpr uint32_t kSysCommandRestore = 0xF120;

struct DialogRegistry {
    std::mutex mutex;
    std::vector<Dialog*> dialogs;
};

DialogRegistry& Registry() {
    // Never deleted, so a dialog destroyed during static destruction can still unregister.
    static DialogRegistry* registry = new DialogRegistry;
    return *registry;
}

} // namespace

// Returns a snapshot. The pointers own nothing and are good only as long as their dialogs live.
std::vector<Dialog*> LiveDialogs() {
    std::lock_guard guard(Registry().mutex);
    return Registry().dialogs;
}

Dialog::Dialog(int templateId, std::string title, int width, int height) : m_templateId(templateId) {
    m_state.title = std::move(title);
    m_state.rect = {0, 0, width, height};
    std::lock_guard guard(Registry().mutex);
    Registry().dialogs.push_back(this);
}

// Destroys a window that is still there, reports the closing and unregisters last. After an
// earlier DestroyWindow the front-end gets DialogClosed a second time, so it must accept repeats.
Dialog::~Dialog() {
    if (m_hwnd && IsWindowOfCurrentThread(m_hwnd))
        platform::DestroyWindow(m_hwnd);
    m_hwnd = 0;
    if (auto frontEnd = GetDialogFrontEnd())
        frontEnd->DialogClosed(*this);
    std::lock_guard guard(Registry().mutex);
    auto& dialogs = Registry().dialogs;
    dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), this), dialogs.end());
}

bool Dialog::Create() {
    // A second call succeeds without sending WM_INITDIALOG again.
    if (m_hwnd)
        return true;
    m_hwnd = CreateWindow(
        [this](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            // WM_DESTROY stops here, so a WindowProc override does not see it.
            if (message == WM_DESTROY)
                return 0;
            return WindowProc(message, wParam, lParam);
        },
        m_state.title);
    if (!m_hwnd)
        return false;
    {
        std::lock_guard guard(m_mutex);
        m_state.created = true;
        // Both are reset before WM_INITDIALOG, because OnInitDialog may call EndDialog or
        // ShowWindow and those calls must count. A result stored before Create is lost here.
        m_endResult.reset();
        m_showCalled = false;
    }
    SendMessage(m_hwnd, WM_INITDIALOG, 0, 0);
    // Any ShowWindow call in OnInitDialog, even SW_HIDE, replaces this default.
    if (!m_showCalled)
        ShowWindow(SW_SHOWNORMAL);
    Changed();
    return true;
}

// Returns -1 when there is no window. A result stored by EndDialog takes precedence over the one
// from the loop.
int Dialog::DoModal() {
    if (!Create())
        return -1;
    {
        std::lock_guard guard(m_mutex);
        // OnInitDialog has already ended the dialog, so the loop is skipped. DestroyWindow locks
        // m_mutex again, which works because the mutex is recursive.
        if (m_endResult) {
            const int result = *m_endResult;
            m_state.visible = false;
            DestroyWindow();
            return result;
        }
    }
    const int result = RunModalLoop(m_hwnd);
    {
        std::lock_guard guard(m_mutex);
        m_state.visible = false;
    }
    DestroyWindow();
    return m_endResult.value_or(result);
}

void Dialog::EndDialog(int result) {
    HWND window = 0;
    {
        std::lock_guard guard(m_mutex);
        // The result is stored before the loop is told to stop, so DoModal finds it whether the
        // loop has started or not.
        m_endResult = result;
        window = m_hwnd;
    }
    if (window)
        platform::EndDialog(window, result);
}

std::optional<int> Dialog::GetEndResult() const {
    std::lock_guard guard(m_mutex);
    return m_endResult;
}

// Resets only the window's part of the state: title and controls stay readable, and Create can
// make a new window later. Without a window it returns false and reports nothing.
bool Dialog::DestroyWindow() {
    HWND window = m_hwnd;
    if (!window)
        return false;
    const bool destroyed = platform::DestroyWindow(window);
    {
        std::lock_guard guard(m_mutex);
        m_hwnd = 0;
        m_state.created = false;
        m_state.visible = false;
    }
    if (auto frontEnd = GetDialogFrontEnd())
        frontEnd->DialogClosed(*this);
    return destroyed;
}

LRESULT Dialog::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(message, wParam, lParam);
}

// Splits each message into its parts and calls the matching handler. An override of WindowProc
// must pass on what it does not handle itself, or OnInitDialog, OnOK and the others are not
// called.
LRESULT Dialog::DefWindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const bool result = OnInitDialog();
        // Create ignores this value, so returning false from OnInitDialog does not stop the
        // dialog.
        return result ? 1 : 0;
    }
    case WM_COMMAND: {
        // The low word is the control id and the high word the code: wParam 0x00000002 is id 2
        // with code 0, a click on Cancel.
        const int id = static_cast<int>(wParam & 0xFFFF);
        const int code = static_cast<int>((wParam >> 16) & 0xFFFF);
        if (id == kIdOk && code == kBnClicked) {
            OnOK();
            return 0;
        }
        if (id == kIdCancel && code == kBnClicked) {
            OnCancel();
            return 0;
        }
        // 0 means handled, and 1 tells the sender that OnCommand did not take the command.
        return OnCommand(id, code) ? 0 : 1;
    }
    case WM_SYSCOMMAND:
        // The low four bits are not part of the command: 0xF063 still counts as 0xF060.
        switch (wParam & 0xFFF0) {
        case kSysCommandClose:
            OnCancel();
            return 0;
        case kSysCommandMinimize:
            ShowWindow(SW_MINIMIZE);
            return 0;
        case kSysCommandRestore:
            ShowWindow(SW_RESTORE);
            return 0;
        default:
            return 0;
        }
    case WM_TIMER:
        OnTimer(wParam);
        return 0;
    case kWmNotify:
        // lParam is used as a pointer below, so 0 must be caught first.
        if (lParam == 0)
            return 0;
        return OnNotify(*reinterpret_cast<const NotifyHeader*>(lParam));
    default:
        return 0;
    }
}

// m_index maps an id to its position in m_state.controls. A replaced control keeps its position
// and a new one goes to the end, so the stored positions stay right; removing or reordering
// controls would break them.
void Dialog::AddControl(int id, ControlKind kind, std::string text, bool visible, bool enabled) {
    {
        std::lock_guard guard(m_mutex);
        ControlState control;
        control.id = id;
        control.kind = kind;
        control.text = std::move(text);
        control.visible = visible;
        control.enabled = enabled;
        auto found = m_index.find(id);
        if (found != m_index.end()) {
            m_state.controls[found->second] = std::move(control);
        } else {
            m_index[id] = m_state.controls.size();
            m_state.controls.push_back(std::move(control));
        }
    }
    Changed();
}

// The caller must hold m_mutex and drop the pointer before releasing it, since AddControl can
// replace the control or move the whole vector.
ControlState* Dialog::Find(int id) {
    auto found = m_index.find(id);
    return found == m_index.end() ? nullptr : &m_state.controls[found->second];
}

const ControlState* Dialog::Find(int id) const {
    auto found = m_index.find(id);
    return found == m_index.end() ? nullptr : &m_state.controls[found->second];
}

void Dialog::SetDlgItemText(int id, const std::string& text) {
    {
        std::lock_guard guard(m_mutex);
        ControlState* control = Find(id);
        // An unchanged text returns early, so repeated calls do not trouble the front-end.
        if (!control || control->text == text)
            return;
        control->text = text;
    }
    // Called after the lock is released, so the front-end's work does not hold up other threads
    // using the dialog.
    Changed();
}

std::string Dialog::GetDlgItemText(int id) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    // An unknown id gives the same empty string as a control without text.
    return control ? control->text : std::string();
}

void Dialog::ShowControl(int id, bool show) {
    {
        std::lock_guard guard(m_mutex);
        ControlState* control = Find(id);
        if (!control || control->visible == show)
            return;
        control->visible = show;
    }
    Changed();
}

bool Dialog::IsControlVisible(int id) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    return control && control->visible;
}

// ClickButton reads this flag through IsControlEnabled and sends nothing for a disabled control.
void Dialog::EnableControl(int id, bool enable) {
    std::lock_guard guard(m_mutex);
    if (ControlState* control = Find(id))
        control->enabled = enable;
}

bool Dialog::IsControlEnabled(int id) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    return control && control->enabled;
}

void Dialog::CheckDlgButton(int id, bool checked) {
    std::lock_guard guard(m_mutex);
    if (ControlState* control = Find(id))
        control->checked = checked;
}

bool Dialog::IsDlgButtonChecked(int id) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    return control && control->checked;
}

void Dialog::SetProgressRange(int id, int low, int high) {
    std::lock_guard guard(m_mutex);
    if (ControlState* control = Find(id)) {
        control->rangeLow = low;
        control->rangeHigh = high;
        // Pulls the old position into the new range: 80 becomes 50 when the range shrinks to
        // 0..50. std::max is needed because std::clamp requires low <= high; a reversed range
        // collapses to `low`.
        control->position = std::clamp(control->position, low, std::max(low, high));
    }
}

void Dialog::SetProgressPos(int id, int position) {
    {
        std::lock_guard guard(m_mutex);
        ControlState* control = Find(id);
        if (!control)
            return;
        const int clamped =
            std::clamp(position, control->rangeLow, std::max(control->rangeLow, control->rangeHigh));
        // Compared after clamping: in 0..100, going from 100 to 150 changes nothing and is not
        // reported.
        if (control->position == clamped)
            return;
        control->position = clamped;
    }
    Changed();
}

int Dialog::GetProgressPos(int id) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    return control ? control->position : 0;
}

void Dialog::InsertColumn(int id, int index, const std::string& title, int width) {
    std::lock_guard guard(m_mutex);
    ControlState* control = Find(id);
    if (!control)
        return;
    // A negative index means the front and one past the end means the end: with two columns, -3
    // gives 0 and 9 gives 2. Existing rows keep their cells where they are, so columns belong
    // before rows.
    const size_t at = std::min<size_t>(static_cast<size_t>(std::max(index, 0)), control->columns.size());
    control->columns.insert(control->columns.begin() + static_cast<long>(at), ListColumn{title, width});
}

void Dialog::SetListExtendedStyle(int id, uint32_t style) {
    std::lock_guard guard(m_mutex);
    if (ControlState* control = Find(id))
        control->extendedStyle = style;
}

void Dialog::DeleteAllItems(int id) {
    {
        std::lock_guard guard(m_mutex);
        ControlState* control = Find(id);
        if (!control)
            return;
        // Only the rows go; the columns stay for the next filling.
        control->rows.clear();
    }
    Changed();
}

// Returns the row's real index, which can differ from the one asked for: index 99 in a list of
// three rows gives 3. Use the result for SetItemText.
int Dialog::InsertItem(int id, int index, const std::string& text) {
    int at = -1;
    {
        std::lock_guard guard(m_mutex);
        ControlState* control = Find(id);
        if (!control)
            return -1;
        at =
            static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(index, 0)), control->rows.size()));
        ListRow row;
        // At least one cell is made, so cells[0] exists even in a list without columns.
        row.cells.assign(std::max<size_t>(1, control->columns.size()), std::string());
        row.cells[0] = text;
        control->rows.insert(control->rows.begin() + at, std::move(row));
    }
    Changed();
    return at;
}

// Fills a cell of an existing row; it adds no rows. False means an unknown control, a negative
// index or a missing row.
bool Dialog::SetItemText(int id, int row, int column, const std::string& text) {
    std::lock_guard guard(m_mutex);
    ControlState* control = Find(id);
    if (!control || row < 0 || column < 0 || static_cast<size_t>(row) >= control->rows.size())
        return false;
    auto& cells = control->rows[static_cast<size_t>(row)].cells;
    // The row grows as needed: with two cells, writing column 4 makes five, and cells 2 and 3 stay
    // empty.
    if (static_cast<size_t>(column) >= cells.size())
        cells.resize(static_cast<size_t>(column) + 1);
    cells[static_cast<size_t>(column)] = text;
    return true;
}

std::string Dialog::GetItemText(int id, int row, int column) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    if (!control || row < 0 || column < 0 || static_cast<size_t>(row) >= control->rows.size())
        return {};
    const auto& cells = control->rows[static_cast<size_t>(row)].cells;
    // A column the row has not grown to reads as empty, not as an error.
    return static_cast<size_t>(column) < cells.size() ? cells[static_cast<size_t>(column)] : std::string();
}

int Dialog::GetItemCount(int id) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    return control ? static_cast<int>(control->rows.size()) : 0;
}

void Dialog::SetItemChecked(int id, int row, bool checked) {
    std::lock_guard guard(m_mutex);
    ControlState* control = Find(id);
    if (control && row >= 0 && static_cast<size_t>(row) < control->rows.size())
        control->rows[static_cast<size_t>(row)].checked = checked;
}

int Dialog::GetNextSelectedItem(int id, int start) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    if (!control)
        return -1;
    // The search starts after `start`: -1 begins at row 0 and 2 at row 3. Passing each result back
    // in walks through all selected rows.
    for (size_t row = static_cast<size_t>(std::max(start + 1, 0)); row < control->rows.size(); ++row)
        if (control->rows[row].selected)
            return static_cast<int>(row);
    return -1;
}

ControlState Dialog::GetControl(int id) const {
    std::lock_guard guard(m_mutex);
    const ControlState* control = Find(id);
    // An unknown id gives a default ControlState, whose id is 0.
    return control ? *control : ControlState{};
}

void Dialog::SetWindowText(const std::string& title) {
    {
        std::lock_guard guard(m_mutex);
        if (m_state.title == title)
            return;
        m_state.title = title;
    }
    Changed();
}

std::string Dialog::GetWindowText() const {
    std::lock_guard guard(m_mutex);
    return m_state.title;
}

// Changes the modelled state, then sends WM_SIZE so that a derived WindowProc can react. The
// return value is the visibility before the call, not success.
bool Dialog::ShowWindow(int command) {
    bool wasVisible = false;
    {
        std::lock_guard guard(m_mutex);
        wasVisible = m_state.visible;
        // Tells Create that the default show is no longer wanted.
        m_showCalled = true;
        switch (command) {
        case SW_HIDE:
            m_state.visible = false;
            break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
            // SW_MINIMIZE leaves a hidden dialog hidden; only SW_SHOWMINIMIZED also makes it
            // visible.
            m_state.minimised = true;
            if (command == SW_SHOWMINIMIZED)
                m_state.visible = true;
            break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
        case SW_SHOWMAXIMIZED:
            m_state.minimised = false;
            m_state.visible = true;
            break;
        // These commands leave `minimised` alone, so a minimised dialog becomes visible but stays
        // minimised.
        default: // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE
            m_state.visible = true;
            break;
        }
    }
    if (m_hwnd)
        SendMessage(m_hwnd, WM_SIZE, 0, 0);
    Changed();
    return wasVisible;
}

bool Dialog::IsWindowVisible() const {
    std::lock_guard guard(m_mutex);
    return m_state.visible;
}

bool Dialog::IsIconic() const {
    std::lock_guard guard(m_mutex);
    return m_state.minimised;
}

WindowRect Dialog::GetWindowRect() const {
    std::lock_guard guard(m_mutex);
    return m_state.rect;
}

void Dialog::SetWindowRect(const WindowRect& rect) {
    std::lock_guard guard(m_mutex);
    m_state.rect = rect;
}

void Dialog::FlashWindow() {
    std::lock_guard guard(m_mutex);
    // A count instead of a flag lets an observer notice each new flash by comparing values.
    ++m_state.flashCount;
}

// Copies everything under one lock, so title, flags and controls belong to the same moment;
// separate getters cannot promise that.
DialogState Dialog::GetState() const {
    std::lock_guard guard(m_mutex);
    return m_state;
}

uintptr_t Dialog::SetTimer(uintptr_t id, uint32_t elapseMs) {
    // Without a window there is no timer, and 0 says so. The qualified name avoids calling this
    // method again.
    return m_hwnd ? platform::SetTimer(m_hwnd, id, elapseMs) : 0;
}

bool Dialog::KillTimer(uintptr_t id) {
    return m_hwnd && platform::KillTimer(m_hwnd, id);
}

LRESULT Dialog::ClickButton(int id) {
    // Visibility is not checked, so a hidden but enabled button still sends its command.
    if (!m_hwnd || !IsControlEnabled(id))
        return 0;
    // Packs the code and id the way DefWindowProc splits them: id 1 with kBnClicked (0) gives
    // wParam 1 and leads to OnOK.
    return SendMessage(m_hwnd, WM_COMMAND, (static_cast<WPARAM>(kBnClicked) << 16) | static_cast<WPARAM>(id),
                       0);
}

LRESULT Dialog::DoubleClickItem(int id, int row) {
    {
        std::lock_guard guard(m_mutex);
        ControlState* control = Find(id);
        if (!control)
            return 0;
        for (size_t i = 0; i < control->rows.size(); ++i)
            control->rows[i].selected = static_cast<int>(i) == row;
    }
    if (!m_hwnd)
        return 0;
    // The header lives on this stack frame, so a handler must copy what it wants to keep.
    NotifyHeader header;
    header.hwndFrom = m_hwnd;
    header.idFrom = static_cast<uintptr_t>(id);
    header.code = kNmDblClk;
    return SendMessage(m_hwnd, kWmNotify, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&header));
}

LRESULT Dialog::ClickClose() {
    return m_hwnd ? SendMessage(m_hwnd, WM_SYSCOMMAND, kSysCommandClose, 0) : 0;
}

void Dialog::SetStatusLineControls(std::vector<int> textIds, int progressId) {
    std::lock_guard guard(m_mutex);
    m_statusTextIds = std::move(textIds);
    m_statusProgressId = progressId;
    // From now on only the chosen controls count, even when the list is empty.
    m_statusChosen = true;
}

// Joins the parts, for example "[Setup] Copying [ 42%]". The progress part brings its own leading
// space.
std::string Dialog::StatusLine() const {
    const StatusLineParts parts = StatusParts();
    std::string line = parts.title;
    for (const std::string& text : parts.texts)
        line += " " + text;
    return line + parts.progress;
}

// The lock is held to the end because `progress` points into m_state.controls.
Dialog::StatusLineParts Dialog::StatusParts() const {
    std::lock_guard guard(m_mutex);
    StatusLineParts parts;
    parts.title = "[" + m_state.title + "]";
    auto addText = [&parts](const ControlState& control) {
        if (control.visible && !control.text.empty())
            parts.texts.push_back(control.text);
    };
    const ControlState* progress = nullptr;
    if (m_statusChosen) {
        // Chosen texts follow the order of the ids, not of declaration. Unknown ids are skipped,
        // and so are hidden or empty controls.
        for (int id : m_statusTextIds)
            if (const ControlState* control = Find(id))
                addText(*control);
        progress = m_statusProgressId ? Find(m_statusProgressId) : nullptr;
    } else {
        for (const ControlState& control : m_state.controls) {
            if (control.kind == ControlKind::Static)
                addText(control);
            else if (control.kind == ControlKind::ProgressBar && !progress)
                progress = &control;
        }
    }
    if (progress && progress->visible) {
        const int span = progress->rangeHigh - progress->rangeLow;
        // The share of the range in whole percent: position 92 in 50..150 is 42 * 100 / 100 = 42.
        // An empty or reversed range shows 0 instead of dividing by zero.
        const int percent = span > 0 ? (progress->position - progress->rangeLow) * 100 / span : 0;
        char text[16];
        std::snprintf(text, sizeof text, " [%3d%%]", percent);
        parts.progress = text;
    }
    return parts;
}

void Dialog::Changed() {
    // Without a front-end the change is simply kept in the model.
    if (auto frontEnd = GetDialogFrontEnd())
        frontEnd->DialogChanged(*this);
}

} // namespace platform
