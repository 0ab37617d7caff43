/*
 * Expands a 16-byte key into the P-array and S-boxes and runs 8-byte blocks through the 16-round
 * network. Initialize has to come first, since it fills the tables that the other methods read;
 * those are const, so one context can serve many buffers. The block and buffer methods all end in
 * CryptBlocks, one template for both directions that takes one block or several at a time. Blocks
 * do not depend on each other, which is what allows several at once.
 */
#include "DovrelBase/cpp/Blowfish.h"

#include "DovrelBase/cpp/BlowfishTables.h"

#include <stdexcept>

namespace {

inline uint32_t LoadBigEndian(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

inline void StoreBigEndian(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// Runs before the first byte is written, so a rejected length leaves the buffers as they were.
// Zero is rejected too, although it is a multiple of 8.
void CheckLength(size_t length) {
    if (length == 0 || length % CBlowfishCipher::kBlockLength != 0) {
        throw std::invalid_argument("Incorrect buffer length");
    }
}

// Runs `Lanes` independent blocks through the Feistel network side by side, so that the table
// look-ups of one block overlap with those of the others. `Decipher` walks the P-array backwards.
template <int Lanes, bool Decipher>
inline void CryptBlocks(const CBlowfishCipher& c, uint32_t (&left)[Lanes], uint32_t (&right)[Lanes]) {
    const uint32_t* s0 = c.S[0].data();
    const uint32_t* s1 = c.S[1].data();
    const uint32_t* s2 = c.S[2].data();
    const uint32_t* s3 = c.S[3].data();
    // The round function: each byte of `x`, highest first, picks an entry from its own S-box. The
    // sums wrap at 32 bits, which the cipher relies on, so the type must stay uint32_t.
    const auto f = [=](uint32_t x) {
        return ((s0[x >> 24] + s1[(x >> 16) & 0xff]) ^ s2[(x >> 8) & 0xff]) + s3[x & 0xff];
    };
    // Deciphering is the same network with the subkeys in reverse: key(0) is P[17] and key(17) is
    // P[0].
    const auto key = [&](int i) { return Decipher ? c.P[CBlowfishCipher::kRounds + 1 - i] : c.P[i]; };

#pragma GCC unroll 8
    for (int lane = 0; lane < Lanes; ++lane) {
        left[lane] ^= key(0);
    }
#pragma GCC unroll 8
    // Two rounds per pass. The halves change roles instead of being swapped after each round, so
    // eight passes use up subkeys 1 to 16.
    for (int round = 1; round <= CBlowfishCipher::kRounds; round += 2) {
        const uint32_t k1 = key(round);
        const uint32_t k2 = key(round + 1);
#pragma GCC unroll 8
        for (int lane = 0; lane < Lanes; ++lane) {
            right[lane] ^= f(left[lane]) ^ k1;
        }
#pragma GCC unroll 8
        for (int lane = 0; lane < Lanes; ++lane) {
            left[lane] ^= f(right[lane]) ^ k2;
        }
    }
    const uint32_t last = key(CBlowfishCipher::kRounds + 1);
#pragma GCC unroll 8
    // The halves trade places on the way out, with the last subkey applied to the one that becomes
    // `left`. Without this exchange, running the subkeys backwards would not restore the block.
    for (int lane = 0; lane < Lanes; ++lane) {
        const uint32_t l = left[lane];
        left[lane] = right[lane] ^ last;
        right[lane] = l;
    }
}

template <bool Decipher>
void CryptECB(const CBlowfishCipher& c, size_t length, const uint8_t* source, uint8_t* destination) {
    CheckLength(length);
    constexpr int kLanes = 4;
    constexpr size_t kStride = kLanes * CBlowfishCipher::kBlockLength;
    size_t offset = 0;
    // Four blocks, 32 bytes, per pass; the loop below takes what is left one block at a time. A
    // length of 40 makes one pass here and one there. All four blocks are loaded before any is
    // stored, so source and destination may be the same buffer.
    for (; offset + kStride <= length; offset += kStride) {
        uint32_t left[kLanes];
        uint32_t right[kLanes];
#pragma GCC unroll 8
        for (int lane = 0; lane < kLanes; ++lane) {
            left[lane] = LoadBigEndian(source + offset + 8 * lane);
            right[lane] = LoadBigEndian(source + offset + 8 * lane + 4);
        }
        CryptBlocks<kLanes, Decipher>(c, left, right);
#pragma GCC unroll 8
        for (int lane = 0; lane < kLanes; ++lane) {
            StoreBigEndian(destination + offset + 8 * lane, left[lane]);
            StoreBigEndian(destination + offset + 8 * lane + 4, right[lane]);
        }
    }
    for (; offset < length; offset += CBlowfishCipher::kBlockLength) {
        uint32_t left[1] = {LoadBigEndian(source + offset)};
        uint32_t right[1] = {LoadBigEndian(source + offset + 4)};
        CryptBlocks<1, Decipher>(c, left, right);
        StoreBigEndian(destination + offset, left[0]);
        StoreBigEndian(destination + offset + 4, right[0]);
    }
}

} // namespace

void CBlowfishCipher::Initialize(const std::array<uint8_t, 8>& initialValue,
                                 const std::array<uint8_t, kKeyLength>& key) {
    InitialValue = {LoadBigEndian(initialValue.data()), LoadBigEndian(initialValue.data() + 4)};
    ChainValue = InitialValue;

    // The tables start from their initial values each time, so a context can be set up again with
    // another key and nothing of the old one remains in the result.
    P = blowfish_tables::kInitialP;
    S[0] = blowfish_tables::kInitialS0;
    S[1] = blowfish_tables::kInitialS1;
    S[2] = blowfish_tables::kInitialS2;
    S[3] = blowfish_tables::kInitialS3;

    size_t keyIndex = 0;
    // The 18 words need 72 bytes, so the 16 key bytes are used cyclically: P[0] and P[4] both take
    // key bytes 0 to 3.
    for (uint32_t& word : P) {
        uint32_t keyWord = 0;
        for (int i = 0; i < 4; ++i) {
            keyWord = (keyWord << 8) | key[keyIndex];
            keyIndex = (keyIndex + 1) % kKeyLength;
        }
        word ^= keyWord;
    }

    uint32_t left = 0;
    uint32_t right = 0;
    // Each encipherment already uses the entries replaced before it, and the running block carries
    // on from P into the S-boxes. Changing the order or resetting the halves in between would give
    // a different key schedule.
    for (size_t i = 0; i < P.size(); i += 2) {
        EncipherBlock(left, right);
        P[i] = left;
        P[i + 1] = right;
    }
    for (auto& box : S) {
        for (size_t i = 0; i < box.size(); i += 2) {
            EncipherBlock(left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
}

// Also called by Initialize while the tables are half replaced, so it must read P and S afresh on
// each call.
void CBlowfishCipher::EncipherBlock(uint32_t& left, uint32_t& right) const {
    uint32_t l[1] = {left};
    uint32_t r[1] = {right};
    CryptBlocks<1, false>(*this, l, r);
    left = l[0];
    right = r[0];
}

void CBlowfishCipher::DecipherBlock(uint32_t& left, uint32_t& right) const {
    uint32_t l[1] = {left};
    uint32_t r[1] = {right};
    CryptBlocks<1, true>(*this, l, r);
    left = l[0];
    right = r[0];
}

void CBlowfishCipher::EncryptECB(size_t length, uint8_t* buffer) const {
    CryptECB<false>(*this, length, buffer, buffer);
}

void CBlowfishCipher::DecryptECB(size_t length, uint8_t* buffer) const {
    CryptECB<true>(*this, length, buffer, buffer);
}

void CBlowfishCipher::DecryptECBTo(size_t length, const uint8_t* source, uint8_t* destination) const {
    CryptECB<true>(*this, length, source, destination);
}
