// The cipher key and initial value of tracking files, the same in every program that reads or
// writes them. Internal to the study model (and its tests).
#pragma once

#include <array>
#include <cstdint>

namespace tracking_file {

// Assembled at run time; never kept whole in the program's data.
std::array<uint8_t, 16> Key();
std::array<uint8_t, 8> InitialValue();

} // namespace tracking_file
