#include "DovrelBase/cpp/XmlText.h"

#include <algorithm>
#include <cctype>

namespace {

struct Entity {
    char character;
    const char* reference;
};

// Printable bytes are copied; the rest are written as "&#XX;".
bool IsPrintableByte(unsigned char byte) {
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
}

// One pass over the text: the entity of a listed character, "&#XX;" for a byte that is not
// printable, the byte itself otherwise. Inserted references are never looked at again.
std::string Escape(const std::string& text, const Entity (&entities)[5]) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        const auto* entity = std::find_if(std::begin(entities), std::end(entities),
                                          [c](const Entity& e) { return e.character == c; });
        if (entity != std::end(entities)) {
            out += entity->reference;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (IsPrintableByte(byte)) {
            out += c;
            continue;
        }
        out += "&#";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
        out += ';';
    }
    return out;
}

char LowerByte(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The first index at or after `from` where `text` holds `lowerNeedle` (already lower-case),
// compared without regard to case; npos when it does not. Nothing is copied, so reading the values
// of a long text one after another costs the text's length, not its length times the values.
size_t FindWithoutCase(const std::string& text, const std::string& lowerNeedle, size_t from) {
    if (lowerNeedle.empty() || from > text.size() || text.size() - from < lowerNeedle.size())
        return std::string::npos;
    const auto found =
        std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), lowerNeedle.begin(),
                    lowerNeedle.end(), [](char a, char b) { return LowerByte(a) == b; });
    return found == text.end() ? std::string::npos : static_cast<size_t>(found - text.begin());
}

std::string Lower(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), LowerByte);
    return lower;
}

// A name character continues an element name: after "<file" it means the name is longer.
bool EndsElementName(char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':');
}

// The index of the ">" that ends a start tag, searched from `from` and skipping quoted values;
// npos when the tag never ends.
size_t FindStartTagEnd(const std::string& text, size_t from) {
    char quote = 0;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string::npos;
}

} // namespace

std::string EscapeXml(const std::string& text) {
    static const Entity kEntities[5] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
    return Escape(text, kEntities);
}

std::string EscapeXmlFileName(const std::string& text) {
    static const Entity kEntities[5] = {
        {'&', "%amp;"}, {'<', "%lt;"}, {'>', "%gt;"}, {'"', "%quot;"}, {'\'', "&#39;"}};
    return Escape(text, kEntities);
}

std::string GetXmlElement(const std::string& text, const std::string& tag, int& position) {
    if (position < 0 || static_cast<size_t>(position) > text.size() || tag.empty())
        return {};
    const std::string opening = "<" + tag;
    size_t start = static_cast<size_t>(position);
    for (;;) {
        start = text.find(opening, start);
        if (start == std::string::npos)
            return {};
        const size_t after = start + opening.size();
        if (after >= text.size() || EndsElementName(text[after]))
            break;
        start = after; // a longer name that only begins with the tag
    }
    // The start tag ends at the first ">" outside a quoted value; "/>" makes the element
    // self-closing, anything else is closed by "</tag>". So "<a/>" followed by "<a>..</a>" reads
    // as two elements, whichever comes first.
    const size_t tagEnd = FindStartTagEnd(text, start + opening.size());
    size_t closing = std::string::npos;
    if (tagEnd != std::string::npos)
        closing = text[tagEnd - 1] == '/' ? tagEnd - 1 : text.find("</" + tag + ">", tagEnd + 1);
    if (closing == std::string::npos) {
        position = -1;
        return {};
    }
    position = static_cast<int>(closing);
    return text.substr(start, closing - start);
}

std::string GetXmlAttribute(const std::string& text, const std::string& name) {
    const std::string mark = name + "=\"";
    const size_t start = text.find(mark);
    if (start == std::string::npos)
        return {};
    const size_t valueStart = start + mark.size();
    const size_t end = text.find('"', valueStart);
    if (end == std::string::npos)
        return {};
    return text.substr(valueStart, end - valueStart);
}

std::string GetXmlValueAt(const std::string& text, const std::string& tag, int& position) {
    if (position < 0 || static_cast<size_t>(position) > text.size()) {
        position = -1;
        return {};
    }
    const std::string opening = "<" + Lower(tag) + ">";
    const std::string closing = "</" + Lower(tag) + ">";
    const size_t start = FindWithoutCase(text, opening, static_cast<size_t>(position));
    if (start == std::string::npos) {
        position = -1;
        return {};
    }
    const size_t valueStart = start + opening.size();
    const size_t end = FindWithoutCase(text, closing, valueStart);
    if (end == std::string::npos) {
        position = -1;
        return {};
    }
    position = static_cast<int>(end);
    return text.substr(valueStart, end - valueStart);
}

std::string GetXmlValue(const std::string& text, const std::string& tag) {
    int position = 0;
    return GetXmlValueAt(text, tag, position);
}
