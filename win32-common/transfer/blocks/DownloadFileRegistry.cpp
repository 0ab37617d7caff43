#include "transfer/blocks/DownloadFileRegistry.h"

#include "DovrelBase/cpp/StringFormat.h"
#include "model/DicomLengthCheck.h"
#include "platform/core/LocalFault.h"
#include "platform/core/SystemPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A file travels in parts only when it is larger than a block: one that came as a single part too
// short to hold a DICOM element after the preamble and its prefix has nothing to be judged by, and
// is never placed alone.
constexpr int64_t kFirstElementEnd = 128 + 4 + 8;

// "[begin, end)" of each range of a split file that arrived, or "none".
std::string RangesText(const std::map<int64_t, int64_t>& parts) {
    std::string text;
    for (const auto& [begin, end] : parts) {
        text += StringFormat("%s[%lld, %lld)", text.empty() ? "" : " ", static_cast<long long>(begin),
                             static_cast<long long>(end));
    }
    return text.empty() ? "none" : text;
}

} // namespace

DownloadFileRegistry::DownloadFileRegistry() {
    // Each split file stays open until the download places it, and a download may hold many: the
    // process may keep as many files open as the system lets it.
    static std::once_flag raised;
    std::call_once(raised, [] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

void DownloadFileRegistry::AddPart(const std::string& path, int64_t offset, int64_t size,
                                   const std::string& block) {
    File& file = m_files[path];
    if (!block.empty()) {
        file.blocks.insert(block);
    }
    ++file.partCount;
    // The ranges stay disjoint and sorted: the new one takes in those it touches.
    auto& parts = file.parts;
    int64_t begin = offset;
    int64_t end = offset + size;
    auto next = parts.upper_bound(begin);
    if (next != parts.begin()) {
        const auto before = std::prev(next);
        if (before->second >= begin) {
            begin = before->first;
            end = std::max(end, before->second);
            next = parts.erase(before);
        }
    }
    while (next != parts.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = parts.erase(next);
    }
    parts.emplace(begin, end);
}

bool DownloadFileRegistry::JoinsUpFromStart(const std::string& path) const {
    const auto found = m_files.find(path);
    return found != m_files.end() && found->second.conflict.empty() && found->second.parts.size() == 1 &&
           found->second.parts.begin()->first == 0;
}

void DownloadFileRegistry::MarkConflict(const std::string& path, const std::string& block,
                                        const std::string& cause) {
    File& file = m_files[path];
    if (!block.empty()) {
        file.blocks.insert(block);
    }
    if (file.conflict.empty()) {
        file.conflict = cause;
    }
}

bool DownloadFileRegistry::WasRewritten(const std::string& path) const {
    const auto found = m_files.find(path);
    return found != m_files.end() && found->second.rewritten;
}

bool DownloadFileRegistry::Overlaps(const std::string& path, int64_t offset, int64_t size) const {
    const auto found = m_files.find(path);
    if (found == m_files.end()) {
        return false;
    }
    const auto& parts = found->second.parts;
    const int64_t end = offset + size;
    auto next = parts.upper_bound(offset);
    if (next != parts.begin() && std::prev(next)->second > offset) {
        return true;
    }
    return next != parts.end() && next->first < end;
}

bool DownloadFileRegistry::AddWrittenName(const std::string& path) {
    return m_written.insert(path).second;
}

void DownloadFileRegistry::ReleaseNames(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return;
    }
    for (const std::string& path : paths) {
        m_written.erase(path);
    }
    // The shortcuts past taken numbers may lead past a name now free: they are made again as the
    // numbers are taken.
    m_nextNumber.clear();
}

int DownloadFileRegistry::TakeFreeNumber(int start, const std::function<std::string(int)>& nameOf) {
    std::vector<std::string> passed;
    int number = start;
    for (;;) {
        std::string name = nameOf(number);
        const auto next = m_nextNumber.find(name);
        if (next != m_nextNumber.end()) {
            number = next->second;
        } else if (WasWritten(name)) {
            m_nextNumber.emplace(name, number + 1);
            ++number;
        } else {
            break;
        }
        passed.push_back(std::move(name));
    }
    // Every name passed leads straight to the number taken, and that one to the next.
    for (const std::string& name : passed) {
        m_nextNumber[name] = number;
    }
    m_nextNumber[nameOf(number)] = number + 1;
    return number;
}

int DownloadFileRegistry::OpenPart(const std::string& path) {
    if (m_removed) {
        errno = ECANCELED;
        return -1;
    }
    File& file = m_files[path];
    if (!file.working.Valid()) {
        if (!file.working.Create(path, m_durability, platform::TargetFolder::MadeOnCommit)) {
            return -1;
        }
        m_finalNames[file.working.PathForWriters()] = path;
    }
    // A description of its own: each part moves to its offset apart from the others.
    return ::open(file.working.PathForWriters().c_str(), O_WRONLY | O_CLOEXEC);
}

std::string DownloadFileRegistry::CurrentName(const std::string& path) const {
    const auto found = m_files.find(path);
    return found == m_files.end() || !found->second.working.Valid() ? path
                                                                    : found->second.working.PathForWriters();
}

bool DownloadFileRegistry::ReplaceWorking(const std::string& current,
                                          platform::TemporaryOutputFile& replacement) {
    const auto name = m_finalNames.find(current);
    if (name == m_finalNames.end()) {
        return false;
    }
    const auto found = m_files.find(name->second);
    if (found == m_files.end() || !found->second.working.Valid()) {
        return false;
    }
    const std::string path = name->second;
    m_finalNames.erase(name);
    found->second.working = std::move(replacement);
    m_finalNames[found->second.working.PathForWriters()] = path;
    return true;
}

std::string DownloadFileRegistry::FinalNameOf(const std::string& current) const {
    const auto found = m_finalNames.find(current);
    return found == m_finalNames.end() ? current : found->second;
}

std::string DownloadFileRegistry::PathOfParts(const std::string& key, const std::string& proposed) {
    return m_partPaths.emplace(key, proposed).first->second;
}

bool DownloadFileRegistry::HasUnplaced() const {
    // A file being rebuilt has no temporary until its first fresh part: its folder stays too.
    return !m_rebuilding.empty() || std::any_of(m_files.begin(), m_files.end(), [](const auto& entry) {
        return entry.second.working.Valid() || !entry.second.conflict.empty();
    });
}

std::vector<std::string> DownloadFileRegistry::PlacedFiles() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_placed;
}

std::vector<std::string> DownloadFileRegistry::NotPlacedFiles() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_notPlaced;
}

bool DownloadFileRegistry::IsDamaged(const std::string& path, File& file, std::string& cause) {
    if (!file.conflict.empty()) {
        cause = file.conflict;
        return true;
    }
    if (!JoinsUpFromStart(path)) {
        cause = StringFormat("%s is missing part(s): it arrived as bytes %s only, and is not put in place",
                             path.c_str(), RangesText(file.parts).c_str());
        return true;
    }
    // Nothing past the last byte a part brought: bytes written there never belong to the file
    // (a file changed once whole was written anew, to its own length).
    const int64_t end = file.parts.begin()->second;
    if (HoldsNoElementAlone(file)) {
        cause = StringFormat("%s arrived as bytes [0, %lld) alone, which hold no DICOM element: its other "
                             "parts never came, or its name was damaged on the way; it is not put in place",
                             path.c_str(), static_cast<long long>(end));
        return true;
    }
    if (!file.rewritten && ::ftruncate(file.working.Fd(), end) != 0) {
        return false; // not damage: placing it tells the cause
    }
    std::string cut;
    if (!DicomLengthCheck::EndsInside(file.working.PathForWriters(), cut)) {
        cause = StringFormat("%s is missing its last part(s): it arrived as bytes [0, %lld) only, and "
                             "its DICOM elements go on past them (%s); it is not put in place",
                             path.c_str(), static_cast<long long>(end), cut.c_str());
        return true;
    }
    return false;
}

bool DownloadFileRegistry::HoldsNoElementAlone(const File& file) {
    return file.partCount == 1 && file.parts.size() == 1 && file.parts.begin()->first == 0 &&
           file.parts.begin()->second < kFirstElementEnd;
}

std::map<std::string, DownloadFileRegistry::Judgement> DownloadFileRegistry::DamagedCauses() {
    std::map<std::string, Judgement> damaged;
    // The start each damaged file lacks (the first byte it has) -> that file.
    std::map<int64_t, std::string> startsLacking;
    for (auto& [path, file] : m_files) {
        std::string cause;
        if ((file.working.Valid() || !file.conflict.empty()) && IsDamaged(path, file, cause)) {
            damaged.emplace(path, Judgement{cause, HoldsNoElementAlone(file)});
            if (!file.parts.empty() && file.parts.begin()->first > 0) {
                startsLacking.emplace(file.parts.begin()->first, path);
            }
        }
    }
    // A file that travels in parts never arrives as one part: one that did, holding exactly the
    // start another file lacks, is that file's first part under a name damaged on the way (its
    // bytes may hold no DICOM element to judge it by).
    for (auto& [path, file] : m_files) {
        if (!file.working.Valid() || damaged.count(path) != 0 || file.partCount != 1 ||
            file.parts.size() != 1 || file.parts.begin()->first != 0) {
            continue;
        }
        const int64_t end = file.parts.begin()->second;
        const auto lacking = startsLacking.find(end);
        if (lacking != startsLacking.end()) {
            damaged.emplace(
                path,
                Judgement{StringFormat("%s arrived as bytes [0, %lld) alone, the start that "
                                       "%s lacks: a part whose name was damaged on the way; "
                                       "it is not put in place",
                                       path.c_str(), static_cast<long long>(end), lacking->second.c_str()),
                          true});
        }
    }
    return damaged;
}

std::vector<DownloadFileRegistry::DamagedFile> DownloadFileRegistry::FindDamaged() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<DamagedFile> damaged;
    for (auto& [path, judgement] : DamagedCauses()) {
        damaged.push_back({path, judgement.cause, m_files[path].blocks});
    }
    return damaged;
}

void DownloadFileRegistry::StartRebuild(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::string& path : paths) {
        const auto found = m_files.find(path);
        if (found == m_files.end()) {
            continue;
        }
        // The record stays (the file is still one that travels in parts), its bytes go.
        File& file = found->second;
        if (file.working.Valid()) {
            m_finalNames.erase(file.working.PathForWriters());
            file.working.Discard();
        }
        file.parts.clear();
        file.partCount = 0;
        file.conflict.clear();
        file.blocks.clear();
        file.rewritten = false;
        file.changesPending = false;
        m_rebuilding.insert(path);
    }
}

void DownloadFileRegistry::EndRebuild() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_rebuilding.clear();
}

bool DownloadFileRegistry::PlaceAll(std::string& failure) {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::map<std::string, Judgement> damaged = DamagedCauses();
    // Every file not placed is named: first those that hold their start, then those whose start
    // never came (perhaps only a name damaged on the way made them up), then the first parts that
    // came alone (which belong to another file).
    std::vector<std::string> causes[3];
    auto notPlaced = [&](const std::string& path, File& file, const std::string& cause, bool stray = false) {
        const bool withStart = !file.parts.empty() && file.parts.begin()->first == 0;
        causes[stray ? 2 : withStart ? 0 : 1].push_back(cause);
        m_notPlaced.push_back(path);
        file.working.Discard();
    };
    for (auto& [path, file] : m_files) {
        if (!file.working.Valid() && file.conflict.empty()) {
            continue;
        }
        // A damaged file never gets its name: the download failed for that image.
        if (const auto found = damaged.find(path); found != damaged.end()) {
            notPlaced(path, file, found->second.cause, found->second.stray);
            continue;
        }
        if (file.changesPending && !file.rewritten) {
            notPlaced(path, file,
                      StringFormat("the server's changes cannot be made to %s: it is not a readable DICOM "
                                   "file once whole; it is not put in place",
                                   path.c_str()));
            continue;
        }
        const int64_t end = file.parts.begin()->second;
        if (!file.rewritten && ::ftruncate(file.working.Fd(), end) != 0) {
            const int err = errno;
            notPlaced(path, file,
                      StringFormat("%s cannot be put in place: %s", path.c_str(), std::strerror(err)));
            continue;
        }
        if (file.working.Commit()) {
            m_placed.push_back(path);
            continue;
        }
        const int err = errno;
        const std::string words = platform::DescribeErrnoFault(err, path);
        notPlaced(path, file,
                  words.empty()
                      ? StringFormat("%s cannot be put in place: %s", path.c_str(), std::strerror(err))
                      : words);
    }
    m_finalNames.clear();
    failure.clear();
    for (const std::vector<std::string>& group : causes) {
        for (const std::string& cause : group) {
            failure += (failure.empty() ? "" : "; ") + cause;
        }
    }
    // The files placed are made durable whatever became of the others.
    std::string leftovers;
    const bool cleaned = RemoveLeftovers(leftovers);
    if (!cleaned) {
        failure += (failure.empty() ? "" : "; ") + leftovers;
    }
    return m_notPlaced.empty() && cleaned;
}

bool DownloadFileRegistry::RemoveLeftovers(std::string& failure) {
    std::set<std::string> folders;
    for (const std::string& path : m_written) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            folders.insert(path.substr(0, slash));
        }
    }
    // Only what the agent recorded as its own temporary goes, and only what a run that has ended
    // left: a file another live run is making now is not a leftover, and a user's file that merely
    // looks like a temporary is never touched.
    if (!platform::TemporaryOutputFile::RemoveRecordedLeftovers(folders)) {
        const int err = errno;
        failure = StringFormat("the temporary files that earlier runs left cannot be removed (%s): %s",
                               platform::TemporaryOutputFile::LedgerPath().c_str(), std::strerror(err));
        return false;
    }
    // The names given in each folder reach the disk before the server hears that the download is
    // complete: once per folder, and a folder that cannot be made durable fails the download.
    // A folder already gone (a PACS staging folder emptied and removed) has no names to keep, nor
    // has a download whose files need no durability.
    if (m_durability == platform::Durability::NotNeeded) {
        return true;
    }
    for (const std::string& folder : folders) {
        if (!platform::SyncFolder(folder) && errno != ENOENT) {
            const int err = errno;
            const std::string words = platform::DescribeErrnoFault(err, folder);
            failure = StringFormat("the folder %s cannot be made durable: %s", folder.c_str(),
                                   words.empty() ? std::strerror(err) : words.c_str());
            return false;
        }
    }
    return true;
}

void DownloadFileRegistry::RemoveAll() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_removed = true;
    for (auto& entry : m_files) {
        entry.second.working.Discard();
    }
    m_finalNames.clear();
}
