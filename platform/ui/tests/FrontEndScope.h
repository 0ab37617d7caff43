// The dialog front-end a test renders through, for the test's scope, and what it wrote.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "platform/ui/DialogFrontEnd.h"

namespace uitest {

// Sets `frontEnd` as the process's dialog front-end, and none again once the scope ends.
struct FrontEndScope {
    explicit FrontEndScope(std::shared_ptr<platform::DialogFrontEnd> frontEnd) {
        platform::SetDialogFrontEnd(std::move(frontEnd));
    }
    ~FrontEndScope() { platform::SetDialogFrontEnd(nullptr); }
    FrontEndScope(const FrontEndScope&) = delete;
    FrontEndScope& operator=(const FrontEndScope&) = delete;
};

// Everything written to `file` (a temporary file the front-end writes to) from its start.
inline std::string ReadAll(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    return text;
}

} // namespace uitest
