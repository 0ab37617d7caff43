// Opening a web address for the user: only "https://" addresses are opened. With `xdg-open` on
// the search path it is started with the address as its one argument (never through a shell);
// otherwise standard error says that nothing can open it and gives the address.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// True when the address was handed on (started or printed); false when it was refused.
bool OpenUrl(const std::string& url);

// True for an address that may be opened: "https://" (any case) followed by a host, without
// blanks or control characters.
bool IsOpenableUrl(const std::string& url);

// Replaces the opener for the lifetime of the object (tests): every accepted address is
// recorded instead of opened.
class ScopedUrlRecorder {
public:
    ScopedUrlRecorder();
    ~ScopedUrlRecorder();
    ScopedUrlRecorder(const ScopedUrlRecorder&) = delete;
    ScopedUrlRecorder& operator=(const ScopedUrlRecorder&) = delete;
    std::vector<std::string> Opened() const;
};

} // namespace platform
