// The folder picker: asks the user for a folder, on the terminal when standard input is one, and
// from a scripted queue of answers in tests.
//
// While it runs, the picker owns a browse window (a real window of the calling thread) and calls
// the caller's callback with BFFM_INITIALIZED, BFFM_SELCHANGED and BFFM_VALIDATEFAILEDA as a
// folder browser does; the callback may send BFFM_SETSELECTIONA (wParam 1, lParam a const char*
// path) to preselect a folder and BFFM_SETSTATUSTEXTA (lParam a const char* text) to show a text.
#pragma once

#include "platform/win/Window.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Browse flags.
inline constexpr uint32_t BIF_RETURNONLYFSDIRS = 0x0001;
inline constexpr uint32_t BIF_DONTGOBELOWDOMAIN = 0x0002;
inline constexpr uint32_t BIF_STATUSTEXT = 0x0004;
inline constexpr uint32_t BIF_EDITBOX = 0x0010;
inline constexpr uint32_t BIF_VALIDATE = 0x0020;
inline constexpr uint32_t BIF_NEWDIALOGSTYLE = 0x0040;

// Callback notifications (the `message` of the callback).
inline constexpr uint32_t BFFM_INITIALIZED = 1;
inline constexpr uint32_t BFFM_SELCHANGED = 2;
inline constexpr uint32_t BFFM_VALIDATEFAILEDA = 3;
inline constexpr uint32_t BFFM_IUNKNOWN = 5;

// Messages to the browse window.
inline constexpr uint32_t BFFM_SETSTATUSTEXTA = WM_USER + 100;
inline constexpr uint32_t BFFM_ENABLEOK = WM_USER + 101;
inline constexpr uint32_t BFFM_SETSELECTIONA = WM_USER + 102;
inline constexpr uint32_t BFFM_SETSELECTIONW = WM_USER + 103;
inline constexpr uint32_t BFFM_SETSTATUSTEXTW = WM_USER + 104;
inline constexpr uint32_t BFFM_SETOKTEXT = WM_USER + 105;
inline constexpr uint32_t BFFM_SETEXPANDED = WM_USER + 106;

// What the picker returns for a chosen entry: a folder of the file system, or an entry that has
// no file-system path (a virtual place such as "Network").
struct FolderItem {
    std::string path;
    bool fileSystem = true;
};

// The folder behind an item; nothing when the item is null or has no file-system path.
// BFFM_SELCHANGED passes a `const FolderItem*` as its lParam.
std::optional<std::string> PathFromFolderItem(const FolderItem* item);
// Why `name` (at `path`) is no folder to search, in words ("There is no folder /x: it does not
// exist."); empty when it is a folder.
std::string NotAFolderText(const std::string& name, const std::filesystem::path& path);

// The callback: (browse window, notification, lParam) -> result. BFFM_VALIDATEFAILEDA gets a
// `const char*` with the typed name; a non-zero result keeps the picker open.
using FolderBrowseCallback = std::function<int(HWND browseWindow, uint32_t message, LPARAM lParam)>;

struct FolderBrowseRequest {
    HWND owner = 0;
    std::string title;
    uint32_t flags = 0;
    FolderBrowseCallback callback;
};

// Runs the picker. Returns the chosen item, or nothing when the user cancelled. Without a
// terminal and without scripted answers it cancels.
std::optional<FolderItem> BrowseForFolder(const FolderBrowseRequest& request);

// One scripted answer, taken in order by BrowseForFolder.
struct FolderPickerAnswer {
    enum class Kind {
        Choose,        // choose `text`, a file-system folder
        ChooseVirtual, // choose an entry without a file-system path, named `text`
        Type,          // type `text` into the edit line: an existing folder is chosen, any other
                       // name fails validation and the next answer is taken while the callback
                       // keeps the picker open
        AcceptDefault, // confirm the preselected folder (cancels when none was preselected)
        Cancel,
    };
    Kind kind = Kind::Cancel;
    std::string text;
};

// What a picker run saw, for tests: the title, the preselection and the status texts shown.
struct FolderPickerRecord {
    std::string title;
    uint32_t flags = 0;
    std::string preselected;
    std::vector<std::string> statusTexts;
};

// Installs a queue of answers for the lifetime of the object (all threads of the process), and
// records every run meanwhile. Not nestable.
class ScopedFolderPickerScript {
public:
    explicit ScopedFolderPickerScript(std::vector<FolderPickerAnswer> answers);
    ~ScopedFolderPickerScript();
    ScopedFolderPickerScript(const ScopedFolderPickerScript&) = delete;
    ScopedFolderPickerScript& operator=(const ScopedFolderPickerScript&) = delete;

    // Adds an answer after the others.
    void Queue(FolderPickerAnswer answer);
    // The runs so far, oldest first.
    std::vector<FolderPickerRecord> Runs() const;
    // Answers not yet used.
    size_t RemainingAnswers() const;
};

} // namespace platform
