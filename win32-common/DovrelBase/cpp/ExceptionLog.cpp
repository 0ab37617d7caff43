/*
 * Turns a caught exception into one warning line and returns the same object by reference, not a
 * copy. That reference is good only as long as the caught exception lives, normally until its
 * handler ends.
 */
#include "DovrelBase/cpp/ExceptionLog.h"

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"

const std::exception& LogStdException(CLog* logger, const std::string& where,
                                      const std::exception& exception) {
    LogTo(logger, kLogWarn, StringFormat("%s - std::exception& <%s>", where.c_str(), exception.what()));
    return exception;
}

const ErrorCodeException& LogDwordException(CLog* logger, const std::string& where,
                                            const ErrorCodeException& exception) {
    // GetErrorText starts with the code itself, so the number shows twice: code 5 gives "dword
    // exception <5><5><0x00000005> - ERROR_ACCESS_DENIED - Access is denied." A socket result
    // shows a negative decimal first.
    LogTo(logger, kLogWarn,
          StringFormat("%s - dword exception <%d>%s", where.c_str(), static_cast<int>(exception.Code()),
                       SysUtil::GetErrorText(exception.Code()).c_str()));
    return exception;
}

const HWException& LogHWException(CLog* logger, const std::string& where, const HWException& exception) {
    LogTo(logger, kLogWarn,
          StringFormat("%s - HWException <%s>", where.c_str(), HWException::GetText(exception).c_str()));
    return exception;
}

void LogUnknownException(CLog* logger, const std::string& where) {
    LogTo(logger, kLogWarn, StringFormat("%s - exception: (...)", where.c_str()));
}
