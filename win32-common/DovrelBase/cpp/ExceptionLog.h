// Catch loggers: each writes one warning line about what a catch block caught and hands the
// caught value back unchanged, so that the block can rethrow it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class CLog;
class ErrorCodeException;
class HWException;

// The logger of the RUFT layer's exception, LogTarvoException, sits beside that exception
// (ruft/RuftError.h).
// "<where> - std::exception& <message>"
const std::exception& LogStdException(CLog* logger, const std::string& where,
                                      const std::exception& exception);
// "<where> - dword exception <n><error text>" (SysUtil::GetErrorText of the code)
const ErrorCodeException& LogDwordException(CLog* logger, const std::string& where,
                                            const ErrorCodeException& exception);
// "<where> - HWException <text>"
const HWException& LogHWException(CLog* logger, const std::string& where, const HWException& exception);
// "<where> - exception: (...)"
void LogUnknownException(CLog* logger, const std::string& where);
