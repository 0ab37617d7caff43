/*
 * Turns a numeric fault code and address into a thrown HWException, and an exception of that kind
 * into text for a log line. Translate throws what the program detects itself, the catcher passes
 * the object to LogCaughtHWException, and that builds its line through GetText. Hardware faults
 * take the other path, through the signal handlers that InstallTranslator sets up.
 */
#include "DovrelBase/cpp/HWException.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/StringFormat.h"

#include <cinttypes>

namespace {

// Returns null for a code without a name, so a caller must test the result before using it as
// text.
const char* FaultName(uint32_t code) {
    switch (code) {
    case kFaultDataMisalignment:
        return "Data Misalignment";
    case kFaultBreakpoint:
        return "Unexpected Breakpoint";
    case kFaultSingleStep:
        return "Single Step Instruction";
    case kFaultAccessViolation:
        return "Access Violation";
    case kFaultNoncontinuable:
        return "Uncontinuable exception";
    case kFaultArrayBoundsExceeded:
        return "Array Bounds Exceeded";
    case kFaultFloatDenormalOperand:
        return "Float Denormal Operations";
    case kFaultFloatDivideByZero:
        return "Float Divide by zero";
    case kFaultFloatInexactResult:
        return "Float inexact result";
    case kFaultFloatInvalidOperation:
        return "Float invalid operation";
    case kFaultFloatOverflow:
        return "Float overflow";
    case kFaultFloatStackCheck:
        return "Float stack corruption";
    case kFaultFloatUnderflow:
        return "Float underflow";
    case kFaultIntegerDivideByZero:
        return "Integer divide by zero";
    case kFaultIntegerOverflow:
        return "Integer overlfow";
    case kFaultPrivilegedInstruction:
        return "Privileged instruction";
    default:
        return nullptr;
    }
}

} // namespace

void HWException::Translate(uint32_t code, const void* address, const void* pointers) {
    throw HWException(code, address, pointers);
}

void HWException::InstallTranslator() {
    InstallSignalHandlers();
}

// Code and address are padded to at least eight hex digits, and a longer address is printed in
// full. Code 0xC0000094 at address 0x1234 gives "<0xc0000094> @ <0x00001234> - Integer divide by
// zero"; an unnamed code ends after the address.
std::string HWException::GetText(const HWException& exception) {
    std::string text = StringFormat("<0x%08x> @ <0x%08" PRIxPTR ">", exception.m_code,
                                    reinterpret_cast<uintptr_t>(exception.m_address));
    if (const char* name = FaultName(exception.m_code)) {
        text += " - ";
        text += name;
    }
    return text;
}

void LogCaughtHWException(const std::string& where, CLog* logger, const HWException& exception) {
    if (logger)
        logger->LogMessage(kLogInfo,
                           StringFormat("%s - %s", where.c_str(), HWException::GetText(exception).c_str()));
}
