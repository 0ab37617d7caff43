// The dump lines of the transfer records in the common dump layout (DumpLayout.h): the label or
// field name left-justified so that " = " stands in column 41 whatever the indent.
#pragma once

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/StringFormat.h"

#include <algorithm>
#include <cstdint>
#include <string>

inline std::string DumpLine(const std::string& indent, const std::string& name, const std::string& value) {
    const int width = std::max(0, 40 - static_cast<int>(indent.size()));
    return StringFormat("%s%-*s = %s\n", indent.c_str(), width, name.c_str(), value.c_str());
}

inline std::string DumpText(const std::string& text) {
    return "<" + (text.empty() ? std::string("-NULL-") : text) + ">";
}

// An address as a field's value: the common layout's, without its line end.
inline std::string DumpPointer(const void* address) {
    std::string text = DumpAddress(address);
    text.pop_back();
    return text;
}

inline std::string DumpNumber(long long value) {
    return StringFormat("<%lld>", value);
}
