// The readable name of a type, for log lines that say what was thrown.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

// "std::runtime_error" rather than the compiler's "St13runtime_error". Of an object caught by
// pointer, pass the object (typeid(*error)): the pointer's own type names nothing thrown.
inline std::string TypeName(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}
