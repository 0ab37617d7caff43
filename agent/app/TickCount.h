// Milliseconds of the replaceable clock, truncated to 32 bits as the system's tick count.
#pragma once

#include "platform/core/Clock.h"

#include <cstdint>

inline uint32_t GetTickCount() {
    return static_cast<uint32_t>(platform::GetClock().MonotonicMs());
}
