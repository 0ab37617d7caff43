// Catch loggers: each writes one warning line about what a catch block caught and hands the
// caught value back unchanged, so that the block can rethrow or free it. None frees anything.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class CLog;
class HWException;

// The logger of the RUFT layer's exception, LogTarvoException, sits beside that exception
// (ruft/RuftError.h).
// "<where> - std::exception& <message>"
const std::exception& LogStdException(CLog* logger, const std::string& where,
                                      const std::exception& exception);
// "<where> - std::exception* <message>"
std::exception* LogStdExceptionPtr(CLog* logger, const std::string& where, std::exception* exception);
// "<where> - int exception <n>"
int LogIntException(CLog* logger, const std::string& where, int value);
// "<where> - long exception <n>"
long LogLongException(CLog* logger, const std::string& where, long value);
// "<where> - dword exception <n><error text>"
uint32_t LogDwordException(CLog* logger, const std::string& where, uint32_t errorCode);
// "<where> - HWException <text>"
HWException* LogHWException(CLog* logger, const std::string& where, HWException* exception);
// "<where> - exception: (...)"
void LogUnknownException(CLog* logger, const std::string& where);
