// The dump lines of the transfer records: the label or field name left-justified so that " = "
// follows after 40 characters.
#pragma once

#include "DovrelBase/cpp/StringFormat.h"

#include <cstdint>
#include <string>

inline std::string DumpLine(const std::string& indent, const std::string& name, const std::string& value) {
    return StringFormat("%s%-40s = %s\n", indent.c_str(), name.c_str(), value.c_str());
}

inline std::string DumpText(const std::string& text) {
    return "<" + (text.empty() ? std::string("-NULL-") : text) + ">";
}

inline std::string DumpAddress(const void* address) {
    return StringFormat("<0x%08llx>", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
}

inline std::string DumpNumber(long long value) {
    return StringFormat("<%lld>", value);
}
