// Initial P-array and S-boxes of the Blowfish key schedule.
#pragma once

#include <array>
#include <cstdint>

namespace blowfish_tables {

extern const std::array<uint32_t, 18> kInitialP;
extern const std::array<uint32_t, 256> kInitialS0;
extern const std::array<uint32_t, 256> kInitialS1;
extern const std::array<uint32_t, 256> kInitialS2;
extern const std::array<uint32_t, 256> kInitialS3;

} // namespace blowfish_tables
