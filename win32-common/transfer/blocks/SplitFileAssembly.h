// What the parsers of one download wrote of the files that travel in parts (items with an
// offset): the ranges each file has, the blocks that brought them, the parts that contradict
// them, and the rebuild of the files found damaged. Blocks are fetched and unpacked in any order,
// several at once, so the part at offset 0 may come after later parts of the same file: a file is
// changed (Modify) only once its parts join up from its start. The bytes themselves are in the
// files' temporaries (SplitFileTemporaries); this record holds no file open and reads none.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class SplitFileAssembly {
public:
    // What arrived of one file.
    struct Record {
        std::map<int64_t, int64_t> parts; // begin -> end of the disjoint ranges written
        int partCount = 0;                // parts written
        std::string conflict;             // why a part was refused (see MarkConflict)
        bool rewritten = false;
        bool changesPending = false;
        std::set<std::string> blocks; // the blocks that brought its parts

        // True for a file whose parts join up from byte 0 and that no part contradicts.
        bool JoinsUpFromStart() const;
        // The end of the bytes from byte 0 on (0 when the start never came).
        int64_t End() const;
        // A file that came as one part from its start, too short to hold a DICOM element after
        // the preamble and its prefix: a part that has nothing to be judged by.
        bool HoldsNoElementAlone() const;
        // One part alone from byte 0 (a file that travels in parts never arrives so).
        bool OnePartFromStart() const;
    };

    // A split file found damaged once every block is in: a part missing, parts that contradict
    // each other, DICOM elements that end past its last byte, or a file that arrived as one part
    // alone holding just the start another damaged file lacks or no DICOM element at all (a part's
    // name or offset damaged on the way, which no MD5 covers).
    struct DamagedFile {
        std::string path;
        std::string cause;            // in words, naming the file
        std::set<std::string> blocks; // the blocks that brought its parts
    };
    // How a file is judged once the download has every part.
    struct Judgement {
        std::string cause;
        bool stray = false; // one part alone: the start another file lacks, or no element at all
    };

    // True when this download recorded a part (or a refused part) of the file.
    bool Has(const std::string& path) const;
    // Records the bytes [offset, offset + size) of the file, and the block (its id; empty when
    // unknown) that brought them.
    void AddPart(const std::string& path, int64_t offset, int64_t size, const std::string& block = {});
    // True when [offset, offset + size) meets bytes of the file written before.
    bool Overlaps(const std::string& path, int64_t offset, int64_t size) const;
    bool JoinsUpFromStart(const std::string& path) const;
    // A part the block `block` brought contradicts the parts the file has (it meets their bytes,
    // or comes after the file was completed and changed): one of them was placed wrong on the way
    // (an offset or a name damaged, which no MD5 covers), and nothing tells which. The part is not
    // written; the file is found damaged once every block is in, with every block that brought a
    // part of it, and is rebuilt from those blocks fetched again. `cause` names the file and the
    // bytes.
    void MarkConflict(const std::string& path, const std::string& block, const std::string& cause);
    // The file was rewritten after its parts joined up; a part that arrives after that cannot be
    // placed any more.
    void MarkRewritten(const std::string& path);
    bool WasRewritten(const std::string& path) const;
    // The server's changes could not be made to the file as it stands; a file still so once every
    // part came is never placed.
    void MarkChangesPending(const std::string& path);
    // Where the parts of the file `key` (its name in the download) are written: `proposed` for its
    // first part, and the same path for every later part, whichever folder the parser of a later
    // block would have chosen.
    std::string PathOfParts(const std::string& key, const std::string& proposed);

    // A whole file took the name `path` while it is rebuilt: the parts its damaged fetch brought
    // were a whole file's bytes under a name or offset damaged on the way, and its record goes.
    // False (nothing changed) for a file not being rebuilt.
    bool ForgetRebuilt(const std::string& path);
    // The blocks of the damaged files are fetched again: each of these files is rebuilt from the
    // parts of those fetches alone (what the damaged fetch recorded of it is forgotten), and until
    // EndRebuild the parsers write nothing else (no whole file, no part of another file). A file
    // no fetched block names again was a name damaged on the way: it is dropped.
    void StartRebuild(const std::vector<std::string>& paths);
    void EndRebuild();
    bool Rebuilding() const;
    // False for a part that a rebuild does not take (its file is not rebuilt).
    bool TakesPartOf(const std::string& path) const;
    // True while a file without its temporary still waits (it is being rebuilt, or a part of it
    // was refused).
    bool HasWaiting() const;

    // A copy of every file's record, to be judged without the lock.
    std::map<std::string, Record> Records() const;
    // The fault that keeps the file from its place whatever its bytes hold (a part refused, a part
    // missing, one part alone too short to be the DICOM file its name says it is), or none. A file
    // that came as one part from its start and is not judged so is a whole file.
    static std::optional<std::string> FaultOf(const std::string& path, const Record& record);
    // True for a name that says the file is DICOM: a ".dcm" or ".dicom" extension, or none at all
    // (the File IDs of a disc, the names the download makes up for unnamed items).
    static bool NameClaimsDicom(const std::string& path);
    // The cause for a file whose DICOM elements go on past its last part (`cut` names them).
    static std::string CutShortCause(const std::string& path, const Record& record, const std::string& cut);
    // Adds to `damaged` each file of `unplaced` that arrived as one part alone holding just the
    // start one of the damaged files lacks (a first part whose name was damaged on the way: it is
    // judged with the file it belongs to, never placed alone).
    static void AddStrayStarts(const std::map<std::string, Record>& records,
                               const std::set<std::string>& unplaced,
                               std::map<std::string, Judgement>& damaged);

private:
    mutable std::mutex m_lock;
    std::map<std::string, Record> m_files;
    std::map<std::string, std::string> m_partPaths; // name in the download -> path
    std::set<std::string> m_rebuilding;
};
