// A headless model of a dialog: a window of the calling thread (platform/win) with controls found
// by id, its window state, a modal loop that ends with EndDialog, and timers. Nothing is drawn;
// front-ends (DialogFrontEnd.h) render the model, and tests read and drive it directly.
//
// Controls may be changed from any thread (a worker thread sets texts and shows or hides
// controls while the owner runs its modal loop); every change is guarded by the dialog's lock
// and reported to the front-end.
#pragma once

#include "platform/win/Window.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Results of a dialog or a message box.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Show commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// The notification message of list views and its codes; the lParam of kWmNotify points at a
// NotifyHeader valid only inside the handler.
inline constexpr uint32_t kWmNotify = 0x004E;
inline constexpr int kNmClick = -2;
inline constexpr int kNmDblClk = -3;
struct NotifyHeader {
    HWND hwndFrom = 0;
    uintptr_t idFrom = 0;
    int code = 0;
};

// WM_COMMAND notification code of a button click (high word of wParam).
inline constexpr uint32_t kBnClicked = 0;

enum class ControlKind { Static, Icon, Button, CheckBox, ProgressBar, Edit, ListView };

struct ListColumn {
    std::string title;
    int width = 0;
};

struct ListRow {
    std::vector<std::string> cells;
    bool checked = false;
    bool selected = false;
};

// One control as a front-end or a test sees it.
struct ControlState {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    std::string text;
    bool visible = true;
    bool enabled = true;
    bool checked = false; // check box
    int rangeLow = 0;     // progress bar
    int rangeHigh = 100;  // progress bar
    int position = 0;     // progress bar
    std::vector<ListColumn> columns;
    std::vector<ListRow> rows;
    uint32_t extendedStyle = 0; // list view
};

struct WindowRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

// The window state of a dialog.
struct DialogState {
    std::string title;
    bool created = false;
    bool visible = false;
    bool minimised = false;
    WindowRect rect;
    int flashCount = 0;
    std::vector<ControlState> controls;
};

class Dialog {
public:
    Dialog(int templateId, std::string title, int width = 320, int height = 100);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // --- Lifecycle --------------------------------------------------------------------------
    // Creates the window on the calling thread, sends WM_INITDIALOG (OnInitDialog), shows the
    // dialog unless OnInitDialog hid it, runs the modal loop and destroys the window. Returns
    // the EndDialog result (-1 when the window could not be made or was destroyed).
    virtual int DoModal();
    // Creates the window and sends WM_INITDIALOG without a modal loop (tests, modeless use).
    bool Create();
    // Ends the modal loop with `result` (any thread).
    void EndDialog(int result);
    // Destroys the window (owner thread). The controls stay readable.
    bool DestroyWindow();
    HWND GetSafeHwnd() const { return m_hwnd; }
    int GetTemplateId() const { return m_templateId; }
    // The result EndDialog was given, once given.
    std::optional<int> GetEndResult() const;

    // --- Message handling ---------------------------------------------------------------------
    // Every message of the window goes here. The default: WM_INITDIALOG → OnInitDialog;
    // WM_COMMAND with id 1 → OnOK, id 2 → OnCancel, other ids → OnCommand; WM_SYSCOMMAND
    // SC_CLOSE → OnCancel, SC_MINIMIZE / SC_RESTORE → window state; WM_TIMER → OnTimer;
    // kWmNotify → OnNotify; everything else → 0.
    virtual LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam);
    // Default handling of a message (what WindowProc does when a derived class passes it on).
    LRESULT DefWindowProc(uint32_t message, WPARAM wParam, LPARAM lParam);
    virtual bool OnInitDialog() { return true; }
    virtual void OnOK() { EndDialog(kIdOk); }
    virtual void OnCancel() { EndDialog(kIdCancel); }
    virtual bool OnCommand(int /*id*/, int /*code*/) { return false; }
    virtual LRESULT OnNotify(const NotifyHeader& /*header*/) { return 0; }
    virtual void OnTimer(uintptr_t /*timerId*/) {}

    // --- Controls ---------------------------------------------------------------------------
    // Declares a control (normally in the constructor). A second declaration of an id replaces it.
    void AddControl(int id, ControlKind kind, std::string text = {}, bool visible = true,
                    bool enabled = true);
    void SetDlgItemText(int id, const std::string& text);
    std::string GetDlgItemText(int id) const;
    void ShowControl(int id, bool show);
    bool IsControlVisible(int id) const;
    void EnableControl(int id, bool enable);
    bool IsControlEnabled(int id) const;
    void CheckDlgButton(int id, bool checked);
    bool IsDlgButtonChecked(int id) const;
    void SetProgressRange(int id, int low, int high);
    void SetProgressPos(int id, int position);
    int GetProgressPos(int id) const;
    // List views.
    void InsertColumn(int id, int index, const std::string& title, int width);
    void SetListExtendedStyle(int id, uint32_t style);
    void DeleteAllItems(int id);
    int InsertItem(int id, int index, const std::string& text); // index of the new row
    bool SetItemText(int id, int row, int column, const std::string& text);
    std::string GetItemText(int id, int row, int column) const;
    int GetItemCount(int id) const;
    void SetItemChecked(int id, int row, bool checked);
    // The next selected row after `start` (-1: from the first), -1 when none.
    int GetNextSelectedItem(int id, int start) const;
    ControlState GetControl(int id) const;

    // --- Window state -------------------------------------------------------------------------
    void SetWindowText(const std::string& title);
    std::string GetWindowText() const;
    bool ShowWindow(int command); // true when the window was visible before
    bool IsWindowVisible() const;
    bool IsIconic() const;
    WindowRect GetWindowRect() const;
    void SetWindowRect(const WindowRect& rect);
    void FlashWindow();
    DialogState GetState() const;

    // --- Timers (on the window's owner thread, GetClock() time) ---------------------------------
    uintptr_t SetTimer(uintptr_t id, uint32_t elapseMs);
    bool KillTimer(uintptr_t id);

    // --- What a user does (tests, front-ends; any thread) --------------------------------------
    // A click of a button: WM_COMMAND (BN_CLICKED, id) sent to the window.
    LRESULT ClickButton(int id);
    // A double click on a row of a list view: selects the row alone, then sends kWmNotify
    // with kNmDblClk.
    LRESULT DoubleClickItem(int id, int row);
    // The close box: WM_SYSCOMMAND SC_CLOSE.
    LRESULT ClickClose();

    // The front-end's summary of this dialog: the controls whose texts make its status line
    // (in order) and its progress bar (0: none). Without a choice all visible static texts are
    // shown and the first progress bar.
    void SetStatusLineControls(std::vector<int> textIds, int progressId);
    std::string StatusLine() const;
    // The same line in its parts: "[title]", the texts in order (most useful first), and the
    // progress " [ 42%]" (empty without one).
    struct StatusLineParts {
        std::string title;
        std::vector<std::string> texts;
        std::string progress;
    };
    StatusLineParts StatusParts() const;

protected:
    // Reports a change to the front-end.
    void Changed();

private:
    ControlState* Find(int id);
    const ControlState* Find(int id) const;

    const int m_templateId;
    mutable std::recursive_mutex m_mutex;
    DialogState m_state;
    std::map<int, size_t> m_index;
    // Read by any thread (a stop signal posts its cancel to it); written by the owner thread.
    std::atomic<HWND> m_hwnd{0};
    std::optional<int> m_endResult;
    std::vector<int> m_statusTextIds;
    int m_statusProgressId = 0;
    bool m_statusChosen = false;
    bool m_showCalled = false;
};

// The dialogs that exist now (for front-ends); they register themselves.
std::vector<Dialog*> LiveDialogs();

} // namespace platform
