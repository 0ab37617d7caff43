// The common dump layout of the transfer engine's objects: a header line (indent, label padded to
// 40 columns less the indent, " = ", the address) and field lines four blanks deeper, so that
// " = " stands in column 41 of a top-level dump.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <string>

#include "DovrelBase/cpp/StringFormat.h"

inline std::string DumpAddress(const void* address) {
    return StringFormat("<0x%08" PRIxPTR ">\n", reinterpret_cast<uintptr_t>(address));
}

inline std::string DumpHeader(const std::string& indent, const char* label, const void* address) {
    const int width = std::max(0, 40 - static_cast<int>(indent.size()));
    return StringFormat("%s%-*s = ", indent.c_str(), width, label) + DumpAddress(address);
}

// The start of a field line, up to and including " = ".
inline std::string DumpField(const std::string& indent, const char* name) {
    const int width = std::max(0, 40 - static_cast<int>(indent.size()) - 4);
    return StringFormat("%s    %-*s = ", indent.c_str(), width, name);
}

inline std::string FieldInt(int value) {
    return StringFormat("<%d>\n", value);
}
inline std::string FieldHex(uint64_t value) {
    return StringFormat("<0x%08" PRIx64 ">\n", value);
}
inline std::string FieldText(const std::string& value) {
    return StringFormat("<%s>\n", value.c_str());
}
