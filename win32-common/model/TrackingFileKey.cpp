/*
 * Derives both values from the same two constant tables by fixed arithmetic, with no state, so
 * repeated calls give equal bytes.
 */
#include "model/TrackingFileKey.h"

#include <cstddef>

namespace tracking_file {

namespace {

// The key is the byte-wise sum of these two halves, rotated by the position.
constexpr std::array<uint8_t, 16> kFirst{0x5e, 0x13, 0xa7, 0x2c, 0x91, 0x48, 0x0d, 0xe6,
                                         0x7b, 0x32, 0xc4, 0x89, 0x1f, 0xd0, 0x65, 0xba};
constexpr std::array<uint8_t, 16> kSecond{0x22, 0x7e, 0x05, 0x9b, 0x4d, 0xe1, 0x38, 0x16,
                                          0xaf, 0x60, 0x0c, 0x73, 0xd9, 0x27, 0x84, 0x41};

} // namespace

std::array<uint8_t, 16> Key() {
    std::array<uint8_t, 16> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The second table is read five places ahead and wraps, so i = 11 takes its entry 0; the
        // cast drops the carry above 255.
        const uint8_t sum = static_cast<uint8_t>(kFirst[i] + kSecond[(i + 5) % 16]);
        // Rotates left by i % 8: i = 3 shifts left 3 and right 5, while i = 0 and 8 leave the sum
        // unchanged.
        key[i] = static_cast<uint8_t>((sum << (i % 8)) | (sum >> ((8 - i % 8) % 8)));
    }
    return key;
}

std::array<uint8_t, 8> InitialValue() {
    std::array<uint8_t, 8> value{};
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Pairs entries 15 down to 8 of the first table with 0 to 7 of the second.
        value[i] = static_cast<uint8_t>(kFirst[15 - i] ^ kSecond[i]);
    }
    return value;
}

} // namespace tracking_file
