/*
 * Both functions build a failure, even for code 0; they differ only in where its words come from.
 */
#include "DovrelBase/cpp/Outcome.h"

#include "DovrelBase/cpp/SysUtil.h"

Outcome Outcome::Failure(std::string words, uint32_t code) {
    if (words.empty())
        words = code != 0 ? SysUtil::DescribeResult(code) : "failed for a cause not given";
    return Outcome(std::move(words), code);
}

Outcome Outcome::FromCode(uint32_t code) {
    return Outcome(SysUtil::DescribeResult(code), code);
}
