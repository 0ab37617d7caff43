/*
 * Checks CBlowfishCipher in three ways: against fixed hex vectors, against its own rules on
 * lengths and block independence, and against the openssl command line tool. The hex helpers turn
 * the vectors into bytes and results back into text, so a mismatch shows readable digits. Every
 * test calls Initialize with an initial value and a 16-byte key before any other cipher call. The
 * openssl fixture passes its data through files in a temporary folder of its own, which TearDown
 * removes.
 */
#include "DovrelBase/cpp/Blowfish.h"

#include "platform/core/SystemPaths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads two digits per byte, so "1A2B" gives 0x1A, 0x2B. An odd last digit is dropped by the loop
// condition, and a pair such as "GG" makes std::stoul throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Writes the high half of each byte first, in upper case. The tests compare text, so the hex in
// the vectors has to be upper case too.
std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The hex may hold at most 32 digits: the copy into the 16-byte array has no bounds check. Shorter
// input leaves the remaining key bytes zero.
std::array<uint8_t, 16> Key(const std::string& hex) {
    const auto bytes = FromHex(hex);
    std::array<uint8_t, 16> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Eight different bytes, so a wrong byte order would show when they are read back as words. The
// ECB results do not depend on this value, as ECB does not chain blocks.
constexpr std::array<uint8_t, 8> kInitialValue{1, 2, 3, 4, 5, 6, 7, 8};

// All three fields are hex text. Plain and cipher are 16 digits each, which is one 8-byte block.
struct Vector {
    const char* key; // 16 bytes
    const char* plain;
    const char* cipher;
};

// Published vectors. The key schedule takes key bytes cyclically, so an 8-byte key written twice
// gives the schedule of that 8-byte key.
const Vector kVectors[] = {
    {"00000000000000000000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"30000000000000003000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"11111111111111111111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"FEDCBA9876543210FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
};

// The buffer is enciphered in place and the same buffer is deciphered again, so the second check
// also proves the round trip.
TEST(Blowfish, PublishedVectorsEncipherAndDecipher) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.key);
        CBlowfishCipher cipher;
        cipher.Initialize(kInitialValue, Key(v.key));
        auto buffer = FromHex(v.plain);
        cipher.EncryptECB(buffer.size(), buffer.data());
        EXPECT_EQ(ToHex(buffer), v.cipher);
        cipher.DecryptECB(buffer.size(), buffer.data());
        EXPECT_EQ(ToHex(buffer), v.plain);

        // The same through the block operations, with big-endian halves.
        const auto plain = FromHex(v.plain);
        // For "0123456789ABCDEF" the halves become 0x01234567 and 0x89ABCDEF. The first byte is
        // widened to uint32_t because a byte promotes to signed int, where shifting 0x80 or more
        // by 24 would not fit. The other bytes are shifted by at most 16 and do fit.
        uint32_t left = (uint32_t{plain[0]} << 24) | (plain[1] << 16) | (plain[2] << 8) | plain[3];
        uint32_t right = (uint32_t{plain[4]} << 24) | (plain[5] << 16) | (plain[6] << 8) | plain[7];
        cipher.EncipherBlock(left, right);
        // Two words of eight digits plus the terminating null make 17. The zero padding in the
        // format matters for halves such as 0x0ACEAB0F, which would otherwise lose a digit.
        char text[17];
        std::snprintf(text, sizeof text, "%08X%08X", left, right);
        EXPECT_EQ(std::string(text), v.cipher);
        cipher.DecipherBlock(left, right);
        std::snprintf(text, sizeof text, "%08X%08X", left, right);
        EXPECT_EQ(std::string(text), v.plain);
    }
}

// The eight bytes are read as two big-endian words, and the chain value starts out equal to them.
TEST(Blowfish, InitializeKeepsTheInitialValueAndTheChainValue) {
    CBlowfishCipher cipher;
    cipher.Initialize(kInitialValue, Key("00000000000000000000000000000000"));
    EXPECT_EQ(cipher.InitialValue[0], 0x01020304u);
    EXPECT_EQ(cipher.InitialValue[1], 0x05060708u);
    EXPECT_EQ(cipher.ChainValue, cipher.InitialValue);
}

// Zero is refused as well, not treated as an empty success. The other lengths lie just beside a
// multiple of 8, and all stay within the 16-byte buffer.
TEST(Blowfish, RefusesLengthsThatAreNotWholeBlocksAndLeavesTheBufferAlone) {
    CBlowfishCipher cipher;
    cipher.Initialize(kInitialValue, Key("0123456789ABCDEF0123456789ABCDEF"));
    // A non-zero fill, so that a partial write or a cleared buffer would differ from the copy
    // taken below.
    std::vector<uint8_t> buffer(16, 0x5A);
    const auto before = buffer;
    for (size_t length : {size_t{0}, size_t{7}, size_t{9}, size_t{15}}) {
        SCOPED_TRACE(length);
        try {
            cipher.EncryptECB(length, buffer.data());
            // FAIL records the failure and returns from the test, so the catch block below does
            // not swallow it.
            FAIL() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Incorrect buffer length");
        }
        EXPECT_THROW(cipher.DecryptECB(length, buffer.data()), std::invalid_argument);
        // The output starts as zeros and must still be zeros after the refusal, so the length has
        // to be checked before anything is written.
        std::vector<uint8_t> out(16, 0);
        EXPECT_THROW(cipher.DecryptECBTo(length, buffer.data(), out.data()), std::invalid_argument);
        EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
        EXPECT_EQ(buffer, before);
    }
}

TEST(Blowfish, BlocksAreIndependentAndDecryptToLeavesTheSourceUnchanged) {
    CBlowfishCipher cipher;
    cipher.Initialize(kInitialValue, Key("F0E1D2C3B4A5968778695A4B3C2D1E0F"));
    // Lengths around the four-block stride of the implementation.
    for (size_t blocks : {1, 2, 3, 4, 5, 7, 8, 9, 33}) {
        SCOPED_TRACE(blocks);
        std::vector<uint8_t> buffer;
        for (size_t i = 0; i < blocks; ++i) {
            const auto block = FromHex("FEDCBA9876543210");
            buffer.insert(buffer.end(), block.begin(), block.end());
        }
        // Turns the last byte from 0x10 into 0x11. The last block must then encipher differently
        // while the blocks before it keep their value.
        buffer[buffer.size() - 1] ^= 1; // the last block differs
        const auto plain = buffer;
        cipher.EncryptECB(buffer.size(), buffer.data());
        // Equal plain blocks must give equal cipher blocks, here the value from the last row of
        // kVectors, which has the same key and plain text. With one block this loop does not run
        // and only the check on the last block counts.
        for (size_t i = 0; i + 1 < blocks; ++i) {
            EXPECT_EQ(ToHex({buffer.begin() + 8 * i, buffer.begin() + 8 * i + 8}), "93142887EE3BE15C");
        }
        EXPECT_NE(ToHex({buffer.end() - 8, buffer.end()}), "93142887EE3BE15C");

        // The copy shows that DecryptECBTo only reads its source. The in-place call afterwards
        // must give the same plain text from that source.
        const auto enciphered = buffer;
        std::vector<uint8_t> out(buffer.size());
        cipher.DecryptECBTo(buffer.size(), buffer.data(), out.data());
        EXPECT_EQ(buffer, enciphered);
        EXPECT_EQ(out, plain);
        cipher.DecryptECB(buffer.size(), buffer.data());
        EXPECT_EQ(buffer, plain);
    }
}

class BlowfishOpenssl : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in the string itself, so afterwards the pattern
        // holds the name of the folder that was created.
        std::string pattern = platform::TempFolder() + "/blowfish-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    static void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before openssl opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<uint8_t> ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Runs openssl's Blowfish ECB over `input` with `keyHex`; `decrypt` selects the direction.
    std::vector<uint8_t> Openssl(const std::vector<uint8_t>& input, const std::string& keyHex, bool decrypt) {
        const std::string in = folder + "/in.bin";
        const std::string out = folder + "/out.bin";
        WriteFile(in, input);
        // Without this, a failed run could hand back the output of the run before it.
        std::filesystem::remove(out);
        // The -nopad option keeps the output as long as the input; with padding openssl would add
        // a block that the cipher class does not produce. Blowfish sits in the legacy provider of
        // OpenSSL 3, so that one is loaded beside the default.
        const std::string command = "openssl enc -bf-ecb " + std::string(decrypt ? "-d" : "-e") +
                                    " -nopad -provider legacy -provider default -K " + keyHex + " -in " + in +
                                    " -out " + out + " 2>" + folder + "/err.txt";
        const int rc = std::system(command.c_str());
        // An ASSERT cannot be used in a function that returns a value, so a failed command is
        // recorded here and the caller still gets whatever the file holds.
        EXPECT_EQ(rc, 0) << command;
        return ReadFile(out);
    }

    std::string folder;
};

TEST_F(BlowfishOpenssl, AgreesWithOpensslInBothDirections) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const char* keyHex : {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "000102030405060708090A0B0C0D0E0F",
                               "FFFFFFFFFFFFFFFF0000000000000000"}) {
        SCOPED_TRACE(keyHex);
        // 1037 blocks are 259 strides of four plus one, so both the stride and a leftover block
        // are covered.
        std::vector<uint8_t> plain(8 * 1037);
        for (auto& b : plain) {
            b = static_cast<uint8_t>(random());
        }
        CBlowfishCipher cipher;
        cipher.Initialize(kInitialValue, Key(keyHex));

        auto ours = plain;
        cipher.EncryptECB(ours.size(), ours.data());
        EXPECT_EQ(ours, Openssl(plain, keyHex, false));

        auto theirs = Openssl(plain, keyHex, false);
        // A failed openssl run may give an empty result, and DecryptECB would throw on length 0.
        // Stopping here keeps the failure clear.
        ASSERT_EQ(theirs.size(), plain.size());
        cipher.DecryptECB(theirs.size(), theirs.data());
        EXPECT_EQ(theirs, plain);
        EXPECT_EQ(Openssl(ours, keyHex, true), plain);
    }
}

} // namespace
