// What a program asks of the disk and of the server, in the order it happens: the syncs of files
// and folders, the names given to files, and the requests that tell the server a transfer is
// complete. The test program that links DiskCallLog.cpp takes fsync, fdatasync, linkat, rename,
// renameat, renameat2, mkdir, mkdirat and send in its own place: each hands the call on to the C
// library and, while a log is open, records it. Link it into one test program only, never into the
// agent.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace outputtest {

// A file or folder by what it is, not by a name: every name of a file shares it, and so does the
// descriptor it was written through.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// The file or folder a path names (the link itself for a link); all zero when there is none.
FileId FileIdOf(const std::string& path);

struct DiskCall {
    enum class Kind {
        Sync,    // fsync or fdatasync of a file or folder that returned 0
        Link,    // linkat that gave a file a name
        Rename,  // rename, renameat or renameat2 that gave a file a name
        Mkdir,   // mkdir or mkdirat that made a folder
        Complete // send of a request that tells the server the transfer is complete
    };
    Kind kind = Kind::Sync;
    // Ticks of one clock shared by all threads: taken before the call began and after it had
    // returned, so that "a ended before b began" holds only for calls that did not overlap.
    uint64_t begun = 0;
    uint64_t ended = 0;
    // Sync: what was synced. Link, Rename, Mkdir: the file or folder that got the name.
    FileId file;
    bool folder = false;
    // Link, Rename, Mkdir: the folder that holds the new name.
    FileId parent;
    // The synced descriptor's path or the name given (for messages).
    std::string path;

    bool Named() const { return kind == Kind::Link || kind == Kind::Rename || kind == Kind::Mkdir; }
};

// Records the calls of every thread while it lives; one log at a time.
class DiskCallLog {
public:
    DiskCallLog();
    ~DiskCallLog();
    DiskCallLog(const DiskCallLog&) = delete;
    DiskCallLog& operator=(const DiskCallLog&) = delete;

    // The calls recorded so far, in the order they ended.
    std::vector<DiskCall> Calls() const;
};

// While it lives, every fsync or fdatasync of a folder for which `fails` (given the folder's path)
// is true fails with `err`, as a disk that reports an input/output error does; whether a log is
// open or not.
class FolderSyncFault {
public:
    FolderSyncFault(std::function<bool(const std::string& folder)> fails, int err);
    ~FolderSyncFault();
    FolderSyncFault(const FolderSyncFault&) = delete;
    FolderSyncFault& operator=(const FolderSyncFault&) = delete;
};

} // namespace outputtest
