/*
 * Moves a control's persistent properties between its members and a property bag, in the direction
 * fixed by the mode given at construction. The PX_ functions wrap a member in a Variant, pass it
 * through ExchangeProp and copy the result back unless the mode is Save. Without a bag, loading
 * falls back to the defaults and saving fails.
 */
#include "platform/com/PropExchange.h"

namespace platform::com {

bool CPropExchange::ExchangeVersion(uint32_t& version, uint32_t defaultVersion, bool) {
    Variant value(static_cast<int32_t>(version));
    const bool done =
        ExchangeProp("_Version", VarType::I4, value, Variant(static_cast<int32_t>(defaultVersion)));
    version = static_cast<uint32_t>(value.ToI4());
    return done;
}

bool CPropExchange::ExchangeProp(const std::string& name, VarType type, Variant& value,
                                 const Variant& defaultValue) {
    switch (m_mode) {
    case Mode::Reset:
        value = defaultValue;
        return true;
    case Mode::Save:
        return m_bag && SUCCEEDED(m_bag->Write(name, value));
    case Mode::Load: {
        Variant read;
        Variant converted;
        // Conversion goes into a separate Variant, so a failed one never reaches `value`: a bag
        // holding "abc" for an I4 property yields the default, and the load still counts as done.
        if (m_bag && SUCCEEDED(m_bag->Read(name, read)) && read.ChangeType(type, converted))
            value = converted;
        else
            value = defaultValue;
        return true;
    }
    }
    return false;
}

bool PX_Long(CPropExchange* exchange, const std::string& name, int32_t& value, int32_t defaultValue) {
    Variant exchanged(value);
    const bool done = exchange->ExchangeProp(name, VarType::I4, exchanged, Variant(defaultValue));
    // Reset counts as loading here, so the default reaches the member; a save leaves the member
    // untouched.
    if (exchange->IsLoading())
        value = exchanged.ToI4();
    return done;
}

bool PX_String(CPropExchange* exchange, const std::string& name, std::string& value,
               const std::string& defaultValue) {
    Variant exchanged(value);
    const bool done = exchange->ExchangeProp(name, VarType::Bstr, exchanged, Variant(defaultValue));
    if (exchange->IsLoading())
        value = exchanged.ToString();
    return done;
}

} // namespace platform::com
