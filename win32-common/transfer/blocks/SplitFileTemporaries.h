// The temporary files the split files of one download are written into until the download has
// every part of them (in their folders, or the nearest folder above that exists while their own
// is made only as they are placed): no reader ever takes a file with parts missing for a finished
// one. Each file's bytes are reached only through a Hold of it, which keeps its other writers and
// its placing out: the bytes of one file are written, changed and placed apart from every other
// file's, and the record of all of them is locked only for the moment it is read or changed.
#pragma once

#include "platform/core/TemporaryOutputFile.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SplitFileTemporaries {
    struct Entry;

public:
    // The right to one file's bytes: held while a part is written into it, while it is changed,
    // judged or placed.
    class Hold {
    public:
        const std::string& Path() const { return m_path; }

    private:
        friend class SplitFileTemporaries;
        Hold(std::string path, Entry& entry);
        std::string m_path;
        Entry* m_entry;
        std::unique_lock<std::mutex> m_bytes;
    };
    // The holds of several files at once, taken in the order of their names (so that two threads
    // holding several never wait for each other).
    class Holds {
    public:
        // The hold of one of the files (which must be among them).
        const Hold& Of(const std::string& path) const;

    private:
        friend class SplitFileTemporaries;
        std::map<std::string, Hold> m_holds;
    };

    Hold HoldFile(const std::string& path);
    Holds HoldFiles(std::vector<std::string> paths);

    // What the temporaries need before they take their names (see DownloadParser::Options::OutputDurability).
    void SetDurability(platform::Durability durability);
    platform::Durability Durability() const;

    // A new descriptor for writing into the file's temporary file, which is made on its first
    // part; -1 with errno set when it cannot be made, or once RemoveAll ran.
    int OpenPart(const Hold& file);
    // A name through which the file's bytes are reached now (its temporary file until it is
    // placed). Valid while the hold is kept.
    std::string CurrentName(const Hold& file) const;
    // Makes `replacement` (a whole new version of the held file, made beside its final name) its
    // temporary file; false when it has none (placed or removed).
    bool ReplaceWorking(const Hold& file, platform::TemporaryOutputFile& replacement);
    // True while the file has a temporary that waits for its place.
    bool Waits(const std::string& path) const;
    // The files whose temporaries wait for their places.
    std::vector<std::string> Waiting() const;
    // Runs `action` when no temporary waits for its place, with none made until it returns (an
    // action that removes the folders a new temporary would be made in). False when one waits or
    // `waitingElsewhere` says something else waits: `action` was not run.
    bool WhenNoneWaits(const std::function<bool()>& waitingElsewhere, const std::function<void()>& action);

    // Cuts the bytes past `end` from the held file's temporary: bytes written there never belong
    // to the file. False with errno set when it cannot be done.
    bool CutAfter(const Hold& file, int64_t end);
    // Puts the held file under its name; false with errno set when it cannot be done.
    bool Place(const Hold& file);
    // Removes the held file's temporary, if any.
    void Discard(const Hold& file);
    // After a failure or a cancel: removes every temporary file, so no file with missing parts
    // stays behind (a new run fetches every block again); no part is written after that.
    void RemoveAll();

private:
    struct Entry {
        std::mutex bytes;                      // held by the file's Hold
        platform::TemporaryOutputFile working; // changed with the bytes held and m_lock held
    };
    Entry& EntryOf(const std::string& path);

    mutable std::mutex m_creation; // held while a temporary is made
    mutable std::mutex m_lock;
    std::map<std::string, Entry> m_files; // entries are never erased: a Hold keeps its own
    bool m_removed = false;
    platform::Durability m_durability = platform::Durability::Durable;
};
