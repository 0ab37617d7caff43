// Blowfish block cipher (64-bit blocks, 16 rounds) with a 16-byte key, in electronic-codebook
// mode over whole buffers. Used to encipher the tracking file and to decipher the transfer file.
//
// A block of 8 bytes is read as two 32-bit halves, each big-endian, whatever the machine's own
// byte order. The context holds the expanded key: keep it on the stack for one load, save or
// read and let it go afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct CBlowfishCipher {
    static constexpr size_t kKeyLength = 16;
    static constexpr size_t kBlockLength = 8;
    static constexpr int kRounds = 16;

    // Stored by Initialize; the ECB operations do not use them.
    std::array<uint32_t, 2> InitialValue{};
    std::array<uint32_t, 2> ChainValue{};
    // Expanded key.
    std::array<uint32_t, kRounds + 2> P{};
    std::array<std::array<uint32_t, 256>, 4> S{};

    // The key schedule: the initial P-array and S-boxes, the key folded into P, then 521
    // encipherments of a running block replace P and the S-boxes in order.
    void Initialize(const std::array<uint8_t, 8>& initialValue, const std::array<uint8_t, kKeyLength>& key);

    // One block, the two halves in and out.
    void EncipherBlock(uint32_t& left, uint32_t& right) const;
    void DecipherBlock(uint32_t& left, uint32_t& right) const;

    // ECB over a buffer whose length is a non-zero multiple of 8; any other length throws
    // std::invalid_argument("Incorrect buffer length") and changes nothing.
    void EncryptECB(size_t length, uint8_t* buffer) const;
    void DecryptECB(size_t length, uint8_t* buffer) const;
    // Deciphers `source` into `destination` (at least `length` bytes); the source is unchanged.
    // The two buffers may be the same but must not overlap otherwise.
    void DecryptECBTo(size_t length, const uint8_t* source, uint8_t* destination) const;
};
