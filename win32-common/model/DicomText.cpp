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

// Where a value the toolkit converts from `characterSet` is cut: at the first character that
// starts at or past `bound` bytes, or not at all (the value's size).
size_t ToolkitCut(const std::string& characterSet, const std::string& value, size_t bound) {
    if (value.size() <= bound)
        return value.size();
    const auto byteAt = [&value](size_t at) {
        return at < value.size() ? static_cast<unsigned char>(value[at]) : 0u;
    };
    const bool gb18030 = characterSet == "GB18030";
    if (gb18030 || characterSet == "GBK") {
        // A byte below 0x80 is a character; a lead byte 0x81-0xFE starts one of two bytes, or of
        // four when a digit follows (GB18030).
        size_t at = 0;
        while (at < bound) {
            const unsigned byte = byteAt(at);
            if (byte < 0x81 || byte == 0xFF)
                at += 1;
            else if (gb18030 && byteAt(at + 1) >= 0x30 && byteAt(at + 1) <= 0x39)
                at += 4;
            else if (byteAt(at + 1) >= 0x40 && byteAt(at + 1) <= 0xFE)
                at += 2;
            else
                at += 1;
        }
        return std::min(at, value.size());
    }
    if (characterSet.find('\\') != std::string::npos) {
        // Code extensions the toolkit reads: a character never holds an ESC nor a line separator,
        // so the text is cut before the last escape sequence or after the last line separator up
        // to the bound. Before any escape sequence the first character set, a single-byte one,
        // holds every byte.
        for (size_t at = bound; at > 0; --at) {
            const unsigned before = byteAt(at - 1);
            if (byteAt(at) == 0x1B || before == '\r' || before == '\n' || before == '\f' || before == '\t')
                return at;
        }
        return bound;
    }
    return bound; // a single-byte character set
}

// Where a UTF-8 value is cut: at the first character that starts at or past `bound` bytes.
size_t Utf8Cut(const std::string& value, size_t bound) {
    if (value.size() <= bound)
        return value.size();
    size_t at = bound;
    while (at > bound - (kLongestCharacter - 1) && (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80)
        --at;
    return (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80 ? bound : at;
}

std::string Marked(std::string shown, bool cut) {
    if (cut)
        shown += kDicomTextCutMark;
    return shown;
}

std::string ShownUtf8(const std::string& value) {
    const size_t cut = Utf8Cut(value, kDicomTextShownBytes);
    return Marked(platform::ValidUtf8(value.substr(0, cut)), cut < value.size());
}

std::string ShownIso2022(const Iso2022Text& reader, const std::string& value, DicomValueKind kind) {
    size_t read = 0;
    std::string shown = reader.ToUtf8(value, kind == DicomValueKind::PersonName, kDicomTextShownBytes, read);
    return Marked(std::move(shown), read < value.size());
}

} // namespace

std::string DicomTextToUtf8(const std::string& value, const std::string& specificCharacterSet,
                            DicomValueKind kind) {
    if (IsPlainAscii(value))
        return Marked(value.substr(0, kDicomTextShownBytes), value.size() > kDicomTextShownBytes);
    const std::string characterSet =
        specificCharacterSet == CDICOMReader::kNoData ? std::string() : Trimmed(specificCharacterSet);
    // The default repertoire holds ASCII only; a file that leaves the character set out but holds
    // other bytes was most likely written as UTF-8, which is shown as such.
    if (characterSet.empty() || characterSet == "ISO_IR 192")
        return ShownUtf8(value);
    // Code extensions are read here: the toolkit cannot switch character sets inside a text.
    if (const std::optional<Iso2022Text> extended = Iso2022Text::For(characterSet))
        return ShownIso2022(*extended, value, kind);
    DcmSpecificCharacterSet converter;
    if (converter.selectCharacterSet(characterSet.c_str()).bad()) {
        // A toolkit older than Latin-9 (ISO_IR 203) refuses it: its bytes are those of the set
        // the code-extension form holds in G1.
        if (characterSet == "ISO_IR 203")
            return ShownIso2022(*Iso2022Text::For("ISO 2022 IR 203"), value, kind);
        return ShownUtf8(value);
    }
    // Only the start of a long value is converted (converting invalid bytes costs up to four
    // conversions a byte).
    const size_t cut = ToolkitCut(characterSet, value, kDicomTextShownBytes);
    const std::string head = cut < value.size() ? value.substr(0, cut) : value;
    std::string text;
    if (!Convert(converter, head, DelimitersOf(kind), text))
        text = ConvertPiecewise(converter, head, DelimitersOf(kind));
    return Marked(platform::ValidUtf8(text), cut < value.size());
}
