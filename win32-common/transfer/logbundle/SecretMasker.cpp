#include "transfer/logbundle/SecretMasker.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "transfer/http/SecretMask.h"
#include "transfer/logbundle/TransferCodeScanner.h"

#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kMask = "****";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The blank-separated word at `at` (after any blanks); `at` moves past it. Words end at blanks,
// line ends, '>' and ','.
std::string NextWord(const std::string& text, size_t& at) {
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    const size_t start = at;
    while (at < text.size() && !IsBlank(text[at]) && text[at] != '>' && text[at] != ',' && text[at] != '\r' &&
           text[at] != '\n')
        ++at;
    return text.substr(start, at - start);
}

// The third word after `at`: the code of "HOST PORT CODE".
std::string ThirdWord(const std::string& text, size_t at) {
    NextWord(text, at);
    NextWord(text, at);
    return NextWord(text, at);
}

// Every position where `word` starts in `text`, compared without regard to case.
std::vector<size_t> FindAll(const std::string& text, std::string_view word) {
    std::vector<size_t> found;
    for (size_t at = 0; at + word.size() <= text.size(); ++at)
        if (::strncasecmp(text.c_str() + at, word.data(), word.size()) == 0)
            found.push_back(at);
    return found;
}

} // namespace

void SecretMasker::Add(const std::string& secret) {
    if (secret.size() < kShortestSecret || !m_known.insert(secret).second)
        return;
    m_secrets.push_back(secret);
    m_longest = std::max(m_longest, secret.size());
    m_matcher.reset();
}

const std::vector<std::string>& SecretMasker::Secrets() const {
    if (m_sortedCount < m_secrets.size()) {
        // The new ones in order among themselves, then merged behind the known ones of their
        // length: the order adding each in its place would give.
        const auto longer = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
        const auto firstNew = m_secrets.begin() + static_cast<std::ptrdiff_t>(m_sortedCount);
        std::stable_sort(firstNew, m_secrets.end(), longer);
        std::inplace_merge(m_secrets.begin(), firstNew, m_secrets.end(), longer);
        m_sortedCount = m_secrets.size();
    }
    return m_secrets;
}

void SecretMasker::AddSettingsSecrets(BaseSettings& settings) {
    Add(settings.GetAPIKey());
    Add(settings.GetMachineAPIKey());
    for (int index = 0; index < kInExeSlots; ++index) {
        // A download in progress: "HOST PORT CODE USER,Download[,CODE]".
        const std::string entry = settings.GetInExe(index);
        const size_t kind = entry.find(",Download");
        if (kind == std::string::npos)
            continue;
        Add(ThirdWord(entry, 0));
        const size_t second = entry.find(',', kind + 1);
        if (second != std::string::npos)
            Add(entry.substr(second + 1));
    }
}

std::vector<std::string> SecretMasker::FindTransferCodes(const std::string& line) {
    TransferCodeScanner scanner;
    scanner.Feed(line);
    scanner.EndLine();
    return scanner.TakeCodes();
}

void SecretMasker::AddCodes(TransferCodeScanner& scanner) {
    for (const std::string& code : scanner.TakeCodes())
        Add(code);
}

const SecretMatcher& SecretMasker::Matcher() const {
    if (!m_matcher)
        m_matcher = std::make_shared<const SecretMatcher>(Secrets());
    return *m_matcher;
}

std::string SecretMasker::Mask(const std::string& text) const {
    // The secrets first: the masks put in their place never join the text around them into an
    // item name that was not there.
    return MaskSecrets(MaskKnownSecrets(text), "");
}

namespace {

// Marks the positions of ranges that come in order of their last position (their first may lie
// anywhere before). The marked runs so far are kept, so each position is marked once and each run
// is merged once however much the ranges overlap: linear in the positions and ranges.
class RangeMarks {
public:
    explicit RangeMarks(std::vector<bool>& marks) : m_marks(marks) {}
    void Mark(size_t first, size_t last) {
        last = std::min(last, m_marks.size() - 1);
        if (first > last)
            return;
        // Fills the gaps between the runs the range reaches, merging them into one run.
        size_t unfilled = last; // the positions above it are filled or in a merged run
        bool open = true;       // unfilled is still to be filled
        size_t merged = first;
        while (!m_runs.empty() && m_runs.back().second + 1 >= first) {
            const auto [runFirst, runLast] = m_runs.back();
            m_runs.pop_back();
            for (size_t at = runLast + 1; open && at <= unfilled; ++at)
                m_marks[at] = true;
            merged = std::min(merged, runFirst);
            open = runFirst > first;
            if (open)
                unfilled = runFirst - 1;
        }
        for (size_t at = first; open && at <= unfilled; ++at)
            m_marks[at] = true;
        m_runs.emplace_back(merged, last);
    }

private:
    std::vector<bool>& m_marks;
    std::vector<std::pair<size_t, size_t>> m_runs; // disjoint, in order
};

} // namespace

std::string SecretMasker::MaskKnownSecrets(const std::string& text) const {
    if (m_secrets.empty() || text.empty())
        return text;
    const size_t size = text.size();
    // covered[i]: byte i is part of a secret (every occurrence lies inside the longest one that
    // ends where it ends). starts[i]: an occurrence taken in reading order, each after the last
    // one taken, starts at i; a run of covered bytes becomes one mask per occurrence taken in it.
    std::vector<bool> covered(size, false);
    std::vector<bool> starts(size, false);
    RangeMarks coverage(covered);
    size_t takenEnd = 0;
    Matcher().ForEachEnd(text, [&](size_t last, size_t length) {
        const size_t first = last + 1 - length;
        coverage.Mark(first, last);
        if (first >= takenEnd) {
            starts[first] = true;
            takenEnd = last + 1;
        }
    });
    std::string result;
    result.reserve(size);
    for (size_t i = 0; i < size;) {
        if (!covered[i]) {
            result.push_back(text[i++]);
            continue;
        }
        for (; i < size && covered[i]; ++i) {
            if (starts[i])
                result.append(kMask);
        }
    }
    return result;
}

namespace {

// Every item "name=value" of `name` in `text`, in order: the index of its name and the index where
// its value ends (the text's size when it runs to the end).
std::vector<std::pair<size_t, size_t>> MaskedItems(const std::string& text, std::string_view name) {
    std::vector<std::pair<size_t, size_t>> items;
    // The items come in order, so their value ends are found in one pass.
    size_t end = 0;
    for (size_t at : FindAll(text, name)) {
        end = std::max(end, at + name.size());
        while (end < text.size() && !EndsMaskedValue(text[end]))
            ++end;
        items.emplace_back(at, end);
    }
    return items;
}

} // namespace

size_t SecretMasker::SafeCut(const std::string& text, size_t limit) const {
    limit = std::min(limit, text.size());
    // unsafe[c]: a cut before byte c would split something that is masked. The ranges of cuts
    // each kind of thing forbids come in order, so each cut is marked once per kind.
    std::vector<bool> unsafe(limit + 1, false);
    auto markerOf = [limit](RangeMarks& marks) {
        // The cuts inside [start, end).
        return [&marks, limit](size_t start, size_t end) {
            if (start + 1 < end && start + 1 <= limit)
                marks.Mark(start + 1, std::min(end - 1, limit));
        };
    };
    if (!m_secrets.empty()) {
        RangeMarks marks(unsafe);
        auto mark = markerOf(marks);
        // Every occurrence lies inside the longest one that ends where it ends.
        Matcher().ForEachEnd(text,
                             [&mark](size_t last, size_t length) { mark(last + 1 - length, last + 1); });
    }
    for (const std::string_view name : kMaskedItemNames) {
        RangeMarks marks(unsafe);
        auto mark = markerOf(marks);
        for (const auto& [start, end] : MaskedItems(text, name))
            mark(start, end == text.size() ? limit + 1 : end);
        // A name cut before its end (its first bytes at the end of the first part) is split too.
        for (size_t keep = name.size() - 1; keep >= 1; --keep) {
            if (limit >= keep && ::strncasecmp(text.c_str() + limit - keep, name.data(), keep) == 0)
                mark(limit - keep, limit + 1);
        }
    }
    for (size_t c = limit; c > 0; --c) {
        if (!unsafe[c])
            return c;
    }
    return 0;
}

bool SecretMasker::EndsInsideMaskedValue(const std::string& text) {
    for (const std::string_view name : kMaskedItemNames) {
        for (const auto& [start, end] : MaskedItems(text, name)) {
            if (end == text.size())
                return true;
        }
    }
    return false;
}

size_t SecretMasker::Longest() const {
    return m_longest;
}
