#include "DovrelBase/cpp/ExceptionLog.h"

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/HWException.h"
#include "SyncTestLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

// The typed catch blocks of a queue job, in their order, each calling its logger (the RUFT
// exception's block comes first in a job; its logger is tested beside that exception).
std::string CatchAndLog(RecordingLog& log, const std::function<void()>& thrower) {
    const std::string where = "CTransferJob::Execute";
    try {
        thrower();
    } catch (const std::exception& e) {
        EXPECT_EQ(&LogStdException(log.get(), where, e), &e);
    } catch (const ErrorCodeException& e) {
        EXPECT_EQ(&LogDwordException(log.get(), where, e), &e);
    } catch (const HWException& e) {
        EXPECT_EQ(&LogHWException(log.get(), where, e), &e);
    } catch (...) {
        LogUnknownException(log.get(), where);
    }
    const auto lines = log.Lines();
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1)
        return {};
    EXPECT_EQ(lines[0].first, kLogWarn);
    log.Clear();
    return lines[0].second;
}

TEST(ExceptionLog, EachCaughtTypeGetsItsLine) {
    RecordingLog log;
    struct Case {
        std::function<void()> thrower;
        std::string line;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("disk full"); },
         "CTransferJob::Execute - std::exception& <disk full>"},
        {[] { throw ErrorCodeException(2); }, "CTransferJob::Execute - dword exception <2><2><0x00000002> - "
                                              "ERROR_FILE_NOT_FOUND - The system cannot find "
                                              "the file specified."},
        // The line names the code's log text, whatever words the thrower gave.
        {[] { throw ErrorCodeException(2, "the study's folder is gone"); },
         "CTransferJob::Execute - dword exception <2><2><0x00000002> - ERROR_FILE_NOT_FOUND - The system "
         "cannot find the file specified."},
        {[] { throw HWException(0xC0000094, reinterpret_cast<const void*>(0xabc)); },
         "CTransferJob::Execute - HWException <<0xc0000094> @ <0x00000abc> - Integer divide by zero>"},
        // Plain numbers are thrown nowhere: a block that meets one knows nothing of it.
        {[] { throw -7; }, "CTransferJob::Execute - exception: (...)"},
        {[] { throw 1.5; }, "CTransferJob::Execute - exception: (...)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CatchAndLog(log, c.thrower), c.line);
}

TEST(ExceptionLog, NoLoggerWritesNothingAndStillHandsBack) {
    const ErrorCodeException exception(4);
    EXPECT_EQ(&LogDwordException(nullptr, "w", exception), &exception);
}

} // namespace
