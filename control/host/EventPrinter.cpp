/*
 * Turns each event the control fires into one printed line and remembers its name. Invoke looks
 * the event up in the interface description, prints its arguments through QuoteText and appends
 * the name to the list that Fired hands out. Without a description, events are still printed,
 * under names made from their numbers.
 */
#include "control/host/EventPrinter.h"

#include "platform/core/Utf8Text.h"

using namespace platform::com;

std::string QuoteText(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        default:
            quoted += c;
        }
    }
    // What the control holds comes from outside (DICOM values, file names): it never drives the
    // terminal the host's output is read on.
    return platform::VisibleText(quoted + "\"");
}

HRESULT EventPrinter::QueryInterface(const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    // Only the two general interfaces are answered. AddRef is not called, because this object
    // keeps no count: its owner must keep it alive for as long as a control is connected to it.
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT EventPrinter::GetIDsOfNames(const std::string& name, DISPID& dispid) {
    const MemberInfo* member = m_events ? m_events->FindMember(name) : nullptr;
    if (!member)
        return DISP_E_UNKNOWNNAME;
    dispid = member->dispid;
    return S_OK;
}

HRESULT EventPrinter::Invoke(DISPID dispid, uint16_t, const std::vector<Variant>& arguments, Variant*) {
    const MemberInfo* member = m_events ? m_events->FindMember(dispid) : nullptr;
    // An event without a description, say number 7, is printed and remembered as "event#7".
    const std::string name = member ? member->name : "event#" + std::to_string(dispid);
    std::string line = "EVENT " + name;
    for (size_t index = 0; index < arguments.size(); ++index) {
        // Arguments beyond the described parameters are kept and named by their position from 0,
        // as in "arg2" for the third.
        const std::string param = member && index < member->params.size() ? member->params[index].name
                                                                          : "arg" + std::to_string(index);
        line += " " + param + "=" + QuoteText(arguments[index].ToString());
    }
    m_out << line << std::endl;
    m_fired.push_back(name);
    return S_OK;
}
