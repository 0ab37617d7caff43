#include "platform/gdi/TextLayout.h"

#include "platform/gdi/DeviceContext.h"

#include <algorithm>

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
    if (dc.GetTextExtent(text).x <= width)
        return text;
    if (dc.GetTextExtent(ellipsis).x > width)
        return "";
    // Where each character starts; a cut falls only there.
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size(); ++at)
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80)
            starts.push_back(at);
    auto cut = [&](size_t characters) {
        std::string start = text.substr(0, characters < starts.size() ? starts[characters] : text.size());
        while (!start.empty() && start.back() == ' ')
            start.pop_back();
        return start + ellipsis;
    };
    // The most characters that fit with the ellipsis (the whole text does not).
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
