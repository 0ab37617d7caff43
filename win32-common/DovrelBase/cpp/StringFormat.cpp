/*
 * Formats into a stack buffer first, and a second time into a string of the exact size only when
 * the text does not fit.
 */
#include "DovrelBase/cpp/StringFormat.h"

#include <cstdio>

std::string StringFormatV(const char* format, va_list args) {
    if (!format)
        return {};
    char small[256];
    va_list copy;
    // The first vsnprintf uses up the list it is given, so args is kept untouched for the second
    // pass.
    va_copy(copy, args);
    int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return {};
    if (static_cast<size_t>(needed) < sizeof small)
        return std::string(small, static_cast<size_t>(needed));
    // One byte more for the terminator that vsnprintf writes; the resize below cuts it off again.
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

std::string StringFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = StringFormatV(format, args);
    va_end(args);
    return text;
}
