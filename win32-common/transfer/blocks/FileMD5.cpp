/*
 * Computes MD5 digests through OpenSSL's EVP interface and gives them as hexadecimal text. The
 * buffer and the file function share one path: a fresh MD5Context takes the bytes, MD5Final closes
 * it, and MD5DigestToHex turns the 16 bytes into text. A file is fed in pieces, so its size does
 * not decide the memory used.
 */
#include "transfer/blocks/FileMD5.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

struct MD5Context::State {
    EVP_MD_CTX* context = nullptr;
};

MD5Context::MD5Context() : m_state(std::make_unique<State>()) {
    m_state->context = EVP_MD_CTX_new();
    // The destructor does not run when the constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null, which covers a failed EVP_MD_CTX_new too.
    if (m_state->context == nullptr || EVP_DigestInit_ex(m_state->context, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(m_state->context);
        throw std::bad_alloc();
    }
}

MD5Context::~MD5Context() {
    EVP_MD_CTX_free(m_state->context);
}

void MD5Context::MD5Update(const void* data, std::size_t length) {
    if (length != 0) {
        EVP_DigestUpdate(m_state->context, data, length);
    }
}

void MD5Context::MD5Final(unsigned char digest[16]) {
    unsigned int size = 16;
    EVP_DigestFinal_ex(m_state->context, digest, &size);
}

std::string MD5DigestToHex(const unsigned char digest[16]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        // The high half comes first: byte 0xA3 gives 'a' (10), then '3'.
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return text;
}

std::string ComputeBufferMD5(const void* data, std::size_t length) {
    MD5Context context;
    context.MD5Update(data, length);
    unsigned char digest[16];
    context.MD5Final(digest);
    return MD5DigestToHex(digest);
}

std::optional<std::string> ComputeFileMD5(const std::string& path) {
    try {
        MD5Context context;
        // Large reads keep the digest, not the system calls, the limit.
        std::vector<unsigned char> buffer(256 * 1024);
        // Opened after both allocations, so that one that throws leaves no descriptor behind.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                // A signal broke off the read before any byte came, so the same read is tried
                // again.
                if (errno == EINTR) {
                    continue;
                }
                ::close(fd);
                return std::nullopt;
            }
            if (got == 0) {
                break;
            }
            context.MD5Update(buffer.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
        unsigned char digest[16];
        context.MD5Final(digest);
        return MD5DigestToHex(digest);
    } catch (...) {
        return std::nullopt;
    }
}
