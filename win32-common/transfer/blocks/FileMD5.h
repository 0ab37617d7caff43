// MD5 digests (RFC 1321) of files and buffers, as 32 lowercase hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// An MD5 computation in steps: MD5Update any number of times, then MD5Final once.
class MD5Context {
public:
    MD5Context();
    ~MD5Context();
    MD5Context(const MD5Context&) = delete;
    MD5Context& operator=(const MD5Context&) = delete;

    void MD5Update(const void* data, std::size_t length);
    // Writes the 16 digest bytes; the context must not be updated afterwards.
    void MD5Final(unsigned char digest[16]);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Each digest byte as two lowercase hexadecimal digits, in digest order.
std::string MD5DigestToHex(const unsigned char digest[16]);

// MD5 of a buffer, as hexadecimal text.
std::string ComputeBufferMD5(const void* data, std::size_t length);

// MD5 of a whole file (any size), or nothing when the file cannot be opened or a read fails.
// Callers that keep a text store the empty text in place of nothing.
std::optional<std::string> ComputeFileMD5(const std::string& path);
