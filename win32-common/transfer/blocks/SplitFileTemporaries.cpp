/*
 * Keeps, for each file that arrives in parts, the temporary its parts are written to until it is
 * placed or discarded. A caller first takes a Hold, which keeps that file's bytes to itself, and
 * passes it to the calls that open, replace, cut, place or drop the temporary. Locks are taken in
 * one order here: the file's bytes, then m_creation, then m_lock. Which temporary an entry has
 * changes only under both its Hold and m_lock, so either one is enough to look at it.
 */
#include "transfer/blocks/SplitFileTemporaries.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

SplitFileTemporaries::Hold::Hold(std::string path, Entry& entry)
    : m_path(std::move(path)), m_entry(&entry), m_bytes(entry.bytes) {}

const SplitFileTemporaries::Hold& SplitFileTemporaries::Holds::Of(const std::string& path) const {
    return m_holds.at(path);
}

SplitFileTemporaries::Entry& SplitFileTemporaries::EntryOf(const std::string& path) {
    std::lock_guard guard(m_lock);
    // Makes the entry on first use. m_lock is let go on return, so waiting for one file's bytes in
    // Hold does not block the others.
    return m_files[path];
}

SplitFileTemporaries::Hold SplitFileTemporaries::HoldFile(const std::string& path) {
    return Hold(path, EntryOf(path));
}

SplitFileTemporaries::Holds SplitFileTemporaries::HoldFiles(std::vector<std::string> paths) {
    // One order for every caller keeps two callers with overlapping sets from waiting on each
    // other, and a path named twice would ask for bytes already held: b, a, b becomes a, b.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    Holds holds;
    for (const std::string& path : paths) {
        holds.m_holds.emplace(path, HoldFile(path));
    }
    return holds;
}

void SplitFileTemporaries::SetDurability(platform::Durability durability) {
    std::lock_guard guard(m_lock);
    m_durability = durability;
}

platform::Durability SplitFileTemporaries::Durability() const {
    std::lock_guard guard(m_lock);
    return m_durability;
}

int SplitFileTemporaries::OpenPart(const Hold& file) {
    Entry& entry = *file.m_entry;
    if (!entry.working.Valid()) {
        // Made with no folder of its own yet; none is removed for lack of files meanwhile.
        std::lock_guard creation(m_creation);
        platform::Durability durability;
        {
            std::lock_guard guard(m_lock);
            if (m_removed) {
                errno = ECANCELED;
                return -1;
            }
            durability = m_durability;
        }
        platform::TemporaryOutputFile made;
        if (!made.Create(file.Path(), durability, platform::TargetFolder::MadeOnCommit)) {
            return -1;
        }
        std::lock_guard guard(m_lock);
        // RemoveAll may have run while Create worked without m_lock. If it runs only after this
        // check, it finds the entry and discards the temporary once this Hold ends.
        if (m_removed) {
            errno = ECANCELED;
            return -1; // `made` goes with its bytes
        }
        entry.working = std::move(made);
    } else {
        std::lock_guard guard(m_lock);
        if (m_removed) {
            errno = ECANCELED;
            return -1;
        }
    }
    // A description of its own: each part moves to its offset apart from the others.
    return ::open(entry.working.PathForWriters().c_str(), O_WRONLY | O_CLOEXEC);
}

std::string SplitFileTemporaries::CurrentName(const Hold& file) const {
    const Entry& entry = *file.m_entry;
    return entry.working.Valid() ? entry.working.PathForWriters() : file.Path();
}

bool SplitFileTemporaries::ReplaceWorking(const Hold& file, platform::TemporaryOutputFile& replacement) {
    Entry& entry = *file.m_entry;
    std::lock_guard guard(m_lock);
    if (!entry.working.Valid()) {
        return false;
    }
    entry.working = std::move(replacement);
    return true;
}

bool SplitFileTemporaries::Waits(const std::string& path) const {
    std::lock_guard guard(m_lock);
    const auto found = m_files.find(path);
    return found != m_files.end() && found->second.working.Valid();
}

std::vector<std::string> SplitFileTemporaries::Waiting() const {
    std::lock_guard guard(m_lock);
    std::vector<std::string> waiting;
    for (const auto& [path, entry] : m_files) {
        if (entry.working.Valid()) {
            waiting.push_back(path);
        }
    }
    return waiting;
}

bool SplitFileTemporaries::WhenNoneWaits(const std::function<bool()>& waitingElsewhere,
                                         const std::function<void()>& action) {
    // Kept from the check through the action, so that OpenPart cannot make a temporary in between.
    std::lock_guard creation(m_creation);
    if (!Waiting().empty() || waitingElsewhere()) {
        return false;
    }
    action();
    return true;
}

bool SplitFileTemporaries::CutAfter(const Hold& file, int64_t end) {
    return ::ftruncate(file.m_entry->working.Fd(), end) == 0;
}

bool SplitFileTemporaries::Place(const Hold& file) {
    // The syncs and the rename run with this file's bytes held alone, and no temporary made
    // meanwhile: the folders the file goes to are made now, and no one removes them for lack of
    // files (WhenNoneWaits).
    std::lock_guard creation(m_creation);
    platform::TemporaryOutputFile placing;
    {
        // m_lock covers only the move; the slow commit runs without it, so other files can still
        // be looked up.
        std::lock_guard guard(m_lock);
        placing = std::move(file.m_entry->working);
    }
    return placing.Commit();
}

void SplitFileTemporaries::Discard(const Hold& file) {
    // Declared before the guard and so destroyed after it: the old temporary goes once m_lock is
    // free.
    platform::TemporaryOutputFile gone;
    std::lock_guard guard(m_lock);
    gone = std::move(file.m_entry->working);
}

void SplitFileTemporaries::RemoveAll() {
    std::vector<std::string> paths;
    {
        std::lock_guard guard(m_lock);
        m_removed = true;
        for (const auto& entry : m_files) {
            paths.push_back(entry.first);
        }
    }
    // Works from the copied list without m_lock, because HoldFile takes that lock itself and may
    // wait for a writer who needs it to finish. A writer that comes later finds m_removed set and
    // is refused by OpenPart.
    for (const std::string& path : paths) {
        Discard(HoldFile(path));
    }
}
