/*
 * Turns window messages into readable trace lines. FormatMessageTrace looks up the message name,
 * and for WM_SYSCOMMAND the command name as well, then picks one of three layouts depending on the
 * message. Both lookups run through the same template over constant tables, so there is no shared
 * state and no call order to respect. A number missing from its table gives an empty name, which
 * shows in the trace as "<>".
 */
#include "DovrelBase/cpp/WindowMessages.h"

#include "DovrelBase/cpp/StringFormat.h"
#include "platform/ui/FolderPicker.h"

#include <array>
#include <utility>

namespace {

// One table row. The name points to a string literal, so the tables own nothing and can be
// constexpr.
struct NamedNumber {
    uint32_t number;
    const char* name;
};

// The messages the trace knows by name.
constexpr std::array kMessageNames = {
    NamedNumber{WM_COPYDATA, "WM_COPYDATA"},
    NamedNumber{WM_INITDIALOG, "WM_INITDIALOG"},
    NamedNumber{WM_COMMAND, "WM_COMMAND"},
    NamedNumber{WM_SYSCOMMAND, "WM_SYSCOMMAND"},
    NamedNumber{WM_TIMER, "WM_TIMER"},
    NamedNumber{WM_HSCROLL, "WM_HSCROLL"},
    NamedNumber{WM_VSCROLL, "WM_VSCROLL"},
    NamedNumber{WM_INITMENU, "WM_INITMENU"},
    NamedNumber{WM_INITMENUPOPUP, "WM_INITMENUPOPUP"},
    NamedNumber{MSG_PELLUM_EXCH, "MSG_PELLUM_EXCH"},
    NamedNumber{platform::BFFM_SETSTATUSTEXTA, "BFFM_SETSTATUSTEXTA"},
    NamedNumber{platform::BFFM_ENABLEOK, "BFFM_ENABLEOK"},
    NamedNumber{platform::BFFM_SETSELECTIONA, "BFFM_SETSELECTIONA"},
    NamedNumber{platform::BFFM_SETSELECTIONW, "BFFM_SETSELECTIONW"},
    NamedNumber{platform::BFFM_SETSTATUSTEXTW, "BFFM_SETSTATUSTEXTW"},
    NamedNumber{platform::BFFM_SETOKTEXT, "BFFM_SETOKTEXT"},
    NamedNumber{platform::BFFM_SETEXPANDED, "BFFM_SETEXPANDED"},
    NamedNumber{MSGB_DOWNLOAD_PARSER_UPDATE, "MSGB_DOWNLOAD_PARSER_UPDATE"},
    NamedNumber{MSGB_DOWNLOAD_PARSER_FINAL, "MSGB_DOWNLOAD_PARSER_FINAL"},
    NamedNumber{MSGB_DOWNLOAD_PARSER_MODIFY, "MSGB_DOWNLOAD_PARSER_MODIFY"},
    NamedNumber{MSGB_DOWNLOAD_POSTPROCESSING_START, "MSGB_DOWNLOAD_POSTPROCESSING_START"},
    NamedNumber{MSGB_DOWNLOAD_CREATE_DICOMDIR, "MSGB_DOWNLOAD_CREATE_DICOMDIR"},
    NamedNumber{MSGB_DOWNLOAD_WRITE_DICOMDIR, "MSGB_DOWNLOAD_WRITE_DICOMDIR"},
    NamedNumber{MSG_API_ACTIVITY, "MSG_API_ACTIVITY"},
    NamedNumber{MSG_TRANSFER_UPDATE, "MSG_TRANSFER_UPDATE"},
    NamedNumber{MSG_TRANSFER_PREP, "MSG_TRANSFER_PREP"},
    NamedNumber{MSG_TRANSFER_ERROR, "MSG_TRANSFER_ERROR"},
    NamedNumber{MSG_POST_UPDATE, "MSG_POST_UPDATE"},
    NamedNumber{MSG_POST_ERROR, "MSG_POST_ERROR"},
    NamedNumber{MSG_COMPLETE_UPDATE, "MSG_COMPLETE_UPDATE"},
    NamedNumber{MSG_COMPLETE_ERROR, "MSG_COMPLETE_ERROR"},
    NamedNumber{MSG_FILE_ERROR, "MSG_FILE_ERROR"},
    NamedNumber{MSGB_API_ACTIVITY, "MSGB_API_ACTIVITY"},
    NamedNumber{MSGB_TRANSFER_UPDATE_SPEED, "MSGB_TRANSFER_UPDATE_SPEED"},
    NamedNumber{MSGB_TRANSFER_UPDATE_FILESIZE, "MSGB_TRANSFER_UPDATE_FILESIZE"},
    NamedNumber{MSGB_TRANSFER_START, "MSGB_TRANSFER_START"},
    NamedNumber{MSGB_TRANSFER_DONE, "MSGB_TRANSFER_DONE"},
    NamedNumber{MSGB_TRANSFER_PREP, "MSGB_TRANSFER_PREP"},
    NamedNumber{MSGB_TRANSFER_ERROR, "MSGB_TRANSFER_ERROR"},
    NamedNumber{MSGB_TRANSFER_ERROR_WT, "MSGB_TRANSFER_ERROR_WT"},
    NamedNumber{MSGB_TRANSFER_CANCEL, "MSGB_TRANSFER_CANCEL"},
    NamedNumber{MSGB_POST_UPDATE, "MSGB_POST_UPDATE"},
    NamedNumber{MSGB_POST_ERROR, "MSGB_POST_ERROR"},
    NamedNumber{MSGB_COMPLETE_UPDATE, "MSGB_COMPLETE_UPDATE"},
    NamedNumber{MSGB_COMPLETE_ERROR, "MSGB_COMPLETE_ERROR"},
    NamedNumber{MSGB_FILE_ERROR, "MSGB_FILE_ERROR"},
    NamedNumber{MSGB_TRANSFER_CONFIRM, "MSGB_TRANSFER_CONFIRM"},
    NamedNumber{MSGB_INT_TRANSFER_DONE, "MSGB_INT_TRANSFER_DONE"},
    NamedNumber{MSGB_CD_BURNER_START, "MSGB_CD_BURNER_START"},
    NamedNumber{MSGB_CSTORE_ACTION, "MSGB_CSTORE_ACTION"},
    NamedNumber{MSGB_FILE_COUNT, "MSGB_FILE_COUNT"},
    NamedNumber{MSGB_DIRECTORY_CANCEL, "MSGB_DIRECTORY_CANCEL"},
    NamedNumber{MSGB_TARVO_SERVICE_ERROR, "MSGB_TARVO_SERVICE_ERROR"},
    NamedNumber{MSGB_UDP_LISTENER_IS_ENABLED, "MSGB_UDP_LISTENER_IS_ENABLED"},
    NamedNumber{MSGB_IS_TARVO_SERVICE_ENABLED, "MSGB_IS_TARVO_SERVICE_ENABLED"},
    NamedNumber{MSGB_TRANSFER_PIPELINE_CANCEL, "MSGB_TRANSFER_PIPELINE_CANCEL"},
    NamedNumber{MSGB_TRANSFER_HELD, "MSGB_TRANSFER_HELD"},
};

// Command codes that arrive in the wParam of WM_SYSCOMMAND. They have a table of their own because
// they are a separate number range from the messages. The array size is deduced from the rows, so
// a new row needs no other change.
constexpr std::array kSysCommandNames = {
    NamedNumber{SC_SIZE, "SC_SIZE"},
    NamedNumber{SC_SEPARATOR, "SC_SEPARATOR"},
    NamedNumber{SC_MOVE, "SC_MOVE"},
    NamedNumber{SC_MINIMIZE, "SC_MINIMIZE"},
    NamedNumber{SC_MAXIMIZE, "SC_MAXIMIZE"},
    NamedNumber{SC_NEXTWINDOW, "SC_NEXTWINDOW"},
    NamedNumber{SC_PREVWINDOW, "SC_PREVWINDOW"},
    NamedNumber{SC_CLOSE, "SC_CLOSE"},
    NamedNumber{SC_VSCROLL, "SC_VSCROLL"},
    NamedNumber{SC_HSCROLL, "SC_HSCROLL"},
    NamedNumber{SC_MOUSEMENU, "SC_MOUSEMENU"},
    NamedNumber{SC_KEYMENU, "SC_KEYMENU"},
    NamedNumber{SC_ARRANGE, "SC_ARRANGE"},
    NamedNumber{SC_RESTORE, "SC_RESTORE"},
    NamedNumber{SC_TASKLIST, "SC_TASKLIST"},
    NamedNumber{SC_SCREENSAVE, "SC_SCREENSAVE"},
    NamedNumber{SC_HOTKEY, "SC_HOTKEY"},
    NamedNumber{SC_DEFAULT, "SC_DEFAULT"},
    NamedNumber{SC_MONITORPOWER, "SC_MONITORPOWER"},
    NamedNumber{SC_CONTEXTHELP, "SC_CONTEXTHELP"},
};

// Searches from the top and returns the first match, so if two rows ever share a number, the
// earlier one gives the name. N is deduced, which lets one function serve tables of different
// lengths. The number is 64 bits wide so that a WPARAM is compared without being cut.
template <size_t N> std::string Lookup(const std::array<NamedNumber, N>& table, uint64_t number) {
    for (const NamedNumber& entry : table)
        if (entry.number == number)
            return entry.name;
    // Empty stands for an unlisted number; it is not an error, and callers print it as it is.
    return {};
}

} // namespace

std::string GetMessageName(uint32_t message) {
    return Lookup(kMessageNames, message);
}

// Compares the whole wParam, whereas the trace prints only its low 32 bits.
std::string GetSysCommandName(WPARAM wParam) {
    return Lookup(kSysCommandNames, wParam);
}

// Takes lParam before wParam, the reverse of the usual window procedure order, although the text
// shows WPARAM first. Both are integers, so the compiler may well accept swapped arguments without
// complaint.
std::string FormatMessageTrace(uint32_t message, LPARAM lParam, WPARAM wParam, HWND window) {
    // Every number is shown from its low 32 bits, as the trace has always printed them.
    const auto wordW = static_cast<uint32_t>(wParam);
    const auto wordL = static_cast<uint32_t>(lParam);
    // The same 32 bits read as signed, so that negative values are recognisable: 0xffffffff prints
    // as "-0000001" with %08d, where the sign counts towards the eight characters.
    const auto signedW = static_cast<int32_t>(wordW);
    const auto signedL = static_cast<int32_t>(wordL);
    const std::string name = GetMessageName(message);
    // The wParam is a command code here, so its name replaces the decimal form. Closing a window,
    // for example, gives MSG <000274><WM_SYSCOMMAND> WPARAM <0x0000f060><SC_CLOSE>. The lParam
    // appears only in hex, which keeps the two halves of a mouse position apart: 0x00640032 is y
    // 100 and x 50.
    if (message == WM_SYSCOMMAND) {
        return StringFormat("HWND <0x%08x> MSG <%06d><%s> WPARAM <0x%08x><%s> LPARAM <0x%08x>", window,
                            static_cast<int>(message), name.c_str(), wordW, GetSysCommandName(wParam).c_str(),
                            wordL);
    }
    // For these two messages both parameters are printed as signed decimals only, so 42 appears as
    // <00000042> with no hex form beside it.
    if (message == MSG_PELLUM_EXCH || message == MSGB_TRANSFER_PREP) {
        return StringFormat("HWND <0x%08x> MSG <%06d><%s> WPARAM <%08d> LPARAM <%08d>", window,
                            static_cast<int>(message), name.c_str(), signedW, signedL);
    }
    // Every other message, named or not, shows each parameter twice, in hex and as a signed
    // decimal: a WM_TIMER with wParam 1 gives MSG <000275><WM_TIMER> WPARAM
    // <0x00000001><00000001>. The arguments must stay in hex, decimal order for each parameter to
    // match the format.
    return StringFormat("HWND <0x%08x> MSG <%06d><%s> WPARAM <0x%08x><%08d> LPARAM <0x%08x><%08d>", window,
                        static_cast<int>(message), name.c_str(), wordW, signedW, wordL, signedL);
}
