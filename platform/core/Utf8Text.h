// Texts shown to a person are UTF-8. A text from outside (a file's bytes, a peer's answer) may
// not be: these helpers find out and mend it for showing, never for storing or sending.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD
// (one per byte). Well-formed text comes back unchanged.
std::string ValidUtf8(std::string_view text);

// `text` as a terminal, a window title or a log may show it: ValidUtf8(text) in which no character
// can drive a terminal. Line feeds and tabs stay (a carriage return directly before a line feed
// goes with it: the line break is the writer's own); every other C0 control and DEL is shown as
// its control picture (U+2400 + code, U+2421 for DEL: an escape reads "\u241B"), a C1 control
// (U+0080..U+009F) as U+FFFD. A character that draws nothing yet changes how the text reads (a
// direction override U+202E, a zero-width space, a byte order mark; the soft hyphen, tags) is
// shown as its code in brackets, "<U+202E>". Text without such characters comes back unchanged.
std::string VisibleText(std::string_view text);

// `text` as one line: VisibleText(text) in which line feeds, carriage returns and tabs are shown
// as their visible signs too (U+240A, U+240D, U+2409). For what a line break or a tab would split
// or forge: a name, a list's row, a field among others on a line.
std::string VisibleLine(std::string_view text);

} // namespace platform
