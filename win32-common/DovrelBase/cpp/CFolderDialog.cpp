/*
 * Shows a folder picker and turns the choice into a path. DoModal hands the picker a callback that
 * leads to BrowseCallbackProc, which notes the picker's window for the length of one message and
 * passes the message to its handler. SetSelection and SetStatusText send to that noted window, so
 * they are meant to run inside a callback.
 */
#include "DovrelBase/cpp/CFolderDialog.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/win/MessageBeep.h"

CFolderDialog::CFolderDialog(platform::HWND parent, const char* title, const char* initialFolder,
                             uint32_t flags)
    : m_parent(parent), m_title(title ? title : ""), m_flags(flags) {
    if (initialFolder) {
        // The initial folder is kept in a path-sized buffer: longer texts are cut to fit.
        m_initialFolder = initialFolder;
        if (m_initialFolder.size() >= kPathBufferSize)
            m_initialFolder.resize(kPathBufferSize - 1);
    }
}

CFolderDialog::~CFolderDialog() = default;

// Created on first use and then kept and owned by the dialog.
CLog* CFolderDialog::Logger() {
    if (!m_logger)
        m_logger.reset(GetLogger("ZantroConnectMgr"));
    return m_logger.get();
}

// Returns IDOK with m_resultPath filled, IDCANCEL when nothing was chosen, or -1 when the choice
// has no file-system path or one too long for a path buffer. In the last two cases m_resultPath is
// empty.
int CFolderDialog::DoModal() {
    // Modal behaviour: the owner stays disabled while the picker runs.
    const bool disableOwner = m_parent != 0 && platform::IsWindowEnabled(m_parent);
    // Only an owner that was enabled is disabled, and only then enabled again at the end; one that
    // was already disabled stays so.
    if (disableOwner)
        platform::EnableWindow(m_parent, false);

    platform::FolderBrowseRequest request;
    request.owner = m_parent;
    request.title = m_title;
    request.flags = m_flags;
    request.callback = [this](platform::HWND browseWindow, uint32_t message, platform::LPARAM lParam) {
        return BrowseCallbackProc(browseWindow, message, lParam, reinterpret_cast<platform::LPARAM>(this));
    };
    const std::optional<platform::FolderItem> chosen = platform::BrowseForFolder(request);

    int result = IDCANCEL;
    m_resultPath.clear();
    if (chosen) {
        // The part after the last slash: "/data/scans" gives "scans". Without a slash, npos + 1
        // wraps to 0 and the whole text is taken.
        m_displayName = chosen->path.substr(chosen->path.find_last_of('/') + 1);
        const std::optional<std::string> path = platform::PathFromFolderItem(&*chosen);
        if (path && path->size() < kPathBufferSize) {
            m_resultPath = *path;
            result = IDOK;
        } else {
            result = -1;
        }
    }

    if (disableOwner)
        platform::EnableWindow(m_parent, true);
    return result;
}

int CFolderDialog::BrowseCallbackProc(platform::HWND browseWindow, uint32_t message, platform::LPARAM lParam,
                                      platform::LPARAM dialog) {
    auto* self = reinterpret_cast<CFolderDialog*>(dialog);
    if (!self)
        return 0;
    self->m_browseWindow = browseWindow;
    int result = 0;
    switch (message) {
    case BFFM_INITIALIZED:
        self->SetSelection();
        break;
    case BFFM_SELCHANGED:
        self->OnSelChanged(reinterpret_cast<const platform::FolderItem*>(lParam));
        break;
    case BFFM_VALIDATEFAILEDA:
        // The only message whose result is not 0.
        result = self->OnValidateFailed(reinterpret_cast<const char*>(lParam));
        break;
    case BFFM_IUNKNOWN:
        self->OnIUnknown(lParam);
        break;
    default:
        break;
    }
    self->m_browseWindow = 0;
    return result;
}

void CFolderDialog::SetSelection() {
    if (m_initialFolder.empty())
        return;
    // The 1 tells the picker that the last argument is a path text and not an item.
    LoggedSendMessage(Logger(), "CFolderDialog::SetSelection", m_browseWindow, BFFM_SETSELECTIONA, 1,
                      reinterpret_cast<platform::LPARAM>(m_initialFolder.c_str()));
}

void CFolderDialog::OnSelChanged(const platform::FolderItem* item) {
    // The picker has a status line only when this flag was requested.
    if ((m_flags & BIF_STATUSTEXT) == 0)
        return;
    const std::optional<std::string> path = platform::PathFromFolderItem(item);
    if (path && path->size() < kPathBufferSize)
        SetStatusText(path->c_str());
}

void CFolderDialog::SetStatusText(const char* text) {
    LoggedSendMessage(Logger(), "CFolderDialog::SetStatusText", m_browseWindow, BFFM_SETSTATUSTEXTA, 0,
                      reinterpret_cast<platform::LPARAM>(text));
}

// A non-zero result keeps the picker open after a bad typed name, so the user can correct it.
int CFolderDialog::OnValidateFailed(const char* /*typedName*/) {
    platform::MessageBeep(platform::MB_ICONHAND);
    return 1;
}

void CFolderDialog::OnIUnknown(platform::LPARAM /*site*/) {}
