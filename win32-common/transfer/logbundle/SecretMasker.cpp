#include "transfer/logbundle/SecretMasker.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "transfer/http/SecretMask.h"

#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr const char* kMask = "****";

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
    if (secret.size() < kShortestSecret ||
        std::find(m_secrets.begin(), m_secrets.end(), secret) != m_secrets.end())
        return;
    const auto at = std::find_if(m_secrets.begin(), m_secrets.end(), [&secret](const std::string& known) {
        return known.size() < secret.size();
    });
    m_secrets.insert(at, secret);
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
    std::vector<std::string> codes;
    for (size_t at : FindAll(line, "-download"))
        codes.push_back(ThirdWord(line, at + 9));
    for (size_t at : FindAll(line, "CDownloadDlg::SetApiInfo - ApiInfo set to <"))
        codes.push_back(ThirdWord(line, at + 44));
    for (size_t at : FindAll(line, "TransferCode")) {
        size_t next = at + 12;
        while (next < line.size() && IsBlank(line[next]))
            ++next;
        if (next + 1 < line.size() && line[next] == '=') {
            next = line.find('<', next);
            if (next != std::string::npos)
                codes.push_back(NextWord(line, ++next));
        }
    }
    // A dump shows a missing code as "-NULL-".
    std::erase_if(codes, [](const std::string& code) { return code.empty() || code == "-NULL-"; });
    return codes;
}

void SecretMasker::CollectFromLine(const std::string& line) {
    for (const std::string& code : FindTransferCodes(line))
        Add(code);
}

std::string SecretMasker::Mask(const std::string& text) const {
    std::string result = MaskSecrets(text, "");
    for (const std::string& secret : m_secrets) {
        for (size_t at = result.find(secret); at != std::string::npos; at = result.find(secret, at + 4))
            result.replace(at, secret.size(), kMask);
    }
    return result;
}

namespace {

// Every item "name=value" of a masked name in `text`: the index of its name and the index where
// its value ends (the text's size when it runs to the end).
std::vector<std::pair<size_t, size_t>> MaskedItems(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> items;
    for (const std::string_view name : kMaskedItemNames) {
        for (size_t at : FindAll(text, name)) {
            size_t end = at + name.size();
            while (end < text.size() && !EndsMaskedValue(text[end]))
                ++end;
            items.emplace_back(at, end);
        }
    }
    return items;
}

} // namespace

size_t SecretMasker::SafeCut(const std::string& text, size_t limit) const {
    limit = std::min(limit, text.size());
    // unsafe[c]: a cut before byte c would split something that is masked.
    std::vector<bool> unsafe(limit + 1, false);
    auto mark = [&unsafe, limit](size_t start, size_t end) {
        for (size_t c = start + 1; c < end && c <= limit; ++c)
            unsafe[c] = true;
    };
    for (const std::string& secret : m_secrets) {
        for (size_t at = text.find(secret); at != std::string::npos && at < limit;
             at = text.find(secret, at + 1))
            mark(at, at + secret.size());
    }
    for (const auto& [start, end] : MaskedItems(text))
        mark(start, end == text.size() ? limit + 1 : end);
    // A name cut before its end (its first bytes at the end of the first part) is split as well.
    for (const std::string_view name : kMaskedItemNames) {
        for (size_t keep = 1; keep < name.size(); ++keep) {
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
    for (const auto& [start, end] : MaskedItems(text)) {
        if (end == text.size())
            return true;
    }
    return false;
}

size_t SecretMasker::Longest() const {
    return m_secrets.empty() ? 0 : m_secrets.front().size();
}
