/*
 * Looks up the words for an exception built from its code alone.
 */
#include "DovrelBase/cpp/ErrorCodeException.h"

#include "DovrelBase/cpp/SysUtil.h"

ErrorCodeException::ErrorCodeException(uint32_t code)
    : m_code(code), m_words(SysUtil::DescribeResult(code)) {}
