// A failure thrown with a result code: a system, socket or HTTP result (SysUtil's codes), or a
// code of the program's own with words given. Thrown by value and caught by const reference.
//
// It is not a std::exception on purpose: a handler of std::exception in between (around a parse,
// a settings read) must not swallow a result that the transfer's own handlers read the code of
// to decide on a retry or a message.
#pragma once

#include <cstdint>
#include <string>

#include "DovrelBase/cpp/Outcome.h"

class ErrorCodeException {
public:
    // The code's words are SysUtil::DescribeResult's ("Connection refused").
    explicit ErrorCodeException(uint32_t code);
    ErrorCodeException(uint32_t code, std::string words) : m_code(code), m_words(std::move(words)) {}

    uint32_t Code() const noexcept { return m_code; }
    const std::string& Words() const noexcept { return m_words; }
    // The same failure as a result, for a handler at a library's edge.
    Outcome AsOutcome() const { return Outcome::Failure(m_words, m_code); }

private:
    uint32_t m_code;
    std::string m_words;
};
