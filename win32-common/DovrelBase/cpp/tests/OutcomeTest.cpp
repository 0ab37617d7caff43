/*
 * Pins down what an Outcome reports: success has empty words and code 0, while a failure always
 * has words, taken from its code or a general phrase when the caller gives none.
 * ErrorCodeException carries the same pair of words and code and turns into an Outcome through
 * AsOutcome.
 */
#include "DovrelBase/cpp/Outcome.h"

#include "DovrelBase/cpp/ErrorCodeException.h"

#include <gtest/gtest.h>

namespace {

TEST(Outcome, SuccessHasNeitherWordsNorCode) {
    for (const Outcome& ok : {Outcome(), Outcome::Ok()}) {
        EXPECT_TRUE(ok.IsOk());
        EXPECT_TRUE(static_cast<bool>(ok));
        EXPECT_EQ(ok.Words(), "");
        EXPECT_EQ(ok.Code(), 0u);
    }
}

TEST(Outcome, FailureKeepsItsWordsAndCode) {
    struct Case {
        Outcome outcome;
        std::string words;
        uint32_t code;
    };
    // The code is kept whole even when the words come from only a part of it: 70000 + 503 is
    // worded as server answer 503 but stays 70503. Words given by the caller win over those of the
    // code, as with code 22 in the last case.
    const Case cases[] = {
        {Outcome::Failure("line 3: no '=' in \"abc\""), "line 3: no '=' in \"abc\"", 0},
        {Outcome::Failure("cannot open /srv/in.txt: Permission denied", 13),
         "cannot open /srv/in.txt: Permission denied", 13},
        // A code without words of the caller's speaks for itself; a failure is never wordless.
        {Outcome::Failure("", 2), "The system cannot find the file specified.", 2},
        {Outcome::Failure(""), "failed for a cause not given", 0},
        {Outcome::FromCode(70000 + 503), "the server answered 503 (Service Unavailable)", 70503},
        {Outcome::FromCode(0x80040000 + 10061), "Connection refused", 0x80040000 + 10061},
        {ErrorCodeException(2).AsOutcome(), "The system cannot find the file specified.", 2},
        {ErrorCodeException(22, "Image in P2 IS NULL!").AsOutcome(), "Image in P2 IS NULL!", 22},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.outcome.IsOk()) << c.words;
        EXPECT_FALSE(static_cast<bool>(c.outcome)) << c.words;
        EXPECT_EQ(c.outcome.Words(), c.words);
        EXPECT_EQ(c.outcome.Code(), c.code) << c.words;
    }
}

TEST(ErrorCodeException, CarriesTheCodeAndItsWordsByValue) {
    try {
        throw ErrorCodeException(0x80040000 + 10061);
    } catch (const ErrorCodeException& caught) {
        EXPECT_EQ(caught.Code(), 0x80040000u + 10061);
        EXPECT_EQ(caught.Words(), "Connection refused");
    }
    // Not a std::exception: a handler of those lets it pass to the one that reads its code.
    EXPECT_THROW(
        {
            try {
                // The inner handler must let this pass, since EXPECT_THROW sees only what leaves
                // the whole block.
                throw ErrorCodeException(5);
            } catch (const std::exception&) {
                ADD_FAILURE() << "caught as a std::exception";
            }
        },
        ErrorCodeException);
}

} // namespace
