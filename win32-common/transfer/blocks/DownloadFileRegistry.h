// What the parsers of one download share of the files they write, each part with its own lock:
// the names every block took (DownloadNames), what arrived of the files that travel in parts
// (SplitFileAssembly), the temporaries those files wait in until the download places them
// (SplitFileTemporaries), and the clean-up of the folders written into at the end
// (DownloadFolderCleanup). The steps that need more than one of them (judging, rebuilding,
// placing, removing the split files) are here.
#pragma once

#include "transfer/blocks/DownloadNames.h"
#include "transfer/blocks/SplitFileAssembly.h"
#include "transfer/blocks/SplitFileTemporaries.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class DownloadFileRegistry {
public:
    using DamagedFile = SplitFileAssembly::DamagedFile;

    DownloadNames& Names() { return m_names; }
    SplitFileAssembly& Assembly() { return m_assembly; }
    SplitFileTemporaries& Temporaries() { return m_temporaries; }

    // True for a file of this download that travels in parts.
    bool IsSplitFile(const std::string& path) const;
    // What the files need before they take their names (see DownloadParser::Options::OutputDurability);
    // with Durability::NotNeeded neither they nor their folders are synced.
    void SetDurability(platform::Durability durability) { m_temporaries.SetDurability(durability); }
    // Runs `action` (the removal of folders) when no split file waits for its place (its parts in
    // a temporary file that its folder must keep until then, or its rebuild to come), with no
    // temporary made until it returns; false when one waits (`action` was not run).
    bool WhenNothingWaits(const std::function<void()>& action);

    // Once the download has every part: the split files that cannot be placed as they stand.
    std::vector<DamagedFile> FindDamaged();
    // The blocks of the damaged files are fetched again: each of these files is rebuilt from the
    // parts of those fetches alone (what the damaged fetch wrote of it is removed), and until
    // EndRebuild the parsers write nothing else (see SplitFileAssembly::StartRebuild).
    void StartRebuild(const std::vector<std::string>& paths);
    void EndRebuild() { m_assembly.EndRebuild(); }
    // A block fetched again placed a whole file under `path`: when that file was being rebuilt, its
    // damaged fetch had brought the whole file's bytes as a part (its name or offset damaged on the
    // way), and what is left of that record goes.
    void PlacedWhole(const std::string& path);
    // Once the download has every part (or every part it will get): renames each whole file into
    // place, then removes what an earlier run that was killed left in the folders of this download
    // (DownloadFolderCleanup). False when a file is not placed: damaged (see DamagedFile), refused
    // the server's changes, or not renamed; each such file's temporary is removed, and `failure`
    // names every one with its cause, those that hold their start first (a file whose start never
    // came may be a name damaged on the way).
    bool PlaceAll(std::string& failure);
    // The files PlaceAll put under their names.
    std::vector<std::string> PlacedFiles() const;
    // The files PlaceAll could not put under their names.
    std::vector<std::string> NotPlacedFiles() const;
    // After a failure or a cancel: removes every temporary file, so no file with missing parts
    // stays behind (a new run fetches every block again); no part is written after that.
    void RemoveAll() { m_temporaries.RemoveAll(); }

private:
    // The record of every split file that waits for its place or was refused a part, as it stands
    // once the download has every part.
    struct Unplaced {
        std::map<std::string, SplitFileAssembly::Record> records;
        std::set<std::string> waiting; // those with a temporary
        std::set<std::string> uncut;   // those CutPastParts could not cut
    };
    Unplaced TakeUnplaced() const;
    // Cuts from each temporary of a file whole from its start the bytes past its last part, each
    // with its file held alone.
    void CutPastParts(Unplaced& unplaced);
    // The files that cannot be placed as they stand, by path, with the cause: each damaged one,
    // and each that arrived as one part alone holding just the start one of those lacks. Reads
    // each file's bytes with that file held alone, and changes nothing.
    std::map<std::string, SplitFileAssembly::Judgement> Judge(const Unplaced& unplaced);
    // Places one file that is not damaged; false with `cause` naming why it is not placed.
    bool PlaceOne(const std::string& path, const SplitFileAssembly::Record& record, std::string& cause);

    DownloadNames m_names;
    SplitFileAssembly m_assembly;
    SplitFileTemporaries m_temporaries;
    mutable std::mutex m_resultLock;
    std::vector<std::string> m_placed;
    std::vector<std::string> m_notPlaced;
};
