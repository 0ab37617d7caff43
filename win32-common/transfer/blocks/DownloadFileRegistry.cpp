#include "transfer/blocks/DownloadFileRegistry.h"

#include "DovrelBase/cpp/StringFormat.h"
#include "model/DicomLengthCheck.h"
#include "platform/core/LocalFault.h"
#include "transfer/blocks/DownloadFolderCleanup.h"

#include <cerrno>
#include <cstring>

bool DownloadFileRegistry::IsSplitFile(const std::string& path) const {
    return m_assembly.Has(path) || m_temporaries.Waits(path);
}

bool DownloadFileRegistry::WhenNothingWaits(const std::function<void()>& action) {
    return m_temporaries.WhenNoneWaits([this] { return m_assembly.HasWaiting(); }, action);
}

DownloadFileRegistry::Unplaced DownloadFileRegistry::TakeUnplaced() const {
    Unplaced unplaced;
    const std::vector<std::string> waiting = m_temporaries.Waiting();
    unplaced.waiting.insert(waiting.begin(), waiting.end());
    for (auto& [path, record] : m_assembly.Records()) {
        if (unplaced.waiting.count(path) != 0 || !record.conflict.empty()) {
            unplaced.records.emplace(path, std::move(record));
        }
    }
    // A temporary whose part was never recorded (its write failed) holds no byte of the file.
    for (const std::string& path : waiting) {
        unplaced.records.try_emplace(path);
    }
    return unplaced;
}

void DownloadFileRegistry::CutPastParts(Unplaced& unplaced) {
    for (const auto& [path, record] : unplaced.records) {
        // Nothing past the last byte a part brought: bytes written there never belong to the file
        // (a file changed once whole was written anew, to its own length). Only a file whole from
        // its start is cut; one that cannot be is not judged by its bytes (placing it tells why).
        if (record.rewritten || SplitFileAssembly::FaultOf(path, record)) {
            continue;
        }
        if (!m_temporaries.CutAfter(m_temporaries.HoldFile(path), record.End())) {
            unplaced.uncut.insert(path);
        }
    }
}

std::map<std::string, SplitFileAssembly::Judgement> DownloadFileRegistry::Judge(const Unplaced& unplaced) {
    std::map<std::string, SplitFileAssembly::Judgement> damaged;
    for (const auto& [path, record] : unplaced.records) {
        if (const auto fault = SplitFileAssembly::FaultOf(path, record)) {
            damaged.emplace(path, SplitFileAssembly::Judgement{*fault, record.HoldsNoElementAlone()});
            continue;
        }
        if (unplaced.uncut.count(path) != 0) {
            continue;
        }
        const SplitFileTemporaries::Hold file = m_temporaries.HoldFile(path);
        if (const Outcome ends = DicomLengthCheck::EndsInside(m_temporaries.CurrentName(file)); !ends) {
            damaged.emplace(path, SplitFileAssembly::Judgement{
                                      SplitFileAssembly::CutShortCause(path, record, ends.Words()),
                                      record.HoldsNoElementAlone()});
        }
    }
    SplitFileAssembly::AddStrayStarts(unplaced.records, unplaced.waiting, damaged);
    return damaged;
}

std::vector<DownloadFileRegistry::DamagedFile> DownloadFileRegistry::FindDamaged() {
    Unplaced unplaced = TakeUnplaced();
    CutPastParts(unplaced);
    std::vector<DamagedFile> damaged;
    for (auto& [path, judgement] : Judge(unplaced)) {
        damaged.push_back({path, judgement.cause, unplaced.records.at(path).blocks});
    }
    return damaged;
}

void DownloadFileRegistry::StartRebuild(const std::vector<std::string>& paths) {
    std::vector<std::string> known;
    for (const std::string& path : paths) {
        if (IsSplitFile(path)) {
            known.push_back(path);
        }
    }
    // Their bytes go first: a rebuilt file takes a new temporary with its first fresh part.
    for (const std::string& path : known) {
        m_temporaries.Discard(m_temporaries.HoldFile(path));
    }
    m_assembly.StartRebuild(known);
}

void DownloadFileRegistry::PlacedWhole(const std::string& path) {
    if (m_assembly.ForgetRebuilt(path)) {
        m_temporaries.Discard(m_temporaries.HoldFile(path));
    }
}

bool DownloadFileRegistry::PlaceOne(const std::string& path, const SplitFileAssembly::Record& record,
                                    std::string& cause) {
    const SplitFileTemporaries::Hold file = m_temporaries.HoldFile(path);
    if (record.changesPending && !record.rewritten) {
        m_temporaries.Discard(file);
        cause = StringFormat("the server's changes cannot be made to %s: it is not a readable DICOM "
                             "file once whole; it is not put in place",
                             path.c_str());
        return false;
    }
    if (!record.rewritten && !m_temporaries.CutAfter(file, record.End())) {
        const int err = errno;
        m_temporaries.Discard(file);
        cause = StringFormat("%s cannot be put in place: %s", path.c_str(), std::strerror(err));
        return false;
    }
    if (m_temporaries.Place(file)) {
        return true;
    }
    const int err = errno;
    const std::string words = platform::DescribeErrnoFault(err, path);
    cause = words.empty() ? StringFormat("%s cannot be put in place: %s", path.c_str(), std::strerror(err))
                          : words;
    return false;
}

bool DownloadFileRegistry::PlaceAll(std::string& failure) {
    Unplaced unplaced = TakeUnplaced();
    CutPastParts(unplaced);
    const std::map<std::string, SplitFileAssembly::Judgement> damaged = Judge(unplaced);
    // Every file not placed is named: first those that hold their start, then those whose start
    // never came (perhaps only a name damaged on the way made them up), then the first parts that
    // came alone (which belong to another file).
    std::vector<std::string> causes[3];
    std::vector<std::string> placed;
    std::vector<std::string> notPlaced;
    for (const auto& [path, record] : unplaced.records) {
        std::string cause;
        bool stray = false;
        // A damaged file never gets its name: the download failed for that image.
        if (const auto found = damaged.find(path); found != damaged.end()) {
            m_temporaries.Discard(m_temporaries.HoldFile(path));
            cause = found->second.cause;
            stray = found->second.stray;
        } else if (PlaceOne(path, record, cause)) {
            placed.push_back(path);
            continue;
        }
        const bool withStart = !record.parts.empty() && record.parts.begin()->first == 0;
        causes[stray ? 2 : withStart ? 0 : 1].push_back(cause);
        notPlaced.push_back(path);
    }
    {
        std::lock_guard guard(m_resultLock);
        m_placed.insert(m_placed.end(), placed.begin(), placed.end());
        m_notPlaced.insert(m_notPlaced.end(), notPlaced.begin(), notPlaced.end());
    }
    failure.clear();
    for (const std::vector<std::string>& group : causes) {
        for (const std::string& cause : group) {
            failure += (failure.empty() ? "" : "; ") + cause;
        }
    }
    // The files placed are made durable whatever became of the others.
    std::string leftovers;
    const bool cleaned =
        DownloadFolderCleanup::Finish(m_names.Folders(), m_temporaries.Durability(), leftovers);
    if (!cleaned) {
        failure += (failure.empty() ? "" : "; ") + leftovers;
    }
    return NotPlacedFiles().empty() && cleaned;
}

std::vector<std::string> DownloadFileRegistry::PlacedFiles() const {
    std::lock_guard guard(m_resultLock);
    return m_placed;
}

std::vector<std::string> DownloadFileRegistry::NotPlacedFiles() const {
    std::lock_guard guard(m_resultLock);
    return m_notPlaced;
}
