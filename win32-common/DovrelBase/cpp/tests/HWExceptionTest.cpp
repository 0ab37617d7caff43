/*
 * Checks the text that HWException builds from a code and an address, and the way of a fault from
 * Translate through a catch block into the log. Translate throws the exception by value, the
 * catcher passes it to LogCaughtHWException, and a RecordingLog keeps the line for comparison.
 */
#include "DovrelBase/cpp/HWException.h"

#include "SyncTestLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

// Only printed and compared, never dereferenced. It is short enough to show the padding to eight
// digits, as 0x00001234.
const void* const kAddress = reinterpret_cast<const void*>(0x1234);

TEST(HWException, TextNamesTheKnownCodes) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // A code without a name ends after the address, with no dash. 0xC0000097 lies one past the
    // last named code, so it checks the end of that range.
    const Case cases[] = {
        {0x80000002, "<0x80000002> @ <0x00001234> - Data Misalignment"},
        {0x80000003, "<0x80000003> @ <0x00001234> - Unexpected Breakpoint"},
        {0x80000004, "<0x80000004> @ <0x00001234> - Single Step Instruction"},
        {0xC0000005, "<0xc0000005> @ <0x00001234> - Access Violation"},
        {0xC0000025, "<0xc0000025> @ <0x00001234> - Uncontinuable exception"},
        {0xC000008C, "<0xc000008c> @ <0x00001234> - Array Bounds Exceeded"},
        {0xC000008D, "<0xc000008d> @ <0x00001234> - Float Denormal Operations"},
        {0xC000008E, "<0xc000008e> @ <0x00001234> - Float Divide by zero"},
        {0xC000008F, "<0xc000008f> @ <0x00001234> - Float inexact result"},
        {0xC0000090, "<0xc0000090> @ <0x00001234> - Float invalid operation"},
        {0xC0000091, "<0xc0000091> @ <0x00001234> - Float overflow"},
        {0xC0000092, "<0xc0000092> @ <0x00001234> - Float stack corruption"},
        {0xC0000093, "<0xc0000093> @ <0x00001234> - Float underflow"},
        {0xC0000094, "<0xc0000094> @ <0x00001234> - Integer divide by zero"},
        {0xC0000095, "<0xc0000095> @ <0x00001234> - Integer overlfow"},
        {0xC0000096, "<0xc0000096> @ <0x00001234> - Privileged instruction"},
        {0xC20A018E, "<0xc20a018e> @ <0x00001234>"}, // the scope lock's own fault: no name
        {0x00000000, "<0x00000000> @ <0x00001234>"},
        {0xC0000097, "<0xc0000097> @ <0x00001234>"},
    };
    for (const Case& c : cases) {
        HWException exception(c.code, kAddress);
        EXPECT_EQ(HWException::GetText(exception), c.text);
    }
}

TEST(HWException, TranslateThrowsAValueThatTheCatcherLogs) {
    RecordingLog log;
    try {
        HWException::Translate(0xC0000005, kAddress);
        // Reached only if Translate comes back, which it must not do.
        FAIL() << "Translate returned";
    } catch (const HWException& caught) {
        // Code and address have to survive the throw unchanged, since the log line is built from
        // them.
        EXPECT_EQ(caught.m_code, 0xC0000005u);
        EXPECT_EQ(caught.m_address, kAddress);
        LogCaughtHWException("UploadThread", log.get(), caught);
    }
    EXPECT_THAT(log.Messages(), ElementsAre("UploadThread - <0xc0000005> @ <0x00001234> - Access Violation"));
    // This logger writes at info level, unlike LogHWException, whose line is expected as a
    // warning.
    EXPECT_EQ(log.Lines()[0].first, kLogInfo);
    // A null logger is allowed and must not crash.
    LogCaughtHWException("no logger", nullptr, HWException(1, nullptr)); // writes nothing
}

} // namespace
