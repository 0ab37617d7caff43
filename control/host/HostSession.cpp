/*
 * Drives one hosted control from creation to release and carries out script commands on it. Open
 * creates the control, connects the event printer, loads the PARAMs, activates it and waits until
 * it is quiet; Run then handles one command at a time, and Close lets go. RunScript has lines read
 * on another thread, which queues them under a mutex and posts a message to a hidden window, so
 * commands run on the thread that handles the control's messages, even inside a modal loop. Two
 * counters, one for waits and one for running lines, decide when the next line may start.
 */
#include "control/host/HostSession.h"

#include "control/host/OpenDialogs.h"
#include "control/host/ScriptReader.h"

#include "platform/com/InprocServer.h"
#include "platform/controls/CEdit.h"
#include "platform/controls/CXListCtrl.h"
#include "platform/core/Utf8Text.h"
#include "platform/gdi/ChildWindow.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/Dialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

using namespace platform::com;

namespace {

// The longest a wait goes without looking at the time limit and Ctrl-C.
constexpr std::chrono::milliseconds kWaitSlice{50};
// The event by which the control tells the page that the agent it started failed.
constexpr const char* kFailureEvent = "ClientErrorEncountered";

// The first word of a line and the rest after one blank.
std::pair<std::string, std::string> SplitWord(const std::string& line) {
    // Just one blank is taken away. For "A  b" the rest is " b", so further blanks stay part of a
    // property's value or an edit field's text.
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return {line, ""};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

// A number, or nothing.
std::optional<long> Number(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. The whole text has
    // to be used up, so "10x" is not a number.
    const long value = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0')
        return std::nullopt;
    return value;
}

// The words must match exactly, in lower case. 0 means that the word is unknown, and Run relies on
// no real answer having that value.
int AnswerOf(const std::string& word) {
    static const std::pair<const char*, int> answers[] = {
        {"ok", platform::kIdOk},       {"cancel", platform::kIdCancel}, {"abort", platform::kIdAbort},
        {"retry", platform::kIdRetry}, {"ignore", platform::kIdIgnore}, {"yes", platform::kIdYes},
        {"no", platform::kIdNo}};
    for (const auto& [name, answer] : answers)
        if (word == name)
            return answer;
    return 0;
}

const char* AnswerName(int answer) {
    switch (answer) {
    case platform::kIdOk:
        return "OK";
    case platform::kIdCancel:
        return "Cancel";
    case platform::kIdAbort:
        return "Abort";
    case platform::kIdRetry:
        return "Retry";
    case platform::kIdIgnore:
        return "Ignore";
    case platform::kIdYes:
        return "Yes";
    case platform::kIdNo:
        return "No";
    default:
        return "?";
    }
}

// Writes a whole text file (0600, replaced through a new file, never through a link).
bool WriteWholeFile(const std::string& path, const std::string& text, std::string& error) {
    // The new file lies beside the target, so the rename stays within one file system and swaps
    // the content in one step. O_EXCL makes the open fail when a file of that name is there
    // already.
    const std::string temporary = path + ".partial-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // Everything must go out in one write. A shorter count is treated as a failure, and then the
    // target keeps its old content because the rename is not reached.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

std::atomic<bool>& HostSession::Interrupted() {
    // One flag for the whole process: a signal handler knows no session, so it could not reach a
    // member.
    static std::atomic<bool> interrupted{false};
    return interrupted;
}

// The messages of the script window: a line has come (or the script ended).
constexpr uint32_t kScriptLineMessage = platform::WM_USER + 0x300;
constexpr uintptr_t kScriptTimer = 1;
// While a modal window is open, the loop in RunScript stands still. This timer's messages are
// still handed out by the modal loop, and so the time limit and Ctrl-C are looked at every 50 ms.
constexpr uint32_t kScriptTimerMs = 50;

// Counts one of the session's own waits while it lasts; a script line that came meanwhile is
// run once the outermost wait has ended.
class OwnWait {
public:
    // The count and the flag are references to the session's members, so nested waits share them.
    // WaitForEvent inside a script line, followed by Settle, each raise the same count while they
    // last.
    OwnWait(int& depth, bool& pending, platform::HWND window)
        : m_depth(depth), m_pending(pending), m_window(window) {
        ++m_depth;
    }
    ~OwnWait() {
        // Only the outermost wait posts, and only when a line came meanwhile and the script window
        // exists. The flag is cleared first, so one held-back line leads to one message. Without
        // the post the line would stay in the queue with nothing to start it.
        if (--m_depth == 0 && m_pending && m_window != 0) {
            m_pending = false;
            platform::PostMessage(m_window, kScriptLineMessage, 0, 0);
        }
    }
    // A copy would lower the count a second time when it is destroyed.
    OwnWait(const OwnWait&) = delete;
    OwnWait& operator=(const OwnWait&) = delete;

private:
    int& m_depth;
    bool& m_pending;
    platform::HWND m_window;
};

// The session puts its own dialog front end before the current one, to know which dialogs are
// open. The destructor puts the one behind it back, so sessions that overlap must end in the
// reverse order of their start.
HostSession::HostSession(std::ostream& out, std::ostream& errors)
    : m_out(out), m_errors(errors), m_dialogs(std::make_shared<OpenDialogs>(platform::GetDialogFrontEnd())) {
    platform::SetDialogFrontEnd(m_dialogs);
}

HostSession::~HostSession() {
    // The control goes first, while the session's front end is still in place for a dialog it may
    // open on closing.
    Close();
    platform::SetDialogFrontEnd(m_dialogs->Next());
}

// The result is false in every case, so that callers can write "return Fail(...)" or "worked ||
// Fail(...)" and report and fail in one expression.
bool HostSession::Fail(const std::string& text) {
    m_errors << "halvyn-host: " << text << std::endl;
    return false;
}

// The order matters: the events are connected before the PARAMs are loaded, and the PARAMs are
// loaded before the control is activated. A failure on the way leaves m_control set; Close, which
// the destructor calls too, then takes the connection and the control down.
bool HostSession::Open(const std::string& progId, ParamBag* params, int width, int height) {
    std::string error;
    const HRESULT created = CreateInstanceByProgID(progId, IID_IDispatch, m_control.ReceiveVoid(), error);
    if (FAILED(created)) {
        // A class not registered, or whose library is not where its registration says: the step
        // is the registration tool, run on the library beside the agent.
        const bool registration = created == REGDB_E_CLASSNOTREG || created == CO_E_DLLNOTFOUND;
        return Fail("cannot create " + progId + ": " + error + " (" + ResultText(created) + ")" +
                    (registration ? ". What to do next: register the control with halvyn-regsvr "
                                    "FOLDER/libPerovex.Halvyn.so (the folder that holds Pellum too), "
                                    "then start halvyn-host again"
                                  : ""));
    }

    ComPtr<IProvideClassInfo> classInfo;
    if (SUCCEEDED(m_control.As(IID_IProvideClassInfo, classInfo)))
        m_library = classInfo->GetTypeLibrary();
    // Stays null when the control offers no type library or the library does not describe the
    // class. The control is then hosted all the same, but no events are connected, since the
    // connection point is found by this interface's identifier.
    const InterfaceInfo* events = nullptr;
    if (m_library) {
        if (const CoClassInfo* coclass = m_library->FindCoClass(classInfo->GetClassID()))
            events = m_library->FindInterface(coclass->defaultSource);
    }
    // Made even when nothing can be connected, because WaitForEvent reads its list of fired events
    // without testing for null.
    m_events = std::make_unique<EventPrinter>(m_out, events);
    ComPtr<IConnectionPointContainer> container;
    if (SUCCEEDED(m_control.As(IID_IConnectionPointContainer, container)) && events &&
        SUCCEEDED(container->FindConnectionPoint(events->iid, m_connection.Receive())))
        m_connection->Advise(m_events.get(), &m_cookie);

    ComPtr<IPersistPropertyBag> persist;
    if (FAILED(m_control.As(IID_IPersistPropertyBag, persist)))
        return Fail(progId + " cannot take PARAMs");
    // No bag and an empty bag are different cases: a null pointer starts the control with InitNew,
    // while an empty bag still goes through Load.
    const HRESULT loaded = params ? persist->Load(params) : persist->InitNew();
    if (FAILED(loaded))
        return Fail("the control refused its PARAMs (" + ResultText(loaded) + ")");

    ComPtr<IOleObject> object;
    if (FAILED(m_control.As(IID_IOleObject, object)) ||
        FAILED(object->DoVerb(OLEIVERB_INPLACEACTIVATE, 0, {0, 0, width, height})))
        return Fail(progId + " cannot be activated in place");
    m_window = object->GetWindow();
    WatchAgentMessages();
    // The surface keeps both pixels, for WritePng, and a display list, for WriteRecord and
    // WaitForText. It is attached before the redraw, so the first frame is already caught by it.
    m_surface = std::make_shared<TeeSurface>();
    platform::SetWindowSurface(m_window, m_surface);
    platform::RedrawWindow(m_window);
    // Success means that the first paint and the work started by loading are over, so the first
    // script command meets a control at rest.
    return Settle();
}

void HostSession::WatchAgentMessages() {
    constexpr uint32_t kPellumExch = 1090;
    constexpr uint32_t kTransferUpdate = 10155;
    // The present handler has to be fetched before it is replaced, since the new one passes each
    // message on to it. Otherwise the control would no longer get its own messages.
    platform::WindowProc control = platform::GetWindowHandler(m_window);
    platform::SetWindowHandler(m_window, [this, control](platform::HWND window, uint32_t message,
                                                         platform::WPARAM wParam, platform::LPARAM lParam) {
        // The message is printed before the control handles it, so its line comes ahead of
        // whatever the control prints in response, such as an event.
        if (message == kPellumExch || message == kTransferUpdate)
            m_out << "MESSAGE " << message << " " << wParam << " " << lParam << std::endl;
        return control ? control(window, message, wParam, lParam) : 0;
    });
}

void HostSession::QueueFolder(const std::string& folder) {
    if (!m_folders)
        m_folders =
            std::make_unique<platform::ScopedFolderPickerScript>(std::vector<platform::FolderPickerAnswer>{});
    using Kind = platform::FolderPickerAnswer::Kind;
    // The queue is created with the first answer, because its mere presence takes the picker away
    // from the terminal. An empty folder is queued as Cancel, so "pick" alone still uses up one
    // answer.
    m_folders->Queue(folder.empty() ? platform::FolderPickerAnswer{Kind::Cancel, {}}
                                    : platform::FolderPickerAnswer{Kind::Choose, folder});
}

bool HostSession::Settle() {
    // Holds script lines back until the wait is over. Otherwise a line could be run by the
    // dispatch below, in the middle of the command that is settling.
    const OwnWait wait(m_waitDepth, m_linePending, m_scriptWindow);
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    for (;;) {
        platform::MSG msg;
        while (platform::PeekMessage(msg))
            platform::DispatchMessage(msg);
        PrintNewMessageBoxes();
        if (Interrupted())
            return Fail("interrupted");
        // At rest means three things at once: no background work, no message in the queue and no
        // paint due. The peek leaves the message where it is, so a message that has just come is
        // handled in the next round and not lost.
        if (BackgroundWorkCount() == 0 && !platform::PeekMessage(msg, false) &&
            !(m_window && platform::IsPaintPending(m_window)))
            return true;
        // Tested after the check for rest, so a control that comes to rest just at the limit still
        // counts as settled.
        if (std::chrono::steady_clock::now() >= deadline)
            return Fail("the control did not settle within the time limit");
        platform::WaitHandlingSends(
            [] {
                platform::MSG waiting;
                return BackgroundWorkCount() == 0 || platform::PeekMessage(waiting, false) || Interrupted();
            },
            kWaitSlice, kWaitSlice);
    }
}

void HostSession::PrintNewMessageBoxes() {
    const std::vector<platform::MessageBoxRecord> boxes = m_boxes.Boxes();
    // m_boxesPrinted is the place in the list of the first box not yet printed. With 3 boxes
    // recorded and 2 printed, only the one at index 2 is written, however often this is called.
    for (; m_boxesPrinted < boxes.size(); ++m_boxesPrinted) {
        const platform::MessageBoxRecord& box = boxes[m_boxesPrinted];
        m_out << "MESSAGEBOX " << QuoteText(box.caption) << " " << QuoteText(box.text) << " -> "
              << AnswerName(box.answer) << std::endl;
    }
}

// Runs one script line and tells whether it succeeded. Empty lines and comments succeed without
// touching the control. Most commands hand their words to a method of their own and share the wait
// for rest at the end.
bool HostSession::Run(const std::string& rawLine) {
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty() || line[0] == '#')
        return true;
    const auto [command, rest] = SplitWord(line);
    // These three need no control, so answers and folders can be queued before Open. After Close
    // the others are refused, a second "close" included.
    if (!m_control && command != "answer" && command != "pick" && command != "echo")
        return Fail("no control: " + line);
    bool done = false;
    if (command == "set") {
        const auto [name, value] = SplitWord(rest);
        done = SetProperty(name, value);
    } else if (command == "get") {
        done = GetProperty(rest);
    } else if (command == "call") {
        done = CallMethod(rest);
    } else if (command == "paint") {
        done = platform::RedrawWindow(m_window) || Fail("the control has no window");
    } else if (command == "settle") {
        // Nothing to do here: the wait at the end of the method is the whole command.
        done = true;
    } else if (command == "list") {
        ListChildren();
        done = true;
    } else if (command == "click") {
        done = Click(rest);
    } else if (command == "check" || command == "uncheck") {
        done = SetCheckbox(rest, command == "check" ? 1 : 0);
    } else if (command == "dblclick") {
        done = DoubleClick(rest);
    } else if (command == "scroll") {
        done = ScrollList(rest);
    } else if (command == "type") {
        done = Type(rest);
    } else if (command == "answer") {
        const int answer = AnswerOf(rest);
        done = answer != 0 || Fail("unknown message-box answer <" + rest + ">");
        if (answer != 0)
            QueueAnswer(answer);
    } else if (command == "pick") {
        QueueFolder(rest);
        done = true;
    } else if (command == "send") {
        done = SendToControl(rest);
    } else if (command == "wait-event") {
        done = WaitForEvent(rest);
    } else if (command == "wait-text") {
        done = WaitForText(rest);
    } else if (command == "png") {
        done = WritePng(rest);
    } else if (command == "record") {
        done = WriteRecord(rest);
    } else if (command == "clipboard") {
        PrintClipboard();
        done = true;
    } else if (command == "echo") {
        m_out << rest << std::endl;
        done = true;
    } else if (command == "close") {
        Close();
        // Returns at once, since there is no control left whose rest could be awaited.
        return true;
    } else {
        return Fail("unknown command <" + command + ">");
    }
    // Settle stands first so that it runs after a failed command too, and the events and message
    // boxes that command caused are still printed. The line succeeds only if both did.
    return (!m_control || Settle()) && done;
}

// Finds a member's number in up to three ways: "#8" is taken as the number 8 without asking
// whether it exists, another name is put to the control, and a name the control does not know is
// looked up in the type library.
bool HostSession::ResolveName(const std::string& name, DISPID& dispid, VarType& type) {
    type = VarType::Bstr;
    if (!name.empty() && name[0] == '#') {
        const std::optional<long> number = Number(name.substr(1));
        if (!number)
            return Fail("not a dispatch id <" + name + ">");
        dispid = static_cast<DISPID>(*number);
    } else if (FAILED(m_control->GetIDsOfNames(name, dispid))) {
        // The type library's name of a member (for example "SessionData").
        const CoClassInfo* coclass = nullptr;
        ComPtr<IProvideClassInfo> classInfo;
        if (m_library && SUCCEEDED(m_control.As(IID_IProvideClassInfo, classInfo)))
            coclass = m_library->FindCoClass(classInfo->GetClassID());
        // Only the class's default interface is searched for the name, so a name that exists only
        // among the events is not accepted as a property or method.
        const InterfaceInfo* dispatch =
            coclass ? m_library->FindInterface(coclass->defaultInterface) : nullptr;
        const MemberInfo* member = dispatch ? dispatch->FindMember(name) : nullptr;
        if (!member)
            return Fail("the control has no member <" + name + ">");
        dispid = member->dispid;
    }
    if (m_library) {
        for (const InterfaceInfo& info : m_library->interfaces) {
            if (const MemberInfo* member = info.FindMember(dispid);
                member && member->kind == MemberKind::Property) {
                type = member->type;
                break;
            }
        }
    }
    return true;
}

bool HostSession::SetProperty(const std::string& name, const std::string& value) {
    DISPID dispid = 0;
    VarType type = VarType::Bstr;
    if (!ResolveName(name, dispid, type))
        return false;
    // The value is handed over as text whatever the property's type is, with its inner blanks.
    // "set NAME" without a value hands over an empty text.
    const HRESULT result = m_control->Invoke(dispid, DISPATCH_PROPERTYPUT, {Variant(value)}, nullptr);
    return SUCCEEDED(result) || Fail("set " + name + " failed (" + ResultText(result) + ")");
}

bool HostSession::GetProperty(const std::string& name) {
    DISPID dispid = 0;
    VarType type = VarType::Bstr;
    if (!ResolveName(name, dispid, type))
        return false;
    Variant value;
    const HRESULT result = m_control->Invoke(dispid, DISPATCH_PROPERTYGET, {}, &value);
    if (FAILED(result))
        return Fail("get " + name + " failed (" + ResultText(result) + ")");
    m_out << "PROPERTY " << name << "=" << QuoteText(value.ToString()) << std::endl;
    return true;
}

bool HostSession::CallMethod(const std::string& name) {
    DISPID dispid = 0;
    VarType type = VarType::Empty;
    if (!ResolveName(name, dispid, type))
        return false;
    // Methods are called without arguments. Run passes the whole rest of the line as the name, so
    // a further word becomes part of the name and is not found.
    const HRESULT result = m_control->Invoke(dispid, DISPATCH_METHOD, {}, nullptr);
    return SUCCEEDED(result) || Fail("call " + name + " failed (" + ResultText(result) + ")");
}

void HostSession::ListChildren() {
    std::vector<platform::HWND> windows = {m_window};
    if (const platform::HWND dialog = OpenDialog()) {
        m_out << "DIALOG " << dialog << std::endl;
        // The dialog goes to the front, so the list shows controls in the order in which
        // FindTarget searches them.
        windows.insert(windows.begin(), dialog);
    }
    for (const platform::HWND window : windows) {
        for (platform::ChildWindow* child : platform::ChildWindow::ChildrenOf(window)) {
            const platform::ChildDescription description = child->Describe();
            m_out << "CHILD " << description.id << " " << description.kind << " "
                  << QuoteText(description.text) << " " << platform::RectText(description.rect)
                  << (description.visible ? " visible" : " hidden") << std::endl;
            for (const std::string& detail : description.details)
                m_out << "  " << platform::VisibleLine(detail) << std::endl; // one line per detail
        }
    }
}

namespace {

// A target that reads as a number is compared with ids only, any other with the whole text of a
// control. Quotes force the text: 12 means the id 12, while "12" in quotes means the control that
// shows 12. The first match wins.
platform::ChildWindow* FindChild(platform::HWND window, const std::string& target) {
    const std::optional<long> id = Number(target);
    std::string text = target;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    for (platform::ChildWindow* child : platform::ChildWindow::ChildrenOf(window)) {
        if ((id && child->GetDlgCtrlID() == *id) || (!id && child->GetWindowText() == text))
            return child;
    }
    return nullptr;
}

} // namespace

platform::HWND HostSession::OpenDialog() const {
    return m_dialogs->Newest();
}

// The newest dialog is searched before the control's window, so an id used in both means the
// dialog's control while it is open. Null when neither has it.
platform::ChildWindow* HostSession::FindTarget(const std::string& target) const {
    if (const platform::HWND dialog = OpenDialog())
        if (platform::ChildWindow* child = FindChild(dialog, target))
            return child;
    return FindChild(m_window, target);
}

bool HostSession::Click(const std::string& target) {
    platform::ChildWindow* child = FindTarget(target);
    const platform::HWND dialog = OpenDialog();
    if (!child && dialog != 0 && Number(target)) {
        // A button of the open dialog's own (OK, Cancel): the click reaches it through its loop.
        platform::PostMessage(dialog, platform::WM_COMMAND, static_cast<platform::WPARAM>(*Number(target)),
                              0);
        // The message is only posted, so success here does not show that the dialog has such a
        // button.
        return true;
    }
    if (!child)
        return Fail("no control <" + target + "> to click");
    // The click may open a modal window and then return only when that window has closed. The
    // lines that come meanwhile run inside this call.
    return child->Click() || Fail("<" + target + "> cannot be clicked now");
}

bool HostSession::SetCheckbox(const std::string& arguments, int wanted) {
    std::istringstream words(arguments);
    std::string target;
    int row = -1;
    int column = -1;
    // Numbers left out keep their -1, so a list id alone asks for the header box of column -1,
    // which ends in the message about a missing check box.
    words >> target >> row >> column;
    // Null both when nothing has this id and when it belongs to another kind of control, so one
    // test covers the two cases.
    auto* list = dynamic_cast<platform::CXListCtrl*>(FindTarget(target));
    if (!list)
        return Fail("no list <" + target + ">");
    // The box is clicked only when it does not show the wanted state yet, as a user would: a
    // click on a box that shows it already would turn it (and for the header, every row) over.
    const int now = row < 0 ? list->GetHeaderCheckedState(column) : list->GetCheckbox(row, column);
    // A negative state means that there is no check box at this place. It must be ruled out before
    // the comparison, or the click would be tried on nothing.
    if (now < 0)
        return Fail("no check box at row " + std::to_string(row) + " column " + std::to_string(column));
    if (now == wanted)
        return true;
    const bool clicked = row < 0 ? list->ClickHeaderCheckbox(column) : list->ClickCheckbox(row, column);
    return clicked ||
           Fail("no check box at row " + std::to_string(row) + " column " + std::to_string(column));
}

bool HostSession::DoubleClick(const std::string& arguments) {
    std::istringstream words(arguments);
    std::string target;
    int row = -1;
    words >> target >> row;
    auto* list = dynamic_cast<platform::CXListCtrl*>(FindTarget(target));
    if (!list)
        return Fail("no list <" + target + ">");
    // A row left out stays -1 and is passed on as such; the list decides whether the row exists. A
    // double-click that opens the series picker keeps this call waiting until the picker closes.
    return list->DoubleClickItem(row) || Fail("no row " + std::to_string(row));
}

bool HostSession::ScrollList(const std::string& arguments) {
    std::istringstream words(arguments);
    std::string target;
    std::string row;
    std::string column;
    words >> target >> row >> column;
    auto* list = dynamic_cast<platform::CXListCtrl*>(FindTarget(target));
    if (!list)
        return Fail("no list <" + target + ">");
    const std::optional<long> rowNumber = Number(row);
    // An empty list has no valid row: with a count of 0 even row 0 is refused. The test comes
    // before the cast to int, so a number too large for an int never gets that far.
    if (!rowNumber || *rowNumber < 0 || *rowNumber >= list->GetItemCount())
        return Fail("no row <" + row + "> in list <" + target + ">");
    const std::optional<long> columnNumber = column.empty() ? std::optional<long>(0) : Number(column);
    // At least one column is assumed, so that the default column 0 is accepted for a list that has
    // no columns yet.
    if (!columnNumber || *columnNumber < 0 || *columnNumber >= std::max(1, list->GetColumnCount()))
        return Fail("no column <" + column + "> in list <" + target + ">");
    list->SetTopIndex(static_cast<int>(*rowNumber));
    list->SetLeftColumn(static_cast<int>(*columnNumber));
    return true;
}

bool HostSession::Type(const std::string& arguments) {
    // The target is the first word only, so a quoted text with a blank in it cannot name the field
    // here. All after that first blank is the new text, and none empties the field.
    const auto [target, text] = SplitWord(arguments);
    auto* edit = dynamic_cast<platform::CEdit*>(FindTarget(target));
    if (!edit)
        return Fail("no edit field <" + target + ">");
    edit->SetWindowText(text);
    return true;
}

bool HostSession::SendToControl(const std::string& arguments) {
    std::istringstream words(arguments);
    std::string message;
    std::string wParam;
    std::string lParam;
    words >> message >> wParam >> lParam;
    const std::optional<long> number = Number(message);
    // W and L may be left out and then count as 0, but a word that is there and is no number makes
    // the command fail before anything is sent.
    const std::optional<long> first = Number(wParam.empty() ? "0" : wParam);
    const std::optional<long> second = Number(lParam.empty() ? "0" : lParam);
    if (!number || !first || !second)
        return Fail("send needs a message number and two numbers");
    // Sent, not posted: the control has handled the message when the call returns, and its result
    // can be printed.
    const platform::LRESULT result =
        platform::SendMessage(m_window, static_cast<uint32_t>(*number), static_cast<platform::WPARAM>(*first),
                              static_cast<platform::LPARAM>(*second));
    m_out << "RESULT " << result << std::endl;
    return true;
}

bool HostSession::WaitForEvent(const std::string& name) {
    const OwnWait wait(m_waitDepth, m_linePending, m_scriptWindow);
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    // Looks through all events since the session began, not only new ones. An event that fired
    // before the wait started therefore ends it at once, and waiting twice for one name does not
    // wait for a second firing.
    auto fired = [this, &name] {
        const std::vector<std::string>& names = m_events->Fired();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // The control reports a failure of the agent it started once (maybe before this wait began);
    // after it, the event awaited does not come, so the wait ends then instead of at the time limit.
    auto failed = [this, &name] {
        // Waiting for the failure event itself must not count as a failure, so that name is left
        // out.
        const std::vector<std::string>& names = m_events->Fired();
        return name != kFailureEvent && std::find(names.begin(), names.end(), kFailureEvent) != names.end();
    };
    // The awaited event is tested before the failure: if both have fired, the wait succeeds.
    while (!fired()) {
        if (Interrupted())
            return Fail("interrupted");
        if (failed())
            return Fail("the control reported a failure (" + std::string(kFailureEvent) +
                        ") instead of the event " + name);
        if (std::chrono::steady_clock::now() >= deadline)
            return Fail("the event " + name + " did not come within the time limit");
        platform::MSG msg;
        while (platform::PeekMessage(msg))
            platform::DispatchMessage(msg);
        PrintNewMessageBoxes();
        // Returns early when an event, a message or Ctrl-C comes, and otherwise after one slice,
        // so that the time limit is looked at again.
        platform::WaitHandlingSends(
            [&fired, &failed] {
                platform::MSG waiting;
                return fired() || failed() || platform::PeekMessage(waiting, false) || Interrupted();
            },
            kWaitSlice, kWaitSlice);
    }
    return true;
}

bool HostSession::WaitForText(const std::string& text) {
    // An empty text would be found in the first text line drawn, whatever it says, and so prove
    // nothing.
    if (text.empty())
        return Fail("wait-text needs a text");
    if (!m_surface)
        return Fail("no display list: the control was not shown");
    const OwnWait wait(m_waitDepth, m_linePending, m_scriptWindow);
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    // Only the last frame counts: a text that was drawn earlier and has since been painted over is
    // not found. A part of a drawn text is enough, but it must lie within one DrawText line.
    auto drawn = [this, &text] {
        for (const std::string& line : m_surface->Recording().LastFrame())
            if (line.rfind("DrawText ", 0) == 0 && line.find(text) != std::string::npos)
                return true;
        return false;
    };
    while (!drawn()) {
        if (Interrupted())
            return Fail("interrupted");
        if (std::chrono::steady_clock::now() >= deadline)
            return Fail("the control did not show <" + text + "> within the time limit");
        platform::MSG msg;
        while (platform::PeekMessage(msg))
            platform::DispatchMessage(msg);
        PrintNewMessageBoxes();
        platform::WaitHandlingSends(
            [this] {
                platform::MSG waiting;
                // New text can only appear through a paint, so a due paint ends the pause as a
                // message does, and the next round handles it.
                return platform::PeekMessage(waiting, false) || platform::IsPaintPending(m_window) ||
                       Interrupted();
            },
            kWaitSlice, kWaitSlice);
    }
    return true;
}

bool HostSession::WritePng(const std::string& path) {
    std::string error;
    if (!m_surface)
        return Fail("no picture: the control was not shown");
    // The picture comes from the pixels of the last paint; the control is not painted again for
    // it.
    if (!m_surface->Pixels().WritePng(path, &error))
        return Fail(error);
    m_out << "PNG " << path << std::endl;
    return true;
}

bool HostSession::WriteRecord(const std::string& path) {
    if (!m_surface)
        return Fail("no display list: the control was not shown");
    // One line of the display list per line of the file, each with a line end. If nothing was
    // drawn, the file is written empty.
    std::string text;
    for (const std::string& line : m_surface->Recording().LastFrame())
        text += line + "\n";
    std::string error;
    return WriteWholeFile(path, text, error) || Fail(error);
}

void HostSession::PrintClipboard() {
    const std::optional<std::string> text = platform::GetClipboardText();
    // Only a clipboard without text gives the "(empty)" line. A text of length zero is a text: the
    // loop below then finds no line and prints nothing.
    if (!text) {
        m_out << "CLIPBOARD (empty)" << std::endl;
        return;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // Text with CR LF ends is split at the LF, so the CR is still at the end of each line and
        // would otherwise be printed as part of it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        m_out << "CLIPBOARD " << platform::VisibleText(line) << std::endl;
    }
}

void HostSession::Close() {
    // Makes a second call harmless, which is needed because the destructor calls Close after a
    // script or the program may have done so.
    if (!m_control)
        return;
    // The event printer is taken off before the control closes, so events fired during closing are
    // not printed. The cookie from Advise names the connection to end.
    if (m_connection) {
        m_connection->Unadvise(m_cookie);
        m_connection.Reset();
    }
    ComPtr<IOleObject> object;
    if (SUCCEEDED(m_control.As(IID_IOleObject, object)))
        object->Close();
    // Both pointers hold a reference to the control, so both have to be let go before it can be
    // released.
    object.Reset();
    m_control.Reset();
    // Message boxes shown while the control was closing are still printed, ahead of the closing
    // line.
    PrintNewMessageBoxes();
    m_out << "CLOSED" << std::endl;
}

// --- The script ---------------------------------------------------------------------------------

bool HostSession::RunScript(const std::string& path) {
    // This window exists only to receive messages. Because any loop that dispatches messages
    // reaches it, a modal loop of the control runs script lines too, without knowing about the
    // script.
    m_scriptWindow = platform::CreateWindow(
        [this](platform::HWND, uint32_t message, platform::WPARAM wParam,
               platform::LPARAM) -> platform::LRESULT {
            if (message == kScriptLineMessage)
                OnScriptLine();
            else if (message == platform::WM_TIMER && wParam == kScriptTimer)
                OnScriptTimer();
            return 0;
        },
        "halvyn-host script");
    platform::SetTimer(m_scriptWindow, kScriptTimer, kScriptTimerMs);
    // The two functions below are called by the reader, so they use this copy of the handle
    // instead of the member, which is set back to 0 at the end.
    const platform::HWND window = m_scriptWindow;
    ScriptReader reader;
    const Outcome started = reader.Start(
        path,
        [this, window](const std::string& line) {
            {
                std::lock_guard guard(m_scriptMutex);
                // The line is queued before the message is posted, so whoever handles the message
                // finds it. The lock is already released at the post.
                m_lines.push_back(line);
            }
            platform::PostMessage(window, kScriptLineMessage, 0, 0);
        },
        [this, window](const std::string& failure) {
            {
                std::lock_guard guard(m_scriptMutex);
                // The end is only noted here: lines still in the queue are run first. The message
                // wakes the loop so that it sees the end without waiting out its slice.
                m_scriptEnded = true;
                m_scriptError = failure;
            }
            platform::PostMessage(window, kScriptLineMessage, 0, 0);
        });
    if (!started)
        m_scriptFailed = !Fail(started.Words());
    m_lastLine = std::chrono::steady_clock::now();
    m_reader = &reader;
    // The browser's loop: messages are handled while the next line is awaited.
    while (started && !m_scriptFailed && !Interrupted()) {
        {
            std::lock_guard guard(m_scriptMutex);
            // Both are needed: a script that has ended may still have lines waiting to be run.
            if (m_scriptEnded && m_lines.empty())
                break;
            // A line is asked for only when none is queued and none is running, so the reader does
            // not run ahead and take input meant for a question on the terminal.
            if (m_lines.empty() && m_runDepth == 0)
                reader.Request(); // idle: the next line may be read
        }
        platform::MSG msg;
        // The script lines run in here: dispatching the posted message leads to OnScriptLine and
        // from there to Run.
        while (platform::PeekMessage(msg))
            platform::DispatchMessage(msg);
        PrintNewMessageBoxes();
        platform::WaitHandlingSends(
            [] {
                platform::MSG waiting;
                return platform::PeekMessage(waiting, false) || Interrupted();
            },
            kWaitSlice, kWaitSlice);
    }
    // The reader is stopped before its window is destroyed and before the locals it uses go, since
    // its functions post to that window.
    reader.Stop();
    m_reader = nullptr;
    platform::KillTimer(m_scriptWindow, kScriptTimer);
    platform::DestroyWindow(m_scriptWindow);
    m_scriptWindow = 0;
    std::lock_guard guard(m_scriptMutex);
    // A script that could not be read to its end fails even if each line that did come succeeded.
    if (!m_scriptError.empty())
        return Fail(m_scriptError);
    return !m_scriptFailed;
}

// Takes one line from the queue and runs it. While the line has a modal window open, this method
// is entered again for the next line, so Run can be active twice at once.
void HostSession::OnScriptLine() {
    if (m_waitDepth > 0) {
        // One flag is enough for several lines: each successful line posts a further message if
        // more are queued.
        m_linePending = true; // run once the session's own wait has ended
        return;
    }
    if (m_scriptFailed || Interrupted())
        return;
    std::string line;
    {
        std::lock_guard guard(m_scriptMutex);
        // Normal, not an error: the message that tells of the script's end brings no line with it.
        if (m_lines.empty())
            return;
        line = std::move(m_lines.front());
        // The lock ends here, before Run. Held on, it would block the reader's thread, and the
        // line nested in a modal loop would ask for the same mutex again on this thread.
        m_lines.pop_front();
    }
    m_lastLine = std::chrono::steady_clock::now();
    // Tells the timer that a line is under way. It is 1 during "dblclick" and 2 while a "click"
    // runs in the picker that the double-click opened.
    ++m_runDepth;
    const bool done = Run(line);
    --m_runDepth;
    // Set again after the line, so that the time a long command took does not count against the
    // wait for the next one.
    m_lastLine = std::chrono::steady_clock::now();
    if (!done) {
        m_scriptFailed = true;
        // A nested line that failed leaves the window around it open. Without this the outer line
        // would wait in its modal loop for a script that no longer goes on.
        EndModalLoops();
        return;
    }
    std::lock_guard guard(m_scriptMutex);
    // Lines that came during this one may have had their messages used up or held back, so the
    // next is started from here.
    if (!m_lines.empty())
        platform::PostMessage(m_scriptWindow, kScriptLineMessage, 0, 0);
}

void HostSession::OnScriptTimer() {
    // Only a modal loop of a line under way gets here between the session's own waits, which
    // watch Ctrl-C and the time limit themselves.
    if (m_runDepth == 0 || m_waitDepth > 0 || m_scriptFailed)
        return;
    if (Interrupted()) {
        m_scriptFailed = !Fail("interrupted");
        EndModalLoops();
        return;
    }
    bool waiting;
    {
        std::lock_guard guard(m_scriptMutex);
        waiting = m_lines.empty();
    }
    // RunScript cannot ask for the next line while a modal loop is running inside it, so the timer
    // does it.
    if (waiting && m_reader)
        m_reader->Request(); // a modal loop waits for the script's next line
    // Counted from the last start or end of a line, not from the opening of the window. With the
    // limit of 30 seconds, a line every 20 seconds keeps a dialog open as long as the script
    // likes.
    if (waiting && std::chrono::steady_clock::now() - m_lastLine >= m_timeout) {
        m_scriptFailed = !Fail("a modal window stayed open without a script line within the time limit");
        EndModalLoops();
    }
}

void HostSession::EndModalLoops() {
    // With no line under way there is no modal loop to end. OnScriptLine lowers the count before
    // it calls, so a failed outermost line stops here, while a failed nested line still counts 1
    // for the line around it and goes on.
    if (m_runDepth == 0)
        return;
    // Each modal loop ends on WM_QUIT and posts it again for the loop around it; the script's
    // loop takes the last one.
    if (const platform::HWND dialog = OpenDialog())
        platform::PostMessage(dialog, platform::WM_COMMAND, platform::kIdCancel, 0);
    // The Cancel above reaches only the newest dialog; the quit message also ends the loops of the
    // windows beneath it.
    platform::PostQuitMessage(0);
}
