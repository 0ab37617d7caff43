// The user's ledger of named temporaries: one text file, "temporaries" in the private work folder
// (PrivateWorkFolder()), that every run of the user shares, and a lock file beside it.
//
// A run records each hidden name it is about to make (".pvx-XXXXXX", before its file exists) and
// then the file it made (device, inode and path), under its owner: a file "owner-XXXXXX" beside the
// ledger that the run holds locked while it lives. A record goes when its temporary is put in place
// or removed; what stays after a run ended (a kill) is removed by the next clean-up of its folder,
// by that record only, never by the shape of a name (a user's file may look the same), and never
// while its run lives.
#pragma once

#include <set>
#include <string>

namespace platform {

class TemporaryLedger {
public:
    // The beginning of every hidden name a temporary takes.
    static constexpr const char* kHiddenPrefix = ".pvx-";
    // The device and inode of a record made before its file: the file is made next.
    static constexpr unsigned long long kNotMadeYet = 0;

    // Records `path` (the file of `device` and `inode`, or kNotMadeYet for both when its file is
    // not made yet) as this run's: the ledger gets one whole line. False with errno set (ECANCELED
    // on a stop signal while another process held the ledger).
    static bool Record(const std::string& path, unsigned long long device, unsigned long long inode);
    // Records the open file `fd` under `path`.
    static bool RecordOpenFile(const std::string& path, int fd);
    // Drops this run's records of `path`: its temporary was put in place or removed. An emptied
    // ledger is removed. False with errno set when the ledger cannot be rewritten (the records stay
    // for a clean-up once this run has ended).
    static bool Forget(const std::string& path);
    // The same for many paths at once: the ledger is rewritten once.
    static bool Forget(const std::set<std::string>& paths);
    // Removes the named temporaries that the ledger records in one of `folders` (or in a folder
    // above one of them, where a temporary waits while the folders of its name are not made yet)
    // and whose run has ended: only a file that is still the very one recorded goes. Records of
    // ended runs whose files are gone are dropped; a live run's records stay whatever they name.
    // The ledger is read line by line (its size costs no memory). False with errno set when the
    // ledger cannot be read or rewritten, or (ECANCELED) when a stop signal came while another
    // process held it.
    static bool RemoveLeftovers(const std::set<std::string>& folders);
    // The ledger's path (PrivateWorkFolder()/temporaries).
    static std::string Path();
};

} // namespace platform
