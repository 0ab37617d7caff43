// The common dump layout of the HTTPS client's objects: a header line with the class label and the
// object's address, then one "name = <value>" line per field, four blanks deeper.
#pragma once

#include <string>

namespace clientdump {

// prefix + label padded to 40 - prefix length + " = <0x...>\n"
std::string Header(const std::string& prefix, const std::string& label, const void* address);
// prefix + four blanks + name padded to 36 - prefix length + " = " + value + "\n"
std::string Field(const std::string& prefix, const std::string& name, const std::string& value);
// "<text>"
std::string Angle(const std::string& text);
std::string Angle(long long value);
std::string Address(const void* address);

} // namespace clientdump
