// The folder picker dialog: lets the user choose a folder, disabling the owner window while it
// runs, with an optional preselected folder and the selected path as status text.
#pragma once

#include "platform/ui/FolderPicker.h"
#include "platform/win/Window.h"

#include <cstdint>
#include <memory>
#include <string>

class CLog;

using platform::BFFM_ENABLEOK;
using platform::BFFM_INITIALIZED;
using platform::BFFM_IUNKNOWN;
using platform::BFFM_SELCHANGED;
using platform::BFFM_SETEXPANDED;
using platform::BFFM_SETOKTEXT;
using platform::BFFM_SETSELECTIONA;
using platform::BFFM_SETSELECTIONW;
using platform::BFFM_SETSTATUSTEXTA;
using platform::BFFM_SETSTATUSTEXTW;
using platform::BFFM_VALIDATEFAILEDA;
using platform::BIF_EDITBOX;
using platform::BIF_NEWDIALOGSTYLE;
using platform::BIF_RETURNONLYFSDIRS;
using platform::BIF_STATUSTEXT;
using platform::BIF_VALIDATE;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

class CFolderDialog {
public:
    // Paths are limited as the browse buffers are: at most 259 characters.
    static constexpr size_t kPathBufferSize = 260;

    CFolderDialog(platform::HWND parent, const char* title, const char* initialFolder, uint32_t flags);
    virtual ~CFolderDialog();
    CFolderDialog(const CFolderDialog&) = delete;
    CFolderDialog& operator=(const CFolderDialog&) = delete;

    // 1 (IDOK) with GetFolderPath() set when a file-system folder was chosen, -1 when the choice
    // has no file-system path, 2 (IDCANCEL) when cancelled.
    virtual int DoModal();

    // The chosen folder after DoModal returned 1; empty otherwise.
    const char* GetFolderPath() const { return m_resultPath.c_str(); }

    // The browser's callback: stores the browse window while it dispatches.
    static int BrowseCallbackProc(platform::HWND browseWindow, uint32_t message, platform::LPARAM lParam,
                                  platform::LPARAM dialog);

protected:
    virtual void SetSelection();
    virtual void OnSelChanged(const platform::FolderItem* item);
    virtual int OnValidateFailed(const char* typedName);
    virtual void OnIUnknown(platform::LPARAM site);

    void SetStatusText(const char* text);
    CLog* Logger();

    platform::HWND m_browseWindow = 0; // valid only inside a callback
    platform::HWND m_parent = 0;
    std::string m_title;
    uint32_t m_flags = 0;
    std::string m_initialFolder;
    std::string m_resultPath;
    std::string m_displayName;

private:
    std::unique_ptr<CLog> m_logger;
};
