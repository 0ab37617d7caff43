#include "DovrelBase/cpp/ExceptionLog.h"

#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"

const std::exception& LogStdException(CLog* logger, const std::string& where,
                                      const std::exception& exception) {
    LogTo(logger, kLogWarn, StringFormat("%s - std::exception& <%s>", where.c_str(), exception.what()));
    return exception;
}

std::exception* LogStdExceptionPtr(CLog* logger, const std::string& where, std::exception* exception) {
    LogTo(logger, kLogWarn,
          StringFormat("%s - std::exception* <%s>", where.c_str(), exception ? exception->what() : "-NULL-"));
    return exception;
}

int LogIntException(CLog* logger, const std::string& where, int value) {
    LogTo(logger, kLogWarn, StringFormat("%s - int exception <%d>", where.c_str(), value));
    return value;
}

long LogLongException(CLog* logger, const std::string& where, long value) {
    LogTo(logger, kLogWarn, StringFormat("%s - long exception <%ld>", where.c_str(), value));
    return value;
}

uint32_t LogDwordException(CLog* logger, const std::string& where, uint32_t errorCode) {
    LogTo(logger, kLogWarn,
          StringFormat("%s - dword exception <%d>%s", where.c_str(), static_cast<int>(errorCode),
                       SysUtil::GetErrorText(errorCode).c_str()));
    return errorCode;
}

HWException* LogHWException(CLog* logger, const std::string& where, HWException* exception) {
    LogTo(logger, kLogWarn,
          StringFormat("%s - HWException <%s>", where.c_str(), HWException::GetText(exception).c_str()));
    return exception;
}

void LogUnknownException(CLog* logger, const std::string& where) {
    LogTo(logger, kLogWarn, StringFormat("%s - exception: (...)", where.c_str()));
}
