// Where the system keeps its files on Linux, and the checks that keep names from a server,
// a file or a page inside the folder they are meant for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// $TMPDIR, else "/tmp"; never ends with "/".
std::string TempFolder();
// $XDG_DESKTOP_DIR, else "$HOME/Desktop".
std::string DesktopFolder();
// ${XDG_CONFIG_HOME:-~/.config}
std::string ConfigHome();
// ${XDG_RUNTIME_DIR:-/tmp}/perovex-<uid>, created (mode 0700) on first use: what the processes of
// one user share whatever their TMPDIR (the agent and the browser control find each other's
// windows there): the sockets of published windows, the counter of window handles and the
// drives' lock files, each socket and lock removed when let go.
std::string RuntimeFolder();

// Makes `path` a folder only the calling user can enter (mode 0700): made when missing, never
// through a link; an existing one must be a real folder of the user's and is narrowed to 0700.
// 0 on success, else the errno of the failure (ENOTDIR for a link or file, EPERM for a folder of
// another user).
int MakePrivateFolder(const std::string& path);
// `folder`/perovex-<uid>: the user's private folder inside `folder` (not made here).
std::string PrivateFolderIn(const std::string& folder);
// The folder in which the program keeps its private work files (scratch folders, the ledger of
// temporaries): the one set with UseTempFolderForPrivateFiles (the program's temporary-folder
// setting), else TempFolder().
std::string TempFolderForPrivateFiles();
// Sets that folder for the whole process (an empty text returns to TempFolder()).
void UseTempFolderForPrivateFiles(const std::string& folder);
// PrivateFolderIn(TempFolderForPrivateFiles()) (not made here).
std::string PrivateWorkFolder();

// Makes the folder `path` and every missing folder above it with `mode` (umask applied), each new
// name synced in its parent. 0 when `path` is a folder afterwards, else the errno of the first
// failure (ENOTDIR when a part is not a folder).
int MakeFolders(const std::string& path, unsigned mode);
// Why MakeFolders(path) failed with `err`, in words: "<the part of path that is a file> is not a
// directory", a fault of the disk as DescribeErrnoFault names it, else the system's own text
// ("No such file or directory").
std::string MakeFoldersFailure(int err, const std::string& path);

// Turns a name that came from outside into a safe relative path: "\" becomes "/", empty and "."
// parts are dropped. Returns nothing when the name is absolute, has a ".." part, a part longer than a
// file name can be (NAME_MAX), a drive prefix ("C:") or a NUL byte, or is empty after clean-up.
std::optional<std::string> SafeRelativePath(std::string_view name);

// True when `text` holds only letters, digits, '-', '_' and '.' (not "." or ".." alone), so it
// can be used as one file or folder name as it stands.
bool IsSafeNameComponent(std::string_view text);

// Joins a folder and a relative part with one "/".
std::string JoinPath(std::string_view folder, std::string_view relative);
// The folder that holds `path`: its text before the last "/" ("/" for a name in the root, "." for a
// name without a folder).
std::string ParentFolder(std::string_view path);
// The folder part of `path` as written, up to and including its last "/" (empty for a name without
// a folder), so that a name appended to it makes a path again.
std::string FolderPartWithSlash(std::string_view path);

// The kernel's id of the calling thread (what Windows code logs as the thread id).
uint32_t CurrentThreadId();
// The id of the process.
uint32_t CurrentProcessId();
// The login name of the user the process runs as (the password database's name, else $USER,
// else "-").
std::string LoginName();
// The system's name as /etc/os-release gives it (PRETTY_NAME, else NAME and VERSION); empty when
// the file cannot be read.
std::string OperatingSystemName();

} // namespace platform
