/*
 * Cuts single values out of a reply by plain text search and converts them for the caller. Each
 * typed reader gets its text through GetXmlTagValue, and the numeric ones pass it on to
 * XmlDecimalToUInt32. The caller puts its default into the destination first, because an empty
 * result writes nothing. No position is kept between calls, so only the first element of a name
 * can be reached.
 */
#include "DovrelBase/cpp/XmlTagReader.h"

#include <cctype>
#include <strings.h>

std::string GetXmlTagValue(const std::string& text, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    // Both searches begin at the start of the text, so a closing tag ahead of the opening one
    // gives an empty result even when a complete element follows.
    const size_t openAt = text.find(open);
    const size_t closeAt = text.find(close);
    if (openAt == std::string::npos || closeAt == std::string::npos)
        return {};
    // The 2 counts the angle brackets of the opening tag: for the name Port the value starts 6
    // characters after openAt.
    const size_t start = openAt + name.size() + 2;
    if (closeAt < start)
        return {};
    return text.substr(start, closeAt - start);
}

uint32_t XmlDecimalToUInt32(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // The check after each digit keeps magnitude below 42949672960, far inside 64 bits. Once
        // the limit is passed, further digits are only skipped.
        if (!overflow) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(text[at] - '0');
            if (magnitude > UINT32_MAX)
                overflow = true;
        }
    }
    // Saturation comes before the sign, so a minus sign does not change an overflowing number.
    if (overflow)
        return UINT32_MAX;
    const auto value = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

void GetXmlTagString(const std::string& text, const std::string& name, std::string& destination) {
    std::string value = GetXmlTagValue(text, name);
    if (!value.empty())
        destination = std::move(value);
}

void GetXmlTagUInt64(const std::string& text, const std::string& name, uint64_t& destination) {
    const std::string value = GetXmlTagValue(text, name);
    if (!value.empty())
        destination = XmlDecimalToUInt32(value);
}

void GetXmlTagUInt32(const std::string& text, const std::string& name, uint32_t& destination) {
    const std::string value = GetXmlTagValue(text, name);
    // Text without leading digits is not empty, so it replaces the destination with 0.
    if (!value.empty())
        destination = XmlDecimalToUInt32(value);
}

void GetXmlTagUInt16(const std::string& text, const std::string& name, uint16_t& destination) {
    const std::string value = GetXmlTagValue(text, name);
    // 70000 is stored as 4464, and a saturated value as 65535.
    if (!value.empty())
        destination = static_cast<uint16_t>(XmlDecimalToUInt32(value) & 0xFFFFu);
}

void GetXmlTagBool(const std::string& text, const std::string& name, bool& destination) {
    const std::string value = GetXmlTagValue(text, name);
    if (strcasecmp(value.c_str(), "true") == 0)
        destination = true;
    else if (strcasecmp(value.c_str(), "false") == 0)
        destination = false;
}

void GetXmlTagCharPtr(const std::string& text, const std::string& name, std::string& destination) {
    GetXmlTagString(text, name, destination);
}

void GetXmlTagPolicy(const std::string& text, const std::string& name, int32_t& destination) {
    const std::string value = GetXmlTagValue(text, name);
    // Leaving here keeps a missing element apart from an unknown word, which the last branch turns
    // into 2.
    if (value.empty())
        return;
    if (strcasecmp(value.c_str(), "fixed") == 0)
        destination = 0;
    else if (strcasecmp(value.c_str(), "fair") == 0)
        destination = 2;
    else if (strcasecmp(value.c_str(), "low") == 0)
        destination = 3;
    else if (strcasecmp(value.c_str(), "high") == 0)
        destination = 1;
    else
        destination = 2;
}

void GetXmlTagCipher(const std::string& text, const std::string& name, int32_t& destination) {
    const std::string value = GetXmlTagValue(text, name);
    if (value.empty())
        return;
    destination = strcasecmp(value.c_str(), "none") == 0 ? 0 : 1;
}
