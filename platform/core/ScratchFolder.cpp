#include "platform/core/ScratchFolder.h"

#include "platform/core/SystemPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

constexpr const char kNamePrefix[] = "scratch-";

// Removes what the open folder `folder` holds, folders below it included, never following a link
// (a link is removed as a name). False when something could not be removed.
bool RemoveContents(int folder) {
    DIR* listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr)
        return false;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    bool removed = true;
    for (const std::string& name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR) {
            removed = false;
            continue;
        }
        FileDescriptor below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        removed = below.Valid() && RemoveContents(below.Get()) &&
                  ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && removed;
    }
    return removed;
}

// Removes what the open folder `folder` holds and then the folder `path`.
void RemoveFolder(int folder, const std::string& path) {
    RemoveContents(folder);
    ::rmdir(path.c_str());
}

// Removes the scratch folders in `parent` that no one holds: those of runs that ended unfinished.
void RemoveAbandoned(const std::string& parent) {
    DIR* listing = ::opendir(parent.c_str());
    if (listing == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(kNamePrefix, 0) == 0)
            names.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        const std::string path = parent + "/" + name;
        FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.Valid() && ::flock(folder.Get(), LOCK_EX | LOCK_NB) == 0)
            RemoveFolder(folder.Get(), path);
    }
}

// Whether `path` is still the folder open as `folder`.
bool IsSameFolder(const std::string& path, int folder) {
    struct stat named {
    }, held{};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(folder, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

} // namespace

std::string ScratchFolder::Parent() {
    return PrivateWorkFolder();
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_lock(std::move(other.m_lock)) {
    other.m_path.clear();
}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
    if (this != &other) {
        Remove();
        m_path = std::move(other.m_path);
        m_lock = std::move(other.m_lock);
        other.m_path.clear();
    }
    return *this;
}

bool ScratchFolder::Create() {
    Remove();
    const std::string parent = Parent();
    if (const int err = MakePrivateFolder(parent); err != 0) {
        errno = err;
        return false;
    }
    RemoveAbandoned(parent);
    // Another run that removes abandoned folders may take this one between its making and its
    // lock: then a new one is made.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = parent + "/" + kNamePrefix + "XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) // mode 0700
            return false;
        FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.Valid() || ::flock(folder.Get(), LOCK_EX) != 0) {
            const int err = errno;
            ::rmdir(path.c_str());
            errno = err;
            return false;
        }
        if (IsSameFolder(path, folder.Get())) {
            m_path = std::move(path);
            m_lock = std::move(folder);
            return true;
        }
    }
    errno = EAGAIN;
    return false;
}

bool RemoveFolderTree(const std::string& path) {
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid())
        return errno == ENOENT;
    const bool emptied = RemoveContents(folder.Get());
    return emptied && (::rmdir(path.c_str()) == 0 || errno == ENOENT);
}

void ScratchFolder::Remove() noexcept {
    const int err = errno;
    if (m_lock.Valid() && IsSameFolder(m_path, m_lock.Get()))
        RemoveFolder(m_lock.Get(), m_path);
    m_lock.Close();
    m_path.clear();
    errno = err;
}

} // namespace platform
