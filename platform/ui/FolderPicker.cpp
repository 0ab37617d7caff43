/*
 * Asks for a folder through questions on the terminal, or through answers queued by a test-style
 * script, while speaking the browse-callback messages of the Windows folder dialog to the caller.
 * BrowseForFolder creates a window the callback can send messages to, then loops over NextAnswer
 * until an answer chooses a folder or ends the picker. The script is process-wide state behind one
 * mutex; while it is installed, the terminal is not asked and each finished run is recorded for
 * it.
 */
#include "platform/ui/FolderPicker.h"

#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/TerminalPrompt.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// The mutex guards the other fields. `installed` is kept apart from `answers` because a script
// that has run out must still differ from no script at all.
struct Script {
    std::mutex mutex;
    bool installed = false;
    std::deque<FolderPickerAnswer> answers;
    std::vector<FolderPickerRecord> runs;
};

// Allocated once and not deleted, so it stays usable while other static objects are being
// destroyed at exit.
Script& TheScript() {
    static Script* script = new Script;
    return *script;
}

// The next answer: scripted, typed on the terminal, or a cancel when there is neither.
FolderPickerAnswer NextAnswer(const FolderBrowseRequest& request, const std::string& selection) {
    {
        std::lock_guard guard(TheScript().mutex);
        if (TheScript().installed) {
            // A script that has run out cancels instead of falling through to the terminal, so a
            // scripted picker ends rather than waiting for a person.
            if (TheScript().answers.empty())
                return {FolderPickerAnswer::Kind::Cancel, {}};
            FolderPickerAnswer answer = TheScript().answers.front();
            TheScript().answers.pop_front();
            return answer;
        }
    }
    if (!HasQuestionTerminal() || PromptsInterrupted())
        return {FolderPickerAnswer::Kind::Cancel, {}};
    ScopedTerminalPrompt prompt("folder picker <" + request.title + ">");
    WriteQuestion(request.title + "\n");
    if (selection.empty())
        WriteQuestion("Folder (empty line to cancel): ");
    else
        WriteQuestion("Folder [" + selection + "] (\"-\" to cancel): ");
    std::string line;
    // An interrupted prompt chooses nothing, whatever was typed.
    if (ReadPromptLine(line) != PromptRead::Line || line == "-")
        return {FolderPickerAnswer::Kind::Cancel, {}};
    // With no selection this still ends without a folder, as the question promised:
    // BrowseForFolder chooses on AcceptDefault only when the selection is not empty.
    if (line.empty())
        return {FolderPickerAnswer::Kind::AcceptDefault, {}};
    return {FolderPickerAnswer::Kind::Type, line};
}

// The home folder of `user` (the running user's when empty): $HOME for the running user, else the
// password database; empty when there is none.
std::string HomeOf(const std::string& user) {
    if (user.empty())
        if (const char* home = std::getenv("HOME"); home && *home)
            return home;
    // The strings of `entry` point into this buffer, so pw_dir is copied into a std::string before
    // returning.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int failed = user.empty()
                           ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                           : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    return failed == 0 && found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

// A typed name as a shell reads it: a leading "~" or "~user" (alone or before "/") is that home
// folder. Anything else, and a user without a home, stays as typed.
std::string ExpandedHome(const std::string& typed) {
    if (typed.empty() || typed.front() != '~')
        return typed;
    const size_t slash = typed.find('/');
    // "~ann/scans" has its slash at 4, so three characters from 1 give "ann"; with home
    // "/home/ann" the result is "/home/ann/scans". "~" and "~/scans" give an empty name, which
    // HomeOf takes as the running user.
    const std::string home =
        HomeOf(typed.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    if (home.empty())
        return typed;
    return slash == std::string::npos ? home : home + typed.substr(slash);
}

bool IsFolder(const std::string& path) {
    std::error_code error;
    // The error_code overload reports failure as false instead of throwing, so an unreachable path
    // counts as no folder.
    return !path.empty() && std::filesystem::is_directory(path, error);
}

} // namespace

std::string NotAFolderText(const std::string& name, const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // Looked at before `error`, which may be set for a missing path too and would give the less
    // exact message.
    if (status.type() == std::filesystem::file_type::not_found)
        return "There is no folder " + name + ": it does not exist.";
    if (error)
        return "The folder " + name + " cannot be reached (" + error.message() + ").";
    if (status.type() == std::filesystem::file_type::directory)
        return {};
    return name + " is not a folder.";
}

std::optional<std::string> PathFromFolderItem(const FolderItem* item) {
    if (!item || !item->fileSystem || item->path.empty())
        return std::nullopt;
    return item->path;
}

std::optional<FolderItem> BrowseForFolder(const FolderBrowseRequest& request) {
    FolderPickerRecord record;
    record.title = request.title;
    record.flags = request.flags;
    std::string selection;
    // Decided once, before the callback runs: a scripted run writes neither status texts nor
    // refusals. The lock ends with the lambda, since NextAnswer takes the same non-recursive
    // mutex.
    const bool interactive = [] {
        std::lock_guard guard(TheScript().mutex);
        return !TheScript().installed && HasQuestionTerminal();
    }();

    // The handler captures locals by reference, so the window has to be destroyed before this
    // function returns. Texts are copied out of lParam, which the sender needs to keep only during
    // the message.
    const HWND browseWindow = CreateWindow(
        [&](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message == BFFM_SETSELECTIONA && wParam != 0 && lParam != 0) {
                selection = reinterpret_cast<const char*>(lParam);
                record.preselected = selection;
                return 1;
            }
            if (message == BFFM_SETSTATUSTEXTA && lParam != 0) {
                record.statusTexts.emplace_back(reinterpret_cast<const char*>(lParam));
                if (interactive)
                    WriteQuestion("  " + record.statusTexts.back() + "\n");
                return 1;
            }
            return 0;
        },
        "FolderBrowser");

    // Without a callback this gives 0, the same value as a callback that lets the picker close;
    // the refusal branch therefore tests request.callback separately.
    auto notify = [&](uint32_t message, LPARAM lParam) {
        return request.callback ? request.callback(browseWindow, message, lParam) : 0;
    };
    auto choose = [&](FolderItem item) {
        notify(BFFM_SELCHANGED, reinterpret_cast<LPARAM>(&item));
        return std::optional<FolderItem>(std::move(item));
    };

    std::optional<FolderItem> result;
    // Sent before the selection is read, because the callback typically answers it with
    // BFFM_SETSELECTIONA, which fills `selection` through the window's handler.
    notify(BFFM_INITIALIZED, 0);
    if (IsFolder(selection)) {
        FolderItem initial{selection, true};
        notify(BFFM_SELCHANGED, reinterpret_cast<LPARAM>(&initial));
    }
    for (bool open = true; open;) {
        const FolderPickerAnswer answer = NextAnswer(request, selection);
        switch (answer.kind) {
        case FolderPickerAnswer::Kind::Cancel:
            open = false;
            break;
        case FolderPickerAnswer::Kind::AcceptDefault:
            if (!selection.empty())
                result = choose(FolderItem{selection, true});
            open = false;
            break;
        case FolderPickerAnswer::Kind::Choose:
            result = choose(FolderItem{answer.text, true});
            open = false;
            break;
        // The false flag marks an item outside the file system, for which PathFromFolderItem gives
        // no path.
        case FolderPickerAnswer::Kind::ChooseVirtual:
            result = choose(FolderItem{answer.text, false});
            open = false;
            break;
        case FolderPickerAnswer::Kind::Type: {
            std::error_code error;
            const std::filesystem::path typed = std::filesystem::absolute(ExpandedHome(answer.text), error);
            if (!error && IsFolder(typed.string())) {
                // "/data/./scans/" becomes "/data/scans/" and then "/data/scans"; the size test
                // keeps the root "/" from becoming empty.
                std::string folder = typed.lexically_normal().string();
                while (folder.size() > 1 && folder.back() == '/')
                    folder.pop_back();
                result = choose(FolderItem{folder, true});
                open = false;
            } else {
                // The person who typed it learns why it was not taken before being asked again.
                if (interactive)
                    WriteQuestion(NotAFolderText(answer.text, typed) + "\n");
                // A nonzero reply, or no callback at all, keeps the loop open and takes the next
                // answer.
                if (request.callback &&
                    notify(BFFM_VALIDATEFAILEDA, reinterpret_cast<LPARAM>(answer.text.c_str())) == 0)
                    open = false; // the caller lets the picker close: nothing is chosen
            }
            break;
        }
        }
    }
    DestroyWindow(browseWindow);

    // The record is moved only after the window is gone, since its handler writes into it.
    // Cancelled runs are recorded too.
    std::lock_guard guard(TheScript().mutex);
    if (TheScript().installed)
        TheScript().runs.push_back(std::move(record));
    return result;
}

// Scripts do not nest: a new one replaces the answers and runs of the one before, and the
// destructor of either uninstalls scripting.
ScopedFolderPickerScript::ScopedFolderPickerScript(std::vector<FolderPickerAnswer> answers) {
    std::lock_guard guard(TheScript().mutex);
    TheScript().installed = true;
    TheScript().answers.assign(answers.begin(), answers.end());
    TheScript().runs.clear();
}

ScopedFolderPickerScript::~ScopedFolderPickerScript() {
    std::lock_guard guard(TheScript().mutex);
    TheScript().installed = false;
    TheScript().answers.clear();
    TheScript().runs.clear();
}

void ScopedFolderPickerScript::Queue(FolderPickerAnswer answer) {
    std::lock_guard guard(TheScript().mutex);
    TheScript().answers.push_back(std::move(answer));
}

// A copy taken under the lock; a picker still open is not in it, as its run is added when it ends.
std::vector<FolderPickerRecord> ScopedFolderPickerScript::Runs() const {
    std::lock_guard guard(TheScript().mutex);
    return TheScript().runs;
}

size_t ScopedFolderPickerScript::RemainingAnswers() const {
    std::lock_guard guard(TheScript().mutex);
    return TheScript().answers.size();
}

} // namespace platform
