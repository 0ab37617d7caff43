// A processor or system fault turned into a thrown object. It is thrown by value and caught by
// const reference; the catcher logs it (LogHWException, LogCaughtHWException).
#pragma once

#include <cstdint>
#include <string>

class CLog;

// Fault codes with a name of their own in HWException::GetText.
inline constexpr uint32_t kFaultDataMisalignment = 0x80000002;
inline constexpr uint32_t kFaultBreakpoint = 0x80000003;
inline constexpr uint32_t kFaultSingleStep = 0x80000004;
inline constexpr uint32_t kFaultAccessViolation = 0xC0000005;
inline constexpr uint32_t kFaultNoncontinuable = 0xC0000025;
inline constexpr uint32_t kFaultArrayBoundsExceeded = 0xC000008C;
inline constexpr uint32_t kFaultFloatDenormalOperand = 0xC000008D;
inline constexpr uint32_t kFaultFloatDivideByZero = 0xC000008E;
inline constexpr uint32_t kFaultFloatInexactResult = 0xC000008F;
inline constexpr uint32_t kFaultFloatInvalidOperation = 0xC0000090;
inline constexpr uint32_t kFaultFloatOverflow = 0xC0000091;
inline constexpr uint32_t kFaultFloatStackCheck = 0xC0000092;
inline constexpr uint32_t kFaultFloatUnderflow = 0xC0000093;
inline constexpr uint32_t kFaultIntegerDivideByZero = 0xC0000094;
inline constexpr uint32_t kFaultIntegerOverflow = 0xC0000095;
inline constexpr uint32_t kFaultPrivilegedInstruction = 0xC0000096;

class HWException {
public:
    HWException(uint32_t code, const void* address, const void* pointers = nullptr)
        : m_code(code), m_address(address), m_pointers(pointers) {}

    // Throws an HWException for the fault.
    [[noreturn]] static void Translate(uint32_t code, const void* address, const void* pointers = nullptr);
    // Prepares the calling thread for fault reporting. Hardware faults (invalid memory access,
    // division by zero, ...) cannot be resumed as exceptions here: they reach the fatal-signal
    // handler, which writes one log line and aborts (see SignalHandler.h). Faults that the
    // program detects itself (such as a failing lock) are thrown through Translate().
    static void InstallTranslator();

    // "<0x%08x> @ <0x...>" of code and address, followed by " - " and the fault's name when the
    // code has one.
    static std::string GetText(const HWException& exception);

    uint32_t m_code;
    const void* m_address;
    const void* m_pointers; // fault context, valid only while the fault is handled
};

// Logs "<where> - <text>" at info level when a logger is given.
void LogCaughtHWException(const std::string& where, CLog* logger, const HWException& exception);
