#include "model/DicomText.h"

#include "model/CDICOMReader.h"
#include "model/Iso2022Text.h"

#include "platform/core/Utf8Text.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcspchrs.h>

#include <algorithm>
#include <optional>

namespace {

// The separators across which ISO 2022 code extensions return to the default character set: the
// line and value separators in every value, and a person name's components and groups too.
constexpr const char* kTextDelimiters = "\\\r\n\f\t";
constexpr const char* kNameDelimiters = "\\^=\r\n\f\t";

const char* DelimitersOf(DicomValueKind kind) {
    return kind == DicomValueKind::PersonName ? kNameDelimiters : kTextDelimiters;
}
// The longest character of a supported multi-byte character set (GB18030), in bytes.
constexpr size_t kLongestCharacter = 4;

bool IsPlainAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && byte != 0x1B; // 0x1B starts an ISO 2022 escape sequence
    });
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool Convert(DcmSpecificCharacterSet& converter, const std::string& bytes, const char* delimiters,
             std::string& text) {
    OFString converted;
    if (converter.convertString(OFString(bytes.data(), bytes.size()), converted, delimiters).bad())
        return false;
    text.assign(converted.c_str(), converted.length());
    return true;
}

// Converts what can be converted, character by character, and replaces each byte that starts no
// convertible character. Used when the whole text does not convert.
std::string ConvertPiecewise(DcmSpecificCharacterSet& converter, const std::string& bytes,
                             const char* delimiters) {
    std::string shown;
    size_t at = 0;
    while (at < bytes.size()) {
        bool converted = false;
        for (size_t length = 1; length <= kLongestCharacter && at + length <= bytes.size(); ++length) {
            std::string piece;
            if (Convert(converter, bytes.substr(at, length), delimiters, piece)) {
                shown += piece;
                at += length;
                converted = true;
                break;
            }
        }
        if (!converted) {
            shown += platform::kReplacementCharacter;
            ++at;
        }
    }
    return shown;
}

} // namespace

std::string DicomTextToUtf8(const std::string& value, const std::string& specificCharacterSet,
                            DicomValueKind kind) {
    if (IsPlainAscii(value))
        return value;
    const std::string characterSet =
        specificCharacterSet == CDICOMReader::kNoData ? std::string() : Trimmed(specificCharacterSet);
    // The default repertoire holds ASCII only; a file that leaves the character set out but holds
    // other bytes was most likely written as UTF-8, which is shown as such.
    if (characterSet.empty() || characterSet == "ISO_IR 192")
        return platform::ValidUtf8(value);
    // Code extensions are read here: the toolkit cannot switch character sets inside a text.
    if (const std::optional<Iso2022Text> extended = Iso2022Text::For(characterSet))
        return extended->ToUtf8(value, kind == DicomValueKind::PersonName);
    DcmSpecificCharacterSet converter;
    if (converter.selectCharacterSet(characterSet.c_str()).bad()) {
        // A toolkit older than Latin-9 (ISO_IR 203) refuses it: its bytes are those of the set
        // the code-extension form holds in G1.
        if (characterSet == "ISO_IR 203")
            return Iso2022Text::For("ISO 2022 IR 203")->ToUtf8(value, kind == DicomValueKind::PersonName);
        return platform::ValidUtf8(value);
    }
    std::string text;
    if (!Convert(converter, value, DelimitersOf(kind), text))
        text = ConvertPiecewise(converter, value, DelimitersOf(kind));
    return platform::ValidUtf8(text);
}
