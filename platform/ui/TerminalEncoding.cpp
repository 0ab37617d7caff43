#include "platform/ui/TerminalEncoding.h"

#include "platform/core/Utf8Text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace platform {

namespace {

constexpr const char* kAscii = "ANSI_X3.4-1968";

// One conversion of iconv, closed with the object.
class Conversion {
public:
    Conversion(const std::string& to, const std::string& from)
        : m_handle(iconv_open(to.c_str(), from.c_str())) {}
    ~Conversion() {
        if (Usable())
            iconv_close(m_handle);
    }
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    bool Usable() const { return m_handle != reinterpret_cast<iconv_t>(-1); }

    // `text` converted whole, or nothing when a character of it cannot be.
    std::optional<std::string> Convert(std::string_view text) const {
        iconv(m_handle, nullptr, nullptr, nullptr, nullptr);
        std::string input(text);
        char* in = input.data();
        size_t inLeft = input.size();
        std::string out;
        std::array<char, 256> buffer{};
        for (;;) {
            char* at = buffer.data();
            size_t outLeft = buffer.size();
            const size_t result = iconv(m_handle, &in, &inLeft, &at, &outLeft);
            out.append(buffer.data(), buffer.size() - outLeft);
            if (result != static_cast<size_t>(-1) && inLeft == 0) {
                // The shift back to the initial state of a stateful encoding.
                at = buffer.data();
                outLeft = buffer.size();
                iconv(m_handle, nullptr, nullptr, &at, &outLeft);
                out.append(buffer.data(), buffer.size() - outLeft);
                return out;
            }
            if (result == static_cast<size_t>(-1) && errno != E2BIG)
                return std::nullopt;
        }
    }

private:
    iconv_t m_handle;
};

// The length of the UTF-8 character whose first byte is `lead` (the text is well-formed).
size_t CharacterLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

// The code of the control that a visible sign (U+2400-U+241F, U+2421) stands for, in signs every
// encoding has: "<U+001B>"; empty for another character.
std::string ControlCodeOfSign(std::string_view character) {
    if (character.size() != 3 || static_cast<unsigned char>(character[0]) != 0xE2 ||
        static_cast<unsigned char>(character[1]) != 0x90)
        return {};
    const auto last = static_cast<unsigned char>(character[2]);
    if (last < 0x80 || (last > 0x9F && last != 0xA1))
        return {};
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const int code = last == 0xA1 ? 0x7F : last - 0x80;
    return std::string("<U+00") + kDigits[code >> 4] + kDigits[code & 0xF] + ">";
}

// "ISO-8859-1" and "iso88591" alike: upper case, without '-' and '_'.
std::string Normalized(std::string_view codeset) {
    std::string name;
    for (const char c : codeset)
        if (c != '-' && c != '_')
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The codeset part of a locale's name: "ISO-8859-1" of "en_US.ISO-8859-1@euro".
std::string CodesetOfName(std::string_view name) {
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos)
        return kAscii;
    return std::string(name.substr(dot + 1, name.find('@', dot) - dot - 1));
}

} // namespace

TerminalEncoding::TerminalEncoding(std::string codeset) : m_codeset(std::move(codeset)) {}

TerminalEncoding TerminalEncoding::OfEnvironment() {
    if (const locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
        std::string codeset = nl_langinfo_l(CODESET, locale);
        freelocale(locale);
        return TerminalEncoding(codeset.empty() ? kAscii : codeset);
    }
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* name = std::getenv(variable);
        if (name && *name)
            return TerminalEncoding(CodesetOfName(name));
    }
    return TerminalEncoding(kAscii);
}

bool TerminalEncoding::IsUtf8() const {
    return Normalized(m_codeset) == "UTF8";
}

std::string TerminalEncoding::Encode(std::string_view given) const {
    if (IsUtf8())
        return std::string(given);
    const std::string text = ValidUtf8(given);
    const Conversion conversion(m_codeset + "//TRANSLIT", "UTF-8");
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t length =
            std::min(CharacterLength(static_cast<unsigned char>(text[at])), text.size() - at);
        const std::string_view character = std::string_view(text).substr(at, length);
        at += length;
        if (length == 1) {
            out += character; // ASCII, in every terminal's encoding
            continue;
        }
        // A control's sign as the control's code, which no transliteration makes ambiguous
        // ("EvilESC[2J" would read as letters).
        if (const std::string code = ControlCodeOfSign(character); !code.empty()) {
            out += code;
            continue;
        }
        const std::optional<std::string> converted =
            conversion.Usable() ? conversion.Convert(character) : std::nullopt;
        // A single byte 0x80-0x9F is a C1 control to an 8-bit terminal.
        const bool c1 = converted && converted->size() == 1 &&
                        static_cast<unsigned char>((*converted)[0]) >= 0x80 &&
                        static_cast<unsigned char>((*converted)[0]) <= 0x9F;
        out += converted && !converted->empty() && !c1 ? *converted : "?";
    }
    return out;
}

std::string TerminalEncoding::Showable(std::string_view text) const {
    if (IsUtf8())
        return ValidUtf8(text);
    const std::string encoded = Encode(text);
    const Conversion back("UTF-8", m_codeset);
    std::optional<std::string> shown = back.Usable() ? back.Convert(encoded) : std::nullopt;
    return ValidUtf8(shown ? *shown : encoded);
}

} // namespace platform
