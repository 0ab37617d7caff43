// A private folder for a writer that makes its files by name and beside them under names of its
// own (a temporary it renames, a backup): made fresh (mode 0700) in the user's private work folder
// (PrivateWorkFolder()), so that no one else can put a file or link in the way of those names, and removed
// with what is in it when its owner goes. It is held locked while it is in use: one that a killed run left
// (its lock went with the run) is removed when the next one is made.
#pragma once

#include "platform/core/FileDescriptor.h"

#include <string>

namespace platform {

class ScratchFolder {
public:
    ScratchFolder() = default;
    ~ScratchFolder() { Remove(); }
    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&& other) noexcept;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Makes the folder (after removing those killed runs left). False with errno set.
    bool Create();
    bool Valid() const { return m_lock.Valid(); }
    const std::string& Path() const { return m_path; }
    // Removes the folder and the files in it (nothing when there is none).
    void Remove() noexcept;

    // The folder that holds them (PrivateWorkFolder()).
    static std::string Parent();

private:
    std::string m_path;
    FileDescriptor m_lock; // the folder itself, locked while it is in use
};

// Removes the folder `path` and everything below it, never following a link (a link goes as a
// name, not what it points to). True when it is gone (or was not there).
bool RemoveFolderTree(const std::string& path);

} // namespace platform
