// The warning beep: a bell on the terminal when standard error is one; counted for tests.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t MB_OK = 0x00000000;
inline constexpr uint32_t MB_ICONHAND = 0x00000010;
inline constexpr uint32_t MB_ICONQUESTION = 0x00000020;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x00000030;
inline constexpr uint32_t MB_ICONASTERISK = 0x00000040;

// Sounds the beep of the given kind. Always succeeds.
bool MessageBeep(uint32_t type);

// How many beeps this process has sounded.
uint64_t MessageBeepCount();

} // namespace platform
