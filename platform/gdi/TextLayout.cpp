#include "platform/gdi/TextLayout.h"

#include "platform/gdi/DeviceContext.h"

#include <algorithm>
#include <string_view>

namespace platform {

namespace {

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        if (blank == std::string::npos) {
            words.push_back(line.substr(start));
            return words;
        }
        words.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
}

// Breaks one paragraph between words within `width`.
void BreakParagraph(const std::string& paragraph, int width,
                    const std::function<double(const std::string&)>& lineWidth,
                    std::vector<std::string>& lines) {
    std::string current;
    for (const std::string& word : SplitWords(paragraph)) {
        const std::string candidate = current.empty() ? word : current + " " + word;
        if (!current.empty() && lineWidth(candidate) > width) {
            lines.push_back(current);
            current = word;
        } else {
            current = candidate;
        }
    }
    lines.push_back(current);
}

// The end of the character that starts at or after `characters` characters of `text` (its size
// when it has fewer).
size_t EndOfCharacters(std::string_view text, size_t characters) {
    size_t counted = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && counted++ == characters)
            return at;
    }
    return text.size();
}

// The start of `text` that holds all a line of `width` pixels could ever show of it: the whole text,
// or a start already wider than the line. A character is at least a pixel wide, so a start of one
// character more than the line has pixels is wider; one that is not (characters of no width) is
// doubled until it is, or is the whole text. What is measured stays near the line's own width
// however long the text.
std::string_view ShowableStart(DeviceContext& dc, std::string_view text, int width) {
    for (size_t characters = static_cast<size_t>(std::max(width, 0)) + 1;; characters *= 2) {
        const std::string_view start = text.substr(0, EndOfCharacters(text, characters));
        if (start.size() == text.size() || dc.GetTextExtent(std::string(start)).x > width)
            return start;
    }
}

} // namespace

std::vector<std::string> LayOutTextLines(const std::string& text, int width, uint32_t format,
                                         const std::function<double(const std::string&)>& lineWidth) {
    std::vector<std::string> lines;
    if (format & DT_SINGLELINE) {
        std::string line = text;
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::erase(line, '\r');
        lines.push_back(line);
        return lines;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        std::string paragraph =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::erase(paragraph, '\r');
        if (format & DT_WORDBREAK)
            BreakParagraph(paragraph, width, lineWidth, lines);
        else
            lines.push_back(paragraph);
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

std::string FitTextToWidth(DeviceContext& dc, const std::string& text, int width,
                           const std::string& ellipsis) {
    const std::string_view shown = ShowableStart(dc, text, width);
    if (shown.size() == text.size() && dc.GetTextExtent(text).x <= width)
        return text;
    if (dc.GetTextExtent(ellipsis).x > width)
        return "";
    // Where each character starts; a cut falls only there.
    std::vector<size_t> starts;
    for (size_t at = 0; at < shown.size(); ++at)
        if ((static_cast<unsigned char>(shown[at]) & 0xC0) != 0x80)
            starts.push_back(at);
    auto cut = [&](size_t characters) {
        std::string start(shown.substr(0, characters < starts.size() ? starts[characters] : shown.size()));
        while (!start.empty() && start.back() == ' ')
            start.pop_back();
        return start + ellipsis;
    };
    // The most characters that fit with the ellipsis (the whole text, or the start measured, does
    // not).
    size_t low = 0;
    size_t high = starts.empty() ? 0 : starts.size() - 1;
    while (low < high) {
        const size_t middle = (low + high + 1) / 2;
        if (dc.GetTextExtent(cut(middle)).x <= width)
            low = middle;
        else
            high = middle - 1;
    }
    return cut(low);
}

} // namespace platform
