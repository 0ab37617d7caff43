#include "transfer/blocks/SplitFileAssembly.h"

#include "DovrelBase/cpp/StringFormat.h"

#include <algorithm>
#include <cctype>

namespace {

// A DICOM file holds a preamble, its prefix and at least one element: one that came as a single
// part shorter than that cannot be the file its name says it is.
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

bool SplitFileAssembly::Record::JoinsUpFromStart() const {
    return conflict.empty() && parts.size() == 1 && parts.begin()->first == 0;
}

int64_t SplitFileAssembly::Record::End() const {
    return !parts.empty() && parts.begin()->first == 0 ? parts.begin()->second : 0;
}

bool SplitFileAssembly::Record::OnePartFromStart() const {
    return partCount == 1 && parts.size() == 1 && parts.begin()->first == 0;
}

bool SplitFileAssembly::Record::HoldsNoElementAlone() const {
    return OnePartFromStart() && parts.begin()->second < kFirstElementEnd;
}

bool SplitFileAssembly::Has(const std::string& path) const {
    std::lock_guard guard(m_lock);
    return m_files.count(path) != 0;
}

void SplitFileAssembly::AddPart(const std::string& path, int64_t offset, int64_t size,
                                const std::string& block) {
    std::lock_guard guard(m_lock);
    Record& file = m_files[path];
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

bool SplitFileAssembly::Overlaps(const std::string& path, int64_t offset, int64_t size) const {
    std::lock_guard guard(m_lock);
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

bool SplitFileAssembly::JoinsUpFromStart(const std::string& path) const {
    std::lock_guard guard(m_lock);
    const auto found = m_files.find(path);
    return found != m_files.end() && found->second.JoinsUpFromStart();
}

void SplitFileAssembly::MarkConflict(const std::string& path, const std::string& block,
                                     const std::string& cause) {
    std::lock_guard guard(m_lock);
    Record& file = m_files[path];
    if (!block.empty()) {
        file.blocks.insert(block);
    }
    if (file.conflict.empty()) {
        file.conflict = cause;
    }
}

void SplitFileAssembly::MarkRewritten(const std::string& path) {
    std::lock_guard guard(m_lock);
    m_files[path].rewritten = true;
}

bool SplitFileAssembly::WasRewritten(const std::string& path) const {
    std::lock_guard guard(m_lock);
    const auto found = m_files.find(path);
    return found != m_files.end() && found->second.rewritten;
}

void SplitFileAssembly::MarkChangesPending(const std::string& path) {
    std::lock_guard guard(m_lock);
    m_files[path].changesPending = true;
}

std::string SplitFileAssembly::PathOfParts(const std::string& key, const std::string& proposed) {
    std::lock_guard guard(m_lock);
    return m_partPaths.emplace(key, proposed).first->second;
}

bool SplitFileAssembly::ForgetRebuilt(const std::string& path) {
    std::lock_guard guard(m_lock);
    if (m_rebuilding.count(path) == 0) {
        return false;
    }
    m_files.erase(path);
    return true;
}

void SplitFileAssembly::StartRebuild(const std::vector<std::string>& paths) {
    std::lock_guard guard(m_lock);
    for (const std::string& path : paths) {
        // The record stays (the file is still one that travels in parts), what arrived of it goes.
        m_files[path] = Record();
        m_rebuilding.insert(path);
    }
}

void SplitFileAssembly::EndRebuild() {
    std::lock_guard guard(m_lock);
    m_rebuilding.clear();
}

bool SplitFileAssembly::Rebuilding() const {
    std::lock_guard guard(m_lock);
    return !m_rebuilding.empty();
}

bool SplitFileAssembly::TakesPartOf(const std::string& path) const {
    std::lock_guard guard(m_lock);
    return m_rebuilding.empty() || m_rebuilding.count(path) != 0;
}

bool SplitFileAssembly::HasWaiting() const {
    std::lock_guard guard(m_lock);
    // A file being rebuilt has no temporary until its first fresh part: its folder stays too.
    return !m_rebuilding.empty() || std::any_of(m_files.begin(), m_files.end(), [](const auto& entry) {
        return !entry.second.conflict.empty();
    });
}

std::map<std::string, SplitFileAssembly::Record> SplitFileAssembly::Records() const {
    std::lock_guard guard(m_lock);
    return m_files;
}

std::optional<std::string> SplitFileAssembly::FaultOf(const std::string& path, const Record& record) {
    if (!record.conflict.empty()) {
        return record.conflict;
    }
    if (!record.JoinsUpFromStart()) {
        return StringFormat("%s is missing part(s): it arrived as bytes %s only, and is not put in place",
                            path.c_str(), RangesText(record.parts).c_str());
    }
    // One part from the start with no other part of its name is a whole file sent with its offset:
    // damaged only when its name says DICOM and it is too short to be DICOM.
    if (record.HoldsNoElementAlone() && NameClaimsDicom(path)) {
        return StringFormat("%s arrived as bytes [0, %lld) alone, which hold no DICOM element: its other "
                            "parts never came, or its name was damaged on the way; it is not put in place",
                            path.c_str(), static_cast<long long>(record.End()));
    }
    return std::nullopt;
}

bool SplitFileAssembly::NameClaimsDicom(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return true;
    }
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "dcm" || extension == "dicom";
}

std::string SplitFileAssembly::CutShortCause(const std::string& path, const Record& record,
                                             const std::string& cut) {
    return StringFormat("%s is missing its last part(s): it arrived as bytes [0, %lld) only, and "
                        "its DICOM elements go on past them (%s); it is not put in place",
                        path.c_str(), static_cast<long long>(record.End()), cut.c_str());
}

void SplitFileAssembly::AddStrayStarts(const std::map<std::string, Record>& records,
                                       const std::set<std::string>& unplaced,
                                       std::map<std::string, Judgement>& damaged) {
    // The start each damaged file lacks (the first byte it has) -> that file.
    std::map<int64_t, std::string> startsLacking;
    for (const auto& [path, judgement] : damaged) {
        const auto record = records.find(path);
        if (record != records.end() && !record->second.parts.empty() &&
            record->second.parts.begin()->first > 0) {
            startsLacking.emplace(record->second.parts.begin()->first, path);
        }
    }
    // A file that travels in parts never arrives as one part: one that did, holding exactly the
    // start another file lacks, is that file's first part under a name damaged on the way (its
    // bytes may hold no DICOM element to judge it by).
    for (const auto& [path, record] : records) {
        if (unplaced.count(path) == 0 || damaged.count(path) != 0 || !record.OnePartFromStart()) {
            continue;
        }
        const int64_t end = record.End();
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
}
