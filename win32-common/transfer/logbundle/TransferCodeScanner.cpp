#include "transfer/logbundle/TransferCodeScanner.h"

#include "platform/core/SystemPaths.h"

#include <algorithm>
#include <utility>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Bytes that end a word and every word after it on the line.
bool EndsWords(char c) {
    return c == '>' || c == ',' || c == '\r' || c == '\n';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

TransferCodeScanner::Marker::Marker(std::string_view lowerText)
    : m_text(lowerText), m_fallback(lowerText.size(), 0) {
    for (size_t i = 1, border = 0; i < m_text.size(); ++i) {
        while (border > 0 && m_text[i] != m_text[border])
            border = m_fallback[border - 1];
        if (m_text[i] == m_text[border])
            ++border;
        m_fallback[i] = border;
    }
}

bool TransferCodeScanner::Marker::Step(char lower) {
    while (m_matched > 0 && m_text[m_matched] != lower)
        m_matched = m_fallback[m_matched - 1];
    if (m_text[m_matched] == lower)
        ++m_matched;
    if (m_matched < m_text.size())
        return false;
    m_matched = m_fallback[m_matched - 1];
    return true;
}

bool TransferCodeScanner::IsTransferCode(std::string_view word) {
    return word.size() <= kLongestCode && word != "-NULL-" && platform::IsSafeNameComponent(word);
}

void TransferCodeScanner::Feed(std::string_view bytes) {
    for (char c : bytes)
        Step(c);
}

void TransferCodeScanner::EndLine() {
    // A code running to the line's end is whole; every other reading ends with the line.
    if (m_words.inside[0])
        Take(0);
    for (size_t start : m_codeStarts)
        Take(start);
    m_words = {};
    m_dump = {};
    m_download.Reset();
    m_apiInfo.Reset();
    m_transferCode.Reset();
    m_wordLength = 0;
    m_wordTail.clear();
    m_codeStarts.clear();
}

std::vector<std::string> TransferCodeScanner::TakeCodes() {
    return std::exchange(m_codes, {});
}

void TransferCodeScanner::Step(char c) {
    // The readings under way take the byte first: a marker's reading starts after its last byte.
    StepWordCount(c);
    StepDumpItem(c);
    StepWord(c);
    const char lower = Lower(c);
    if (m_download.Step(lower))
        m_words.between[kWordsBeforeCode] = true;
    if (m_apiInfo.Step(lower))
        m_words.between[kWordsBeforeCode] = true;
    if (m_transferCode.Step(lower))
        m_dump.beforeEquals = true;
}

// "HOST PORT CODE": words are parted by blanks; a word ends at a blank or at a byte that ends
// the words, after which no word follows.
void TransferCodeScanner::StepWordCount(char c) {
    WordCount next;
    for (int left = 0; left <= kWordsBeforeCode; ++left) {
        if (m_words.between[left]) {
            if (IsBlank(c))
                next.between[left] = true;
            else if (!EndsWords(c))
                next.inside[left] = true; // the code (left 0) starts with a word of the line
        }
        if (m_words.inside[left] && !IsBlank(c) && !EndsWords(c))
            next.inside[left] = true;
        else if (m_words.inside[left] && IsBlank(c) && left > 0)
            next.between[left - 1] = true;
    }
    // The code ends with its word, which is still held.
    if (m_words.inside[0] && (IsBlank(c) || EndsWords(c)))
        Take(0);
    m_words = next;
}

// "TransferCode", blanks, '=', anything up to a '<', blanks, the code.
void TransferCodeScanner::StepDumpItem(char c) {
    DumpItem next;
    if (m_dump.beforeEquals) {
        if (IsBlank(c))
            next.beforeEquals = true;
        else if (c == '=')
            next.beforeAngle = true;
    }
    if (m_dump.beforeAngle) {
        if (c == '<')
            next.beforeCode = true;
        else
            next.beforeAngle = true;
    }
    if (m_dump.beforeCode) {
        if (IsBlank(c))
            next.beforeCode = true;
        else if (!EndsWords(c))
            m_codeStarts.push_back(m_wordLength); // the code starts with this byte
    }
    m_dump = next;
}

void TransferCodeScanner::StepWord(char c) {
    if (IsBlank(c) || EndsWords(c)) {
        TakeWordEnd();
        return;
    }
    ++m_wordLength;
    m_wordTail.push_back(c);
    // Only the last bytes can still make a code.
    if (m_wordTail.size() > 2 * (kLongestCode + 1))
        m_wordTail.erase(0, m_wordTail.size() - (kLongestCode + 1));
    const auto tooLong = [this](size_t start) { return m_wordLength - start > kLongestCode; };
    m_codeStarts.erase(std::remove_if(m_codeStarts.begin(), m_codeStarts.end(), tooLong), m_codeStarts.end());
}

void TransferCodeScanner::TakeWordEnd() {
    for (size_t start : m_codeStarts)
        Take(start);
    m_codeStarts.clear();
    m_wordLength = 0;
    m_wordTail.clear();
}

void TransferCodeScanner::Take(size_t start) {
    const size_t length = m_wordLength - start;
    if (length == 0 || length > kLongestCode || length > m_wordTail.size())
        return;
    const std::string code = m_wordTail.substr(m_wordTail.size() - length);
    if (IsTransferCode(code))
        m_codes.push_back(code);
}
