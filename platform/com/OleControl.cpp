/*
 * Turns the calls of a host into calls on the hooks and tables that a derived control supplies.
 * Loading, saving and resetting all go through DoPropExchange, with the mode of the exchange
 * object telling them apart. The window is made at the first activation, and its messages come
 * back through a callback that holds a plain pointer to the control, so the window must go before
 * the control does. Invoke, DoVerb, Draw, the property calls and window messages each open an
 * Entry on one shared counter, which shows when the outermost has finished.
 */
#include "platform/com/OleControl.h"

#include "platform/controls/CButton.h"
#include "platform/gdi/PaintSurface.h"

#include <strings.h>

namespace platform::com {

COleControl::Entry::Entry(COleControl& control) : m_control(control) {
    ++m_control.m_entries;
}

// Entries nest: a message handled during Invoke takes the counter from 1 to 2 and back, and only
// the end of Invoke brings it to 0. The control must still exist at this point, so the host has to
// hold a reference throughout its call.
COleControl::Entry::~Entry() {
    if (--m_control.m_entries == 0)
        m_control.OnEntriesFinished();
}

COleControl::COleControl() {
    LockModule();
}

// By now the derived part is gone and virtual calls reach only the base versions, so this destroys
// just a window that the derived destructor left open.
COleControl::~COleControl() {
    DestroyControlWindow();
    UnlockModule();
}

HRESULT COleControl::QueryInterface(const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // IUnknown is inherited through several bases; answering it with the IDispatch one every time
    // gives the object a single identity. The GUID_NULL test keeps a control whose ids were not
    // yet set from matching a null id.
    if (iid == IID_IUnknown || iid == IID_IDispatch || (iid == m_dispatchIid && iid != GUID_NULL))
        *object = static_cast<IDispatch*>(this);
    else if (iid == IID_IPersistPropertyBag)
        *object = static_cast<IPersistPropertyBag*>(this);
    else if (iid == IID_IConnectionPointContainer)
        *object = static_cast<IConnectionPointContainer*>(this);
    else if (iid == IID_IOleObject)
        *object = static_cast<IOleObject*>(this);
    else if (iid == IID_IViewObject)
        *object = static_cast<IViewObject*>(this);
    else if (iid == IID_IProvideClassInfo)
        *object = static_cast<IProvideClassInfo*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// The count starts at 0, so whoever creates the control must take the first reference before
// handing it around.
uint32_t COleControl::AddRef() {
    return ++m_references;
}

uint32_t COleControl::Release() {
    // The result is kept in a local because the members are gone after the delete.
    const uint32_t left = --m_references;
    if (left == 0)
        delete this;
    return left;
}

void COleControl::InitializeIIDs(const IID& dispatchIid, const IID& eventIid) {
    m_dispatchIid = dispatchIid;
    m_eventIid = eventIid;
}

void COleControl::AddDispatchProperty(DISPID dispid, const std::string& name, VarType type, Getter getter,
                                      Setter setter) {
    DispatchMember member;
    member.name = name;
    member.kind = MemberKind::Property;
    member.type = type;
    member.getter = std::move(getter);
    member.setter = std::move(setter);
    // Adding a second member under the same id replaces the first.
    m_dispatch[dispid] = std::move(member);
}

void COleControl::AddDispatchMethod(DISPID dispid, const std::string& name, std::function<void()> method) {
    DispatchMember member;
    member.name = name;
    member.kind = MemberKind::Method;
    member.method = std::move(method);
    m_dispatch[dispid] = std::move(member);
}

HRESULT COleControl::GetIDsOfNames(const std::string& name, DISPID& dispid) {
    // The table is ordered by id, so if two names differ only in case the lower id is found.
    for (const auto& [id, member] : m_dispatch) {
        if (::strcasecmp(member.name.c_str(), name.c_str()) == 0) {
            dispid = id;
            return S_OK;
        }
    }
    dispid = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

HRESULT COleControl::Invoke(DISPID dispid, uint16_t flags, const std::vector<Variant>& arguments,
                            Variant* result) {
    Entry entry(*this);
    const auto it = m_dispatch.find(dispid);
    if (it == m_dispatch.end())
        return DISP_E_MEMBERNOTFOUND;
    const DispatchMember& member = it->second;
    if (member.kind == MemberKind::Method) {
        if (!(flags & DISPATCH_METHOD))
            return DISP_E_MEMBERNOTFOUND;
        if (!arguments.empty())
            return DISP_E_BADPARAMCOUNT;
        member.method();
        if (result)
            *result = Variant();
        return S_OK;
    }
    // Put is tested before get, so flags of 0x6 (both) with one argument set the property.
    if (flags & DISPATCH_PROPERTYPUT) {
        if (arguments.size() != 1)
            return DISP_E_BADPARAMCOUNT;
        Variant converted;
        // The setter receives a value already of the declared type: for an I4 property the text
        // "12" arrives as the number 12, while "12x" is refused and the setter does not run.
        if (!arguments[0].ChangeType(member.type, converted))
            return DISP_E_TYPEMISMATCH;
        member.setter(converted);
        return S_OK;
    }
    if (flags & DISPATCH_PROPERTYGET) {
        if (!arguments.empty())
            return DISP_E_BADPARAMCOUNT;
        if (result)
            *result = member.getter();
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
}

HRESULT COleControl::InitNew() {
    Entry entry(*this);
    OnResetState();
    return S_OK;
}

HRESULT COleControl::Load(IPropertyBag* bag) {
    if (!bag)
        return E_POINTER;
    Entry entry(*this);
    CPropExchange exchange(CPropExchange::Mode::Load, bag);
    DoPropExchange(&exchange);
    // Cleared after the exchange, so that changes marked while loading do not leave the control
    // modified.
    SetModifiedFlag(false);
    return S_OK;
}

HRESULT COleControl::Save(IPropertyBag* bag, bool clearDirty, bool) {
    if (!bag)
        return E_POINTER;
    Entry entry(*this);
    CPropExchange exchange(CPropExchange::Mode::Save, bag);
    DoPropExchange(&exchange);
    if (clearDirty)
        SetModifiedFlag(false);
    return S_OK;
}

HRESULT COleControl::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
    if (!point)
        return E_POINTER;
    *point = nullptr;
    // IDispatch is accepted as well, for a host that does not know the event interface's id. The
    // point handed out is the control itself, so holding it keeps the control alive.
    if (iid != m_eventIid && iid != IID_IDispatch)
        return E_NOINTERFACE;
    *point = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

HRESULT COleControl::Advise(IDispatch* sink, uint32_t* cookie) {
    if (!sink || !cookie)
        return E_POINTER;
    // Keeps the sink's IDispatch with a reference of its own, held until Unadvise or Close drops
    // it.
    ComPtr<IDispatch> held;
    const HRESULT result = sink->QueryInterface(IID_IDispatch, held.ReceiveVoid());
    if (FAILED(result))
        return result;
    *cookie = m_nextCookie++;
    m_sinks[*cookie] = std::move(held);
    return S_OK;
}

HRESULT COleControl::Unadvise(uint32_t cookie) {
    return m_sinks.erase(cookie) ? S_OK : E_INVALIDARG;
}

void COleControl::FireEvent(DISPID dispid, const std::vector<Variant>& arguments) {
    // A sink may unadvise while it handles the event: fire to the sinks of this moment.
    std::vector<ComPtr<IDispatch>> sinks;
    // Each copy takes a reference, so a sink removed by an earlier handler stays alive and still
    // gets this event.
    for (const auto& [cookie, sink] : m_sinks)
        sinks.push_back(sink);
    for (const ComPtr<IDispatch>& sink : sinks)
        sink->Invoke(dispid, DISPATCH_METHOD, arguments, nullptr);
}

HRESULT COleControl::DoVerb(int32_t verb, HWND, const RECT& position) {
    Entry entry(*this);
    switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
        // A later activation finds the window and only resizes it.
        if (m_window == 0) {
            m_window = CreateWindow(
                [this](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) {
                    Entry inner(*this);
                    return WindowProc(message, wParam, lParam);
                },
                "control");
            PublishWindow(m_window);
        }
        // Only the size of the rectangle is used; its origin is ignored.
        SetWindowSize(m_window, position.Width(), position.Height());
        return S_OK;
    case OLEIVERB_PROPERTIES:
        OnProperties();
        return S_OK;
    default:
        return E_NOTIMPL;
    }
}

HRESULT COleControl::Close() {
    DestroyControlWindow();
    // Returning the sinks' references also breaks the cycle that arises when a sink holds the
    // control.
    m_sinks.clear();
    return S_OK;
}

void COleControl::DestroyControlWindow() {
    if (m_window == 0)
        return;
    const HWND window = m_window;
    // Cleared before the window is destroyed, so a nested call during destruction sees no window:
    // a repaint does nothing and a second destroy returns at once.
    m_window = 0;
    platform::DestroyWindow(window);
    ForgetWindow(window);
}

HRESULT COleControl::Draw(DeviceContext& dc, const RECT& bounds) {
    Entry entry(*this);
    OnDraw(dc, bounds, bounds);
    return S_OK;
}

void COleControl::InvalidateControl() {
    // Without a window there is nothing to repaint, so properties can change before activation.
    if (m_window != 0)
        RedrawWindow(m_window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

bool COleControl::GetClientRect(RECT& rect) const {
    if (m_window == 0) {
        rect = {};
        return false;
    }
    return platform::GetClientRect(m_window, rect);
}

void COleControl::DoPropExchange(CPropExchange*) {}

void COleControl::OnResetState() {
    // The reset needs no bag, so a DoPropExchange override must not count on one in this mode.
    CPropExchange exchange(CPropExchange::Mode::Reset, nullptr);
    DoPropExchange(&exchange);
    InvalidateControl();
}

void COleControl::OnDraw(DeviceContext&, const RECT&, const RECT&) {}

LRESULT COleControl::WindowProc(uint32_t message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_PAINT: {
        CPaintDC paint(m_window);
        // The whole client area is passed as the invalid part too, so each paint is a full one.
        OnDraw(paint.dc(), paint.ClientRect(), paint.ClientRect());
        return 0;
    }
    case WM_COMMAND:
        // The low word is the child's id and the high word its notification code: 0x00010065 gives
        // id 101 and code 1. Whether the command was handled does not change the result.
        OnCmdMsg(LOWORD(wParam), static_cast<int>(HIWORD(wParam)), nullptr, nullptr);
        return 0;
    default:
        return 0;
    }
}

bool COleControl::OnCmdMsg(uint32_t, int, void*, void*) {
    return false;
}

} // namespace platform::com
