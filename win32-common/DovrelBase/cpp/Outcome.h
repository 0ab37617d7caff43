// What a function that crosses a library's edge reports: success, or a failure with its cause in
// words for the user and, where it has one, its result code (a system, socket or HTTP result as
// SysUtil reads them; 0 when the failure has no code of its own). A success has neither.
//
//     Outcome LoadFile(const std::string& path);
//     if (const Outcome loaded = bag.LoadFile(path); !loaded)
//         return Fail(loaded.Words());
#pragma once

#include <cstdint>
#include <string>

class [[nodiscard]] Outcome {
public:
    // Success.
    Outcome() = default;
    static Outcome Ok() { return {}; }
    // A failure in the caller's words, with the code behind it when there is one. Empty words
    // become the code's (FromCode), or say that no cause was given.
    static Outcome Failure(std::string words, uint32_t code = 0);
    // A failure of a result code, in SysUtil::DescribeResult's words ("Connection refused").
    static Outcome FromCode(uint32_t code);

    bool IsOk() const noexcept { return !m_failed; }
    explicit operator bool() const noexcept { return IsOk(); }
    // Empty for a success.
    const std::string& Words() const noexcept { return m_words; }
    // 0 for a success and for a failure without a code.
    uint32_t Code() const noexcept { return m_code; }

private:
    Outcome(std::string words, uint32_t code) : m_failed(true), m_code(code), m_words(std::move(words)) {}

    bool m_failed = false;
    uint32_t m_code = 0;
    std::string m_words;
};
