// Property exchange: one routine of a control names its persistent properties once, and the
// exchange loads them from a property bag (the page's PARAMs), saves them into one, or resets
// them to their defaults.
#pragma once

#include "platform/com/ComTypes.h"

#include <string>

namespace platform::com {

class CPropExchange {
public:
    enum class Mode { Load, Save, Reset };

    // `bag` is needed for Load and Save (not owned).
    CPropExchange(Mode mode, IPropertyBag* bag) : m_mode(mode), m_bag(bag) {}

    // True when loading from a bag or resetting (the exchange writes the members).
    bool IsLoading() const { return m_mode != Mode::Save; }
    // Exchanges the persistence version ("_Version", default `defaultVersion`).
    bool ExchangeVersion(uint32_t& version, uint32_t defaultVersion, bool convert);
    // Loads, saves or resets one property; a property the bag lacks (or that does not convert to
    // the member's type) takes its default.
    bool ExchangeProp(const std::string& name, VarType type, Variant& value, const Variant& defaultValue);

private:
    Mode m_mode;
    IPropertyBag* m_bag;
};

bool PX_Long(CPropExchange* exchange, const std::string& name, int32_t& value, int32_t defaultValue);
bool PX_String(CPropExchange* exchange, const std::string& name, std::string& value,
               const std::string& defaultValue);

} // namespace platform::com
