// A new file that takes a name only once it is whole: it is made in the folder of the name it will
// have (or the nearest folder above, while that one is yet to be made: TargetFolder) and kept open
// while it is written, put under that name at once when finished (an older file or link of that
// name is replaced, never followed), and gone when it is given up or its owner goes.
//
// Where the file system can make a file without a name (O_TMPFILE), the file has none until it is
// put in place: a kill leaves nothing behind. Elsewhere it is made new (never an existing file,
// mode 0600) under a short hidden name of its own, ".pvx-XXXXXX", that fits in any folder whatever
// the length of the final name, and recorded in the user's ledger of temporaries (TemporaryLedger)
// until it is put in place or removed; so is the hidden name an unnamed file takes for a moment
// when it replaces an older file. What a killed run left is removed by that record only, and only
// once its run has ended.
#pragma once

#include "platform/core/FileDescriptor.h"

#include <cstdint>
#include <set>
#include <string>

namespace platform {

// Whether a file must be on the disk before it takes its name. A file that is handed on and then
// deleted (an image staged for a PACS, whose C-STORE response makes it durable there) needs no
// sync: it still takes its name only once whole.
enum class Durability { Durable, NotNeeded };

// Whether the folder of the target must exist when the file is made, or is made (with the folders
// above it that are missing, private to their owner) only when the file takes its name: a name
// whose file is never placed (found damaged on the way) then leaves no folder behind. Until then
// the file waits in the nearest folder that exists.
enum class TargetFolder { Exists, MadeOnCommit };

class TemporaryOutputFile {
public:
    TemporaryOutputFile() = default;
    ~TemporaryOutputFile() { Discard(); }
    TemporaryOutputFile(TemporaryOutputFile&& other) noexcept;
    TemporaryOutputFile& operator=(TemporaryOutputFile&& other) noexcept;
    TemporaryOutputFile(const TemporaryOutputFile&) = delete;
    TemporaryOutputFile& operator=(const TemporaryOutputFile&) = delete;

    // Makes the file in the folder of `target` (see TargetFolder), private to its owner and open for
    // reading and writing. False with errno set; the object then holds nothing.
    bool Create(const std::string& target, Durability durability = Durability::Durable,
                TargetFolder targetFolder = TargetFolder::Exists);
    // Holds a file: open, or set aside (SetAside).
    bool Valid() const { return m_fd.Valid() || m_setAside; }
    // The open descriptor (its position starts at 0); -1 once set aside.
    int Fd() const { return m_fd.Get(); }
    const std::string& Target() const { return m_target; }
    // A name that reaches this very file for a writer or reader that opens files by name; no other
    // file can be put in its place.
    std::string PathForWriters() const;
    // Starts writing the file's data out to the disk without waiting for it, so that a later sync
    // (SyncData or Commit) finds most of it done. A hint only: nothing is reported.
    void StartWriteback() noexcept;
    // Waits until the file's data are on the disk, for a writer that makes several files durable in
    // one go before it puts them under their names (the first such wait takes the others' metadata
    // with it). Commit then does not sync again: nothing may be written after this. False with
    // errno set (the file stays as it is, for the caller to give up).
    bool SyncData();
    // Lets go of the descriptor of a file that is whole, for a writer that holds more files than it
    // may keep open: an unnamed file takes a hidden name first (recorded in the ledger as a named
    // file is), and it waits under that name until Commit or Discard. Nothing may be written after
    // this. False with errno set (the file is removed then).
    bool SetAside();
    bool IsSetAside() const { return m_setAside; }
    // Puts the file under its target name and closes it; its data reach the disk before the name
    // (unless SyncData did so already, or it was made with Durability::NotNeeded). False with errno
    // set (the file is removed then, the target left as it was).
    bool Commit();
    // The same, with the ledger's record of a set-aside file's hidden name added to `records` for the
    // caller to forget (TemporaryLedger::Forget of them all at once) in place of one rewrite of the
    // ledger per file.
    bool Commit(std::set<std::string>& records);
    // Drops the ledger's records that Commit left to the caller.
    static bool ForgetRecords(const std::set<std::string>& records);
    // Closes and removes the file (nothing when there is none).
    void Discard() noexcept;

    // Makes every later Create use a named file, as on a file system without unnamed files (tests).
    static void UseNamedFilesOnly(bool namedOnly);
    // The named temporaries that runs which have ended left in `folders` (or above them) are removed
    // (TemporaryLedger::RemoveLeftovers).
    static bool RemoveRecordedLeftovers(const std::set<std::string>& folders);
    // The ledger's path (TemporaryLedger::Path).
    static std::string LedgerPath();

private:
    bool CreateNamed(const std::string& folder);
    bool CommitTo(std::set<std::string>* records);
    // Gives the open unnamed file a hidden name in the folder it waits in, recorded in the ledger.
    bool NameUnnamed();
    // Makes the data of a set-aside file durable (it is opened again for that).
    bool SyncSetAside();
    bool LinkUnnamed();
    bool LinkUnnamedThrough(const std::string& source);
    // Makes the missing folders of the target, each new name synced in its parent; false with errno
    // set.
    bool MakeTargetFolders();

    FileDescriptor m_fd;
    std::string m_target;
    std::string m_named; // the named file's path; empty for an unnamed file
    Durability m_durability = Durability::Durable;
    bool m_synced = false;      // SyncData made the data durable
    bool m_makeFolders = false; // TargetFolder::MadeOnCommit
    bool m_setAside = false;    // closed, waiting under m_named (SetAside)
};

} // namespace platform
