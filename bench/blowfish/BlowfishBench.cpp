// Times Blowfish ECB over a 64 MB buffer: this project's cipher, OpenSSL's BF_ecb_encrypt and
// OpenSSL's EVP "bf-ecb", each on the same buffer and key, best of several runs. Prints the times
// and the ratio to the faster OpenSSL figure; exits 1 when that ratio exceeds the limit
// (1.5 unless given as the first argument).
#include "DovrelBase/cpp/Blowfish.h"

#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

// Every cipher goes through BestSeconds on the same random plaintext, encrypting it in place. The
// first result is saved as the expected ciphertext, and the buffer left by each OpenSSL run is
// compared with it, so a fast but differing cipher still fails. A time of 0 for EVP marks it as
// not measured, which takes it out of both the ratio and the comparison.
constexpr size_t kBufferSize = 64u << 20;
constexpr int kRuns = 5;

// The ciphers overwrite their input, so the plaintext is copied back before each run, outside the
// timed span. On return the buffer holds the last run's ciphertext, which main compares.
double BestSeconds(std::vector<uint8_t>& buffer, const std::vector<uint8_t>& plain,
                   const std::function<void(uint8_t*, size_t)>& run) {
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        std::memcpy(buffer.data(), plain.data(), plain.size());
        const auto start = std::chrono::steady_clock::now();
        run(buffer.data(), buffer.size());
        const auto stop = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(stop - start).count());
    }
    return best;
}

void Report(const char* name, double seconds) {
    // With 64 MB in the buffer, 0.5 s prints as 500.0 ms and 128.0 MB/s.
    std::printf("%-28s %8.1f ms  %8.1f MB/s\n", name, seconds * 1e3, kBufferSize / seconds / (1 << 20));
}

} // namespace

int main(int argc, char** argv) {
    const double limit = argc > 1 ? std::atof(argv[1]) : 1.5;
    const std::array<uint8_t, 16> key{0x3c, 0x91, 0x07, 0xe2, 0x5d, 0xa8, 0x16, 0xf4,
                                      0x62, 0x0b, 0xc7, 0x39, 0x84, 0xde, 0x21, 0x5f};
    const std::array<uint8_t, 8> initialValue{};

    std::vector<uint8_t> plain(kBufferSize);
    // The fixed seed gives the same plaintext on every start.
    std::mt19937_64 random(1);
    // The buffer size is a multiple of 8, so the last copy ends exactly at its end.
    for (size_t i = 0; i < plain.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(plain.data() + i, &value, 8);
    }
    std::vector<uint8_t> buffer(kBufferSize);

    CBlowfishCipher cipher;
    cipher.Initialize(initialValue, key);
    const double ours =
        BestSeconds(buffer, plain, [&](uint8_t* data, size_t size) { cipher.EncryptECB(size, data); });
    const std::vector<uint8_t> oursResult = buffer;

    BF_KEY bfKey;
    BF_set_key(&bfKey, static_cast<int>(key.size()), key.data());
    const double low = BestSeconds(buffer, plain, [&](uint8_t* data, size_t size) {
        // BF_ecb_encrypt takes one 8-byte block per call, so a run makes 8,388,608 calls.
        for (size_t offset = 0; offset < size; offset += 8) {
            BF_ecb_encrypt(data + offset, data + offset, &bfKey, BF_ENCRYPT);
        }
    });
    const bool lowAgrees = buffer == oursResult;

    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself, so
    // it is named here too.
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* evpCipher = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    double evp = 0;
    bool evpAgrees = false;
    if (evpCipher != nullptr) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        evp = BestSeconds(buffer, plain, [&](uint8_t* data, size_t size) {
            int outLength = 0;
            // Key setup falls inside the timed run here, unlike BF_set_key above.
            EVP_EncryptInit_ex2(ctx, evpCipher, key.data(), nullptr, nullptr);
            // The size is a whole number of blocks, so without padding EVP_EncryptUpdate writes
            // all the output and no final call is needed.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, data, &outLength, data, static_cast<int>(size));
        });
        evpAgrees = buffer == oursResult;
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(evpCipher);
    }
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);

    std::printf("Blowfish ECB, %zu MB, best of %d runs\n", kBufferSize >> 20, kRuns);
    Report("CBlowfishCipher::EncryptECB", ours);
    Report("OpenSSL BF_ecb_encrypt", low);
    if (evp > 0) {
        Report("OpenSSL EVP bf-ecb", evp);
    } else {
        std::printf("OpenSSL EVP bf-ecb           not available (legacy provider missing)\n");
    }
    // With ours at 0.6 s, low at 0.5 s and evp at 0.4 s, the reference is 0.4 and the ratio 1.50,
    // which still passes the default limit.
    const double reference = evp > 0 ? std::min(low, evp) : low;
    const double ratio = ours / reference;
    std::printf("ratio to the faster OpenSSL run: %.2f (limit %.2f)\n", ratio, limit);
    std::printf("results agree: BF_ecb_encrypt %s, EVP %s\n", lowAgrees ? "yes" : "NO",
                evp > 0 ? (evpAgrees ? "yes" : "NO") : "-");
    return (ratio <= limit && lowAgrees && (evp == 0 || evpAgrees)) ? 0 : 1;
}
