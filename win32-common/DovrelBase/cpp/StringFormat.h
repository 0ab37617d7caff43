// printf-style formatting into a std::string, with no fixed-size buffer behind it.
#pragma once

#include <cstdarg>
#include <string>

// Formats like printf and returns the whole text, however long.
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same with an argument list.
std::string StringFormatV(const char* format, va_list args);
