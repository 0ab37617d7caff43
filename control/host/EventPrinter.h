// The host's event sink: every event the control fires becomes one line on standard output,
// "EVENT <name> <param>="<value>" ...", with the names from the control's type library.
#pragma once

#include "platform/com/ComTypes.h"
#include "platform/com/TypeLibrary.h"

#include <ostream>
#include <string>
#include <vector>

class EventPrinter final : public platform::com::IDispatch {
public:
    EventPrinter(std::ostream& out, const platform::com::InterfaceInfo* events)
        : m_out(out), m_events(events) {}

    platform::com::HRESULT QueryInterface(const platform::com::IID& iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    platform::com::HRESULT GetIDsOfNames(const std::string& name, platform::com::DISPID& dispid) override;
    platform::com::HRESULT Invoke(platform::com::DISPID dispid, uint16_t flags,
                                  const std::vector<platform::com::Variant>& arguments,
                                  platform::com::Variant* result) override;

    // The names of the events fired so far, in order.
    const std::vector<std::string>& Fired() const { return m_fired; }

private:
    std::ostream& m_out;
    const platform::com::InterfaceInfo* m_events;
    std::vector<std::string> m_fired;
};

// A text in double quotes with '"', '\' and line ends escaped, so that it stays on one line.
std::string QuoteText(const std::string& text);
