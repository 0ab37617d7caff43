/*
 * Converts variant values between empty, 32-bit integer, string and boolean, and keeps two atomic
 * counters for module locks and background work. The alternative held in the variant decides its
 * type, and ChangeType writes its output only when it returns true. ToI4 goes through ChangeType,
 * which in turn uses ToString for string targets. The counters are independent of each other and
 * of the variants.
 */
#include "platform/com/ComTypes.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <limits>

namespace platform::com {

namespace {

std::atomic<int> g_moduleLocks{0};
std::atomic<int> g_backgroundWork{0};

} // namespace

std::string ResultText(HRESULT result) {
    char text[16];
    // The unsigned cast prints a negative failure code as its bit pattern, so E_FAIL gives
    // 0x80004005; ten characters and the terminator fit the buffer.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(result));
    return text;
}

VarType Variant::Type() const {
    // These numbers follow the order of the alternatives in m_value, so reordering those means
    // changing the cases too.
    switch (m_value.index()) {
    case 1:
        return VarType::I4;
    case 2:
        return VarType::Bstr;
    case 3:
        return VarType::Bool;
    default:
        return VarType::Empty;
    }
}

bool Variant::ChangeType(VarType type, Variant& converted) const {
    if (type == Type()) {
        converted = *this;
        return true;
    }
    switch (type) {
    case VarType::Empty:
        converted = Variant();
        return true;
    case VarType::Bstr:
        converted = Variant(ToString());
        return true;
    case VarType::Bool:
        if (Type() == VarType::I4) {
            converted = Variant(std::get<int32_t>(m_value) != 0);
            return true;
        }
        if (Type() == VarType::Bstr) {
            const std::string& text = std::get<std::string>(m_value);
            // Matching is exact and case-sensitive: "TRUE" matches neither list and the conversion
            // fails.
            if (text == "true" || text == "True" || text == "-1") {
                converted = Variant(true);
                return true;
            }
            if (text == "false" || text == "False" || text == "0") {
                converted = Variant(false);
                return true;
            }
        }
        return false;
    case VarType::I4:
        if (Type() == VarType::Bool) {
            // True becomes -1, the COM convention of all bits set, not 1.
            converted = Variant(std::get<bool>(m_value) ? -1 : 0);
            return true;
        }
        if (Type() == VarType::Empty) {
            converted = Variant(0);
            return true;
        }
        if (Type() == VarType::Bstr) {
            const std::string& text = std::get<std::string>(m_value);
            int64_t number = 0;
            const char* first = text.data();
            const char* last = text.data() + text.size();
            // std::from_chars accepts a leading minus but no plus, so the plus is skipped here.
            if (!text.empty() && *first == '+')
                ++first;
            // Parsing into 64 bits lets "2147483648" be read and then refused by the range check;
            // "12a" fails because end stops before last.
            const auto [end, error] = std::from_chars(first, last, number);
            if (error != std::errc() || end != last || first == last ||
                number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
                return false;
            converted = Variant(static_cast<int32_t>(number));
            return true;
        }
        return false;
    }
    return false;
}

int32_t Variant::ToI4() const {
    Variant converted;
    // Zero also stands for a failed conversion; ChangeType tells the two apart.
    return ChangeType(VarType::I4, converted) ? std::get<int32_t>(converted.m_value) : 0;
}

std::string Variant::ToString() const {
    switch (Type()) {
    case VarType::I4:
        return std::to_string(std::get<int32_t>(m_value));
    case VarType::Bstr:
        return std::get<std::string>(m_value);
    case VarType::Bool:
        // ChangeType accepts both spellings, so a boolean survives a round trip through text.
        return std::get<bool>(m_value) ? "True" : "False";
    case VarType::Empty:
        break;
    }
    return "";
}

void LockModule() {
    ++g_moduleLocks;
}
void UnlockModule() {
    // Each call must match an earlier LockModule, as nothing here stops the count at zero.
    --g_moduleLocks;
}
int ModuleLockCount() {
    return g_moduleLocks.load();
}

void BeginBackgroundWork() {
    ++g_backgroundWork;
}
void EndBackgroundWork() {
    --g_backgroundWork;
}
int BackgroundWorkCount() {
    // The value is a snapshot that another thread may change at once.
    return g_backgroundWork.load();
}

} // namespace platform::com
