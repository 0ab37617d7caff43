// What the libFuzzer targets share (perovex_fuzzer() gives every target this folder's headers).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace fuzzsupport {

// Makes a new folder of the run's own below TMPDIR (else /tmp), named `name`-XXXXXX, and returns
// its path; the run stops with the cause when the folder cannot be made.
inline std::string NewFolder(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(("mkdtemp " + pattern).c_str());
        std::abort();
    }
    return pattern;
}

} // namespace fuzzsupport
