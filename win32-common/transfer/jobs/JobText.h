// Small texts the transfer jobs and actions put into their log lines and file names.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <string>

#include "DovrelBase/cpp/StringFormat.h"

// An object's address as the log lines show it: "0x" and at least eight hex digits.
inline std::string AddressText(const void* address) {
    return StringFormat("0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(address));
}

// The folder name without the '/' or '\' it ends with (a lone "/" stays).
inline std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}
