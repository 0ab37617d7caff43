/*
 * Checks the exception that carries an error record and turns it into one line of text. The line
 * is put together from the record's place, code, name and description, and stays the same when the
 * exception is copied or caught through its base class. The logging helper takes a caught
 * exception, writes that line as a warning if it has a logger, and returns the same object.
 */
#include "ruft/RuftError.h"

#include "DovrelBase/cpp/tests/SyncTestLog.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(TarvoException, TextFollowsWhichTextsTheErrorHas) {
    struct Case {
        RuftError error;
        const char* expected;
    };
    // The name follows the code only if the record has one, and the description follows only if it
    // is not empty. A text given as null is not left out but printed as -NULL-, as the last row
    // shows.
    const Case cases[] = {
        {RuftError("Where::A", 7), "<Where::A> - TarvoException <7>"},
        {RuftError(16, "ERR_CONNECTION_LOST", "Connection lost", "m", true),
         "<> - TarvoException <16> - <ERR_CONNECTION_LOST> : <Connection lost>"},
        {RuftError(3, "ERR_X", "", "m", false), "<> - TarvoException <3> - <ERR_X>"},
        {RuftError(nullptr, "only", -1), "<-NULL-> - TarvoException <-1> - <only> : <only>"},
        {RuftError(5, nullptr, nullptr, nullptr, false), "<> - TarvoException <5> - <-NULL-> : <-NULL->"},
    };
    for (const Case& c : cases) {
        // The record brings its own place, so the first argument does not reach the text, even
        // where that place is empty.
        TarvoException exception("ignored", c.error);
        EXPECT_STREQ(exception.what(), c.expected);
        EXPECT_EQ(exception.GetText(), c.expected);
    }
}

TEST(TarvoException, WhereAndTextConstructor) {
    const TarvoException exception("PersistentManager::Start", "Tarvo Not Available");
    EXPECT_EQ(exception.GetCode(), -1);
    EXPECT_FALSE(exception.IsRetryable());
    EXPECT_STREQ(exception.what(),
                 "<PersistentManager::Start> - TarvoException <-1> - <Tarvo Not Available>");
    try {
        // Throwing copies the exception, so the copy has to bring its text along.
        throw exception;
    } catch (const std::exception& caught) {
        // Caught through the base: still the full text.
        EXPECT_STREQ(caught.what(),
                     "<PersistentManager::Start> - TarvoException <-1> - <Tarvo Not Available>");
    }
}

TEST(TarvoException, CarriesItsOwnCopyOfTheError) {
    RuftError error = GetRuftError(14, "RuftTransfer::DownloadFile");
    TarvoException exception("Caller", error);
    error.Code = 99; // the caller's record stays its own
    EXPECT_EQ(exception.GetCode(), 14);
    EXPECT_TRUE(exception.IsRetryable());
    EXPECT_EQ(exception.GetError().GetWhere(), "RuftTransfer::DownloadFile");

    TarvoException copy(exception);
    EXPECT_NE(&copy.GetError(), &exception.GetError());
    EXPECT_STREQ(copy.what(), exception.what());
}

TEST(TarvoException, LongTextIsCutTo1023Characters) {
    // The place alone, at 3000 letters, is longer than the limit.
    TarvoException exception(std::string(3000, 'w'), "x");
    EXPECT_EQ(std::string(exception.what()).size(), 1023u);
}

// Two threads formatting their own exceptions at once each get their own text.
TEST(TarvoException, TextsOfDifferentExceptionsDoNotOverwriteEachOther) {
    TarvoException first("First", "one");
    TarvoException second("Second", "two");
    // The pointer is kept across the later calls of what(), which must leave the text behind it
    // unchanged.
    const char* firstText = first.what();
    std::jthread other([&] {
        for (int i = 0; i < 1000; ++i)
            second.what();
    });
    for (int i = 0; i < 1000; ++i)
        EXPECT_STREQ(first.what(), "<First> - TarvoException <-1> - <one>");
    // Joined before the last check, so that only one thread at a time calls what() on second.
    other.join();
    EXPECT_STREQ(firstText, "<First> - TarvoException <-1> - <one>");
    EXPECT_STREQ(second.what(), "<Second> - TarvoException <-1> - <two>");
}

TEST(TarvoException, CatchLoggerWritesOneLineAndHandsTheExceptionBack) {
    RecordingLog log;
    try {
        throw TarvoException("RuftTransfer::UploadFile", "Tarvo Not Available");
    } catch (const TarvoException& caught) {
        // The addresses are compared: the helper returns the caught object itself, not a copy.
        EXPECT_EQ(&LogTarvoException(log.get(), "CTransferJob::Execute", caught), &caught);
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, kLogWarn);
    EXPECT_EQ(lines[0].second, "CTransferJob::Execute - TarvoException* thrown: <RuftTransfer::UploadFile> - "
                               "TarvoException <-1> - <Tarvo Not Available>");
}

TEST(TarvoException, CatchLoggerWithoutLoggerWritesNothingAndStillHandsBack) {
    const TarvoException error("a", "b");
    EXPECT_EQ(&LogTarvoException(nullptr, "w", error), &error);
}

} // namespace
