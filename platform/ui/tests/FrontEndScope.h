// The dialog front-end a test renders through, for the test's scope.
#pragma once

#include <memory>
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

} // namespace uitest
