// The registry that the parsers of one download share: the names every block gave (so that the
// names made up for unnamed items never fall on another block's file), the folders written into
// (their leftovers removed and their names made durable at the end), and the files that travel in
// parts, each written into a temporary file until the download places it (its folder made only
// then).
#pragma once

#include "platform/core/TemporaryOutputFile.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// What the parsers of one download wrote of the files that travel in parts (items with an
// offset). Blocks are fetched and unpacked in any order, several at once, so the part at offset
// 0 may come after later parts of the same file: only the first part of a file this download
// writes empties what an older file left there, and a file is changed (Modify) only once its
// parts join up from its start.
class DownloadFileRegistry {
public:
    DownloadFileRegistry();
    // Held while a part is written or a split file is changed.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_lock); }
    // With the lock held: true when this download wrote no part of the file yet.
    bool IsNew(const std::string& path) const { return m_files.find(path) == m_files.end(); }
    // With the lock held: records the bytes [offset, offset + size) of the file, and the block
    // (its id; empty when unknown) that brought them.
    void AddPart(const std::string& path, int64_t offset, int64_t size, const std::string& block = {});
    // With the lock held: true when [offset, offset + size) meets bytes of the file written
    // before.
    bool Overlaps(const std::string& path, int64_t offset, int64_t size) const;
    // With the lock held: true for a file of this download whose parts join up from byte 0 (and
    // that no part contradicts, see MarkConflict).
    bool JoinsUpFromStart(const std::string& path) const;
    // With the lock held: a part the block `block` brought contradicts the parts the file has (it
    // meets their bytes, or comes after the file was completed and changed): one of them was placed
    // wrong on the way (an offset or a name damaged, which no MD5 covers), and nothing tells which.
    // The part is not written; the file is found damaged once every block is in, with every block
    // that brought a part of it, and is rebuilt from those blocks fetched again. `cause` names the
    // file and the bytes.
    void MarkConflict(const std::string& path, const std::string& block, const std::string& cause);
    // With the lock held: whether the file was rewritten after its parts joined up; a part that
    // arrives after that cannot be placed any more.
    void MarkRewritten(const std::string& path) { m_files[path].rewritten = true; }
    // With the lock held: the server's changes could not be made to the file as it stands; a
    // file still so once every part came is never placed.
    void MarkChangesPending(const std::string& path) { m_files[path].changesPending = true; }
    bool WasRewritten(const std::string& path) const;

    // The names of every file the parsers of this download wrote, so that the names made up
    // for unnamed items never fall on a file of an earlier block: each block numbers its items
    // from the start again, and all blocks of a plain folder share it.
    // With the lock held: records a file this download writes; false when it was recorded
    // before.
    bool AddWrittenName(const std::string& path);
    // With the lock held: forgets names a block took but never wrote (it failed, and another
    // fetch of it takes them again), so the names a download gives do not depend on damage.
    void ReleaseNames(const std::vector<std::string>& paths);
    // With the lock held: true when this download already wrote a file of that name.
    bool WasWritten(const std::string& path) const { return m_written.count(path) != 0; }
    // With the lock held: the first number from `start` on whose name (`nameOf`) this download
    // has not written, which is then taken (the caller records its name). Numbers passed over
    // once are skipped at once later, so the items of a download cost time in proportion to
    // their count, however many blocks number them from the start.
    int TakeFreeNumber(int start, const std::function<std::string(int)>& nameOf);

    // A split file is written into a temporary file until the download has every part of it (in
    // its folder, or the nearest folder above that exists while its own is made only as the file
    // is placed): no reader ever takes a file with parts missing for a finished one.
    // With the lock held: a new descriptor for writing into the file's temporary file, which is
    // made on its first part; -1 with errno set when it cannot be made, or once RemoveAll ran.
    int OpenPart(const std::string& path);
    // With the lock held: a name through which the file's bytes are reached now (its temporary
    // file until it is placed).
    std::string CurrentName(const std::string& path) const;
    // With the lock held: when `current` is the CurrentName of a file not yet placed, makes
    // `replacement` (a whole new version of that file, made beside its final name) its
    // temporary file, and true; false otherwise.
    bool ReplaceWorking(const std::string& current, platform::TemporaryOutputFile& replacement);
    // With the lock held: the final name of the file whose CurrentName is `current` (or
    // `current` itself).
    std::string FinalNameOf(const std::string& current) const;
    // With the lock held: where the parts of the file `key` (its name in the download) are
    // written: `proposed` for its first part, and the same path for every later part, whichever
    // folder the parser of a later block would have chosen.
    std::string PathOfParts(const std::string& key, const std::string& proposed);
    // With the lock held: true while a split file waits for its place (its parts are in a
    // temporary file that its folder must keep until then).
    bool HasUnplaced() const;
    // A split file found damaged once every block is in: a part missing, parts that contradict each
    // other, DICOM elements that end past its last byte, or a file that arrived as one part alone
    // holding just the start another damaged file lacks or no DICOM element at all (a part's name
    // or offset damaged on the way, which no MD5 covers).
    struct DamagedFile {
        std::string path;
        std::string cause;            // in words, naming the file
        std::set<std::string> blocks; // the blocks that brought its parts
    };
    // Once the download has every part: the split files that cannot be placed as they stand.
    std::vector<DamagedFile> FindDamaged();
    // The blocks of the damaged files are fetched again: each of these files is rebuilt from the
    // parts of those fetches alone (what the damaged fetch wrote of it is removed), and until
    // EndRebuild the parsers write nothing else (no whole file, no part of another file). A file
    // no fetched block names again was a name damaged on the way: it is dropped.
    void StartRebuild(const std::vector<std::string>& paths);
    void EndRebuild();
    // With the lock held: true while a rebuild runs.
    bool Rebuilding() const { return !m_rebuilding.empty(); }
    // With the lock held: false for a part that a rebuild does not take (its file is not rebuilt).
    bool TakesPartOf(const std::string& path) const {
        return m_rebuilding.empty() || m_rebuilding.count(path) != 0;
    }
    // The files PlaceAll put under their names.
    std::vector<std::string> PlacedFiles();
    // The files PlaceAll could not put under their names.
    std::vector<std::string> NotPlacedFiles();
    // Once the download has every part (or every part it will get): renames each whole file into
    // place, then removes what an earlier run that was killed left in the folders of this download
    // (see RemoveLeftovers). False when a file is not placed: damaged (see DamagedFile), refused
    // the server's changes, or not renamed; each such file's temporary is removed, and `failure`
    // names every one with its cause, those that hold their start first (a file whose start never
    // came may be a name damaged on the way).
    bool PlaceAll(std::string& failure);
    // After a failure or a cancel: removes every temporary file, so no file with missing parts
    // stays behind (a new run fetches every block again); no part is written after that.
    void RemoveAll();
    // With the lock held: what the files need before they take their names (see
    // DownloadParser::OutputDurability); with Durability::NotNeeded neither they nor their
    // folders are synced.
    void SetDurability(platform::Durability durability) { m_durability = durability; }

private:
    struct File {
        std::map<int64_t, int64_t> parts; // begin -> end of the disjoint ranges written
        int partCount = 0;                // parts written
        std::string conflict;             // why a part was refused (see MarkConflict)
        bool rewritten = false;
        bool changesPending = false;
        std::set<std::string> blocks;          // the blocks that brought its parts
        platform::TemporaryOutputFile working; // not valid once placed or removed
    };
    // Removes, in each folder this download wrote into, the temporary files that runs which have
    // ended left there, as the ledger of temporaries records them, and makes each folder's names
    // durable. False with the cause in words when either cannot be done.
    bool RemoveLeftovers(std::string& failure);
    // With the lock held: the file as it stands cannot be placed (a part missing, or elements
    // that end past its last byte); `cause` then tells why. Bytes past the last part are cut.
    bool IsDamaged(const std::string& path, File& file, std::string& cause);
    // A file that came as one part from its start, too short to hold a DICOM element after the
    // preamble and its prefix: a part that has nothing to be judged by.
    static bool HoldsNoElementAlone(const File& file);
    // With the lock held: the files that cannot be placed as they stand, by path, with the cause:
    // each damaged one (IsDamaged), and each that arrived as one part alone holding just the start
    // that one of those lacks (a first part whose name was damaged on the way: it is judged with
    // the file it belongs to, never placed alone).
    struct Judgement {
        std::string cause;
        bool stray = false; // one part alone: the start another file lacks, or no element at all
    };
    std::map<std::string, Judgement> DamagedCauses();

    std::mutex m_lock;
    std::map<std::string, File> m_files;
    std::set<std::string> m_written;
    std::unordered_map<std::string, int> m_nextNumber;         // a name taken -> the number to try next
    std::unordered_map<std::string, std::string> m_finalNames; // CurrentName -> final name
    std::unordered_map<std::string, std::string> m_partPaths;  // name in the download -> path
    std::vector<std::string> m_placed;
    std::vector<std::string> m_notPlaced;
    std::set<std::string> m_rebuilding;
    bool m_removed = false;
    platform::Durability m_durability = platform::Durability::Durable;
};
