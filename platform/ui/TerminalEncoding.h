// The character encoding a terminal shows: that of the locale its user runs in. Texts are UTF-8
// inside the program; a terminal set to Latin-1 or ASCII would show UTF-8's bytes as other
// characters, and an 8-bit terminal takes some of them (0x80-0x9F) as C1 controls, which start
// escape sequences. So what goes to such a terminal is first written in its own encoding.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class TerminalEncoding {
public:
    // UTF-8: texts pass as they are.
    TerminalEncoding() = default;
    // `codeset` as iconv and nl_langinfo(CODESET) name it ("ISO-8859-1", "ANSI_X3.4-1968").
    explicit TerminalEncoding(std::string codeset);

    // The encoding of the locale the environment sets for characters (LC_ALL, else LC_CTYPE, else
    // LANG), as nl_langinfo(CODESET) names it; for a locale that is not installed, the codeset its
    // name gives ("en_US.ISO-8859-1"); ASCII for the C locale.
    static TerminalEncoding OfEnvironment();

    const std::string& Codeset() const { return m_codeset; }
    bool IsUtf8() const;

    // `text` (UTF-8, as VisibleText shows it) in this encoding: each character as the encoding
    // holds it, else transliterated ("EUR" for the euro sign), else a control's visible sign as
    // the control's code ("<U+001B>") and any other character as "?". Never a lone byte
    // 0x80-0x9F. UTF-8 comes back as it is.
    std::string Encode(std::string_view text) const;

    // What Encode shows, as UTF-8: for counting the columns the text will take.
    std::string Showable(std::string_view text) const;

private:
    std::string m_codeset = "UTF-8";
};

} // namespace platform
