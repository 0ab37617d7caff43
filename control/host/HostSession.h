// What the web browser does with the control: creates it by ProgID, hands it the page's PARAMs,
// activates it in a window of the given size, paints it, passes properties, method calls,
// clicks and window messages, prints its events and message boxes, and takes pictures of it.
//
// Everything runs on the calling thread, which is the control's user-interface thread; between
// commands, and while it waits for the script's next line, the session handles the window
// messages that arrive (also those that other processes send to the control's published
// window). The script's lines reach that thread as window messages, so a modal window of the
// control (the series picker) does not hold the script up: its loop runs the lines that come
// meanwhile, and "click" and "check" reach the open modal window first.
#pragma once

#include "control/host/EventPrinter.h"
#include "control/host/ParamBag.h"
#include "control/host/TeeSurface.h"

#include "platform/com/ComTypes.h"
#include "platform/ui/FolderPicker.h"
#include "platform/ui/MessageBox.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace platform {
class ChildWindow;
}
class OpenDialogs;
class ScriptReader;

class HostSession {
public:
    HostSession(std::ostream& out, std::ostream& errors);
    ~HostSession();

    // Creates the control, loads the PARAMs (none: initialises it new), activates and paints it.
    bool Open(const std::string& progId, ParamBag* params, int width, int height);
    // Runs one script line; false (with the reason on the error stream) when it failed.
    bool Run(const std::string& line);
    // Handles messages until the control's background work has ended and nothing waits, or the
    // time limit passes (false).
    bool Settle();
    bool WritePng(const std::string& path);
    bool WriteRecord(const std::string& path);
    // Lets go of the control (its window goes, its workers are stopped).
    void Close();
    // Runs the script `path` ("-": standard input) line by line until its end, a failed line,
    // Ctrl-C or SIGTERM. A modal window open with no line coming for the time limit is closed
    // and fails the script. False when a line failed or the script could not be read.
    bool RunScript(const std::string& path);

    void SetTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    void QueueAnswer(int answer) { m_boxes.Queue(answer); }
    // Queues the folder picker's next answer: a folder, or a cancel for an empty text. Without
    // queued answers the picker asks on the terminal.
    void QueueFolder(const std::string& folder);
    // Set from a signal handler: every wait ends.
    static std::atomic<bool>& Interrupted();

private:
    bool SetProperty(const std::string& name, const std::string& value);
    bool GetProperty(const std::string& name);
    bool CallMethod(const std::string& name);
    bool ResolveName(const std::string& name, platform::com::DISPID& dispid, platform::com::VarType& type);
    bool Click(const std::string& target);
    // "ID ROW COL": ticks (wanted 1) or unticks (0) a list's box; ROW -1 is the column's header
    // box, which sets every row.
    bool SetCheckbox(const std::string& arguments, int wanted);
    bool DoubleClick(const std::string& arguments);
    // "ID ROW [COLUMN]": scrolls a list so that ROW is its top row and COLUMN (default 0) its
    // first column, as far as the rows and columns go.
    bool ScrollList(const std::string& arguments);
    bool Type(const std::string& arguments);
    bool SendToControl(const std::string& arguments);
    bool WaitForEvent(const std::string& name);
    // Handles messages until a text the control's window drew at its last paint holds `text`.
    bool WaitForText(const std::string& text);
    void ListChildren();
    // Prints the clipboard's text, one "CLIPBOARD " line per line.
    void PrintClipboard();
    void PrintNewMessageBoxes();
    // Prints every progress message of the agent that reaches the control's window, then lets
    // the control handle it.
    void WatchAgentMessages();
    bool Fail(const std::string& text);
    // The script's next line, when the session is not inside a wait of its own.
    void OnScriptLine();
    // The timer of the script window: Ctrl-C and the time limit of a modal window.
    void OnScriptTimer();
    // Ends every modal loop under way (they unwind to the script's loop).
    void EndModalLoops();
    // The modal window (a dialog) open most recently; 0 when none.
    platform::HWND OpenDialog() const;
    // A child control of the open dialog, else of the control's window.
    platform::ChildWindow* FindTarget(const std::string& target) const;

    std::ostream& m_out;
    std::ostream& m_errors;
    platform::ScopedMessageBoxScript m_boxes;
    std::unique_ptr<platform::ScopedFolderPickerScript> m_folders;
    size_t m_boxesPrinted = 0;
    platform::com::ComPtr<platform::com::IDispatch> m_control;
    const platform::com::TypeLibrary* m_library = nullptr;
    std::unique_ptr<EventPrinter> m_events;
    platform::com::ComPtr<platform::com::IConnectionPoint> m_connection;
    uint32_t m_cookie = 0;
    platform::HWND m_window = 0;
    std::shared_ptr<TeeSurface> m_surface;
    std::chrono::milliseconds m_timeout{30000};

    // The script's lines as the reader thread hands them over.
    std::mutex m_scriptMutex;
    std::deque<std::string> m_lines;
    bool m_scriptEnded = false;
    std::string m_scriptError;
    platform::HWND m_scriptWindow = 0;
    // Lines under way (more than one: run from a modal loop of an earlier line).
    int m_runDepth = 0;
    // The session's own waits (settling, waiting for an event) under way: no line runs meanwhile.
    int m_waitDepth = 0;
    bool m_linePending = false;
    bool m_scriptFailed = false;
    std::chrono::steady_clock::time_point m_lastLine;
    std::shared_ptr<OpenDialogs> m_dialogs;
    ScriptReader* m_reader = nullptr; // while RunScript runs
};
