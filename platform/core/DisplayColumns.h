// How many terminal columns a UTF-8 text takes, as terminals lay characters out: a wide East Asian
// character (and an emoji shown as one) takes two, a combining mark or a format character none,
// every other character one. The tables are this library's own, so the count depends on no locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The columns of one character (0, 1 or 2); a control character counts one, as its visible sign.
int CharacterColumns(char32_t character);

// The columns `text` takes; a byte that starts no well-formed character counts one (as U+FFFD).
size_t DisplayColumns(std::string_view text);

// The longest start of `text` that takes at most `columns` columns, never cut inside a character
// nor between a character and the combining marks that follow it.
std::string FirstColumns(std::string_view text, size_t columns);

// `text` with each of its lines broken at blanks so that none takes more than `columns` columns:
// the continuation of an indented line (a row of a list) is indented two columns more than the
// line, and only a word longer than a line is cut inside, by columns. 0 columns: `text` as it is.
std::string WrappedText(std::string_view text, size_t columns);

} // namespace platform
