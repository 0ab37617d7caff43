// libFuzzer target for the conversion of element texts for showing: every input is one text and
// the character set it is read in. The first byte picks a (0008,0005) value from a table or, past
// its end, takes the text up to the first zero byte as the value; the rest is the element's text.
// Whatever the bytes, the result must be well-formed UTF-8, both from DicomTextToUtf8 and from the
// ISO 2022 reader alone. The check of well-formedness is written out here, apart from the code
// under test.
#include "model/DicomText.h"
#include "model/Iso2022Text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

constexpr const char* kCharacterSets[] = {
    "",
    "NO-DCM-DATA",
    "ISO_IR 100",
    "ISO_IR 101",
    "ISO_IR 109",
    "ISO_IR 110",
    "ISO_IR 126",
    "ISO_IR 127",
    "ISO_IR 138",
    "ISO_IR 144",
    "ISO_IR 148",
    "ISO_IR 166",
    "ISO_IR 13",
    "ISO_IR 192",
    "GB18030",
    "GBK",
    "ISO 2022 IR 6",
    "ISO 2022 IR 100",
    "\\ISO 2022 IR 87",
    "ISO 2022 IR 13\\ISO 2022 IR 87",
    "ISO 2022 IR 6\\ISO 2022 IR 87\\ISO 2022 IR 159",
    "\\ISO 2022 IR 149",
    "\\ISO 2022 IR 58",
    "ISO_IR 100\\ISO 2022 IR 87",
    "ISO_IR 999",
    "ISO 2022 IR 166\\ISO 2022 IR 144",
    "\\ISO 2022 IR 100\\ISO 2022 IR 126\\ISO 2022 IR 87",
    "ISO_IR 203",
};

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing above
// U+10FFFF, no sequence cut short.
bool WellFormed(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        uint32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

void Check(const std::string& result, const char* what, const std::string& characterSet) {
    if (!WellFormed(result)) {
        std::fprintf(stderr, "%s gave text that is not UTF-8 for <%s>\n", what, characterSet.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string characterSet;
    std::string value;
    if (data[0] < std::size(kCharacterSets)) {
        characterSet = kCharacterSets[data[0]];
        value = rest;
    } else {
        const size_t end = rest.find('\0');
        characterSet = rest.substr(0, end);
        value = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    for (const DicomValueKind kind : {DicomValueKind::Text, DicomValueKind::PersonName})
        Check(DicomTextToUtf8(value, characterSet, kind), "DicomTextToUtf8", characterSet);
    if (const auto reader = Iso2022Text::For(characterSet))
        for (const bool personName : {false, true})
            Check(reader->ToUtf8(value, personName), "Iso2022Text", characterSet);
    return 0;
}
