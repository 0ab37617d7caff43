/*
 * Builds dump text whose header and field lines share one column for the equals sign, as long as
 * prefix and name fit.
 */
#include "transfer/http/ClientDump.h"

#include "DovrelBase/cpp/StringFormat.h"

#include <algorithm>

namespace clientdump {

std::string Header(const std::string& prefix, const std::string& label, const void* address) {
    int width = std::max(0, 40 - static_cast<int>(prefix.size()));
    return prefix + StringFormat("%-*s = ", width, label.c_str()) + Address(address) + "\n";
}

std::string Field(const std::string& prefix, const std::string& name, const std::string& value) {
    // With a 4-character prefix, 4 + 4 + 32 gives column 40, as in Header; without the clamp a
    // negative width would pad again.
    int width = std::max(0, 36 - static_cast<int>(prefix.size()));
    return prefix + "    " + StringFormat("%-*s = ", width, name.c_str()) + value + "\n";
}

std::string Angle(const std::string& text) {
    return "<" + text + ">";
}

std::string Angle(long long value) {
    return StringFormat("<%lld>", value);
}

std::string Address(const void* address) {
    return StringFormat("<0x%08llx>", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
}

} // namespace clientdump
