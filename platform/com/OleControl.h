// The base of a control that a host embeds: reference counting, the dispatch interface built
// from a table of properties and methods, events fired to the host's sinks, property exchange
// with the host's property bag, in-place activation in a window of its own, painting and the
// routing of its child controls' commands.
//
// Every call from the host (Invoke, Load, InitNew, DoVerb, Draw) and every message to the
// control's window runs on the thread that activated the control, as an entry; when the
// outermost entry returns, OnEntriesFinished runs, so a control can put off work (such as
// deleting an object that may still be on the stack) until nothing of it is on the stack.
//
// The control's window is published to other processes, so a program started by the control
// can send messages to it by its handle.
#pragma once

#include "platform/com/ComTypes.h"
#include "platform/com/PropExchange.h"
#include "platform/com/TypeLibrary.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform::com {

class COleControl : public IDispatch,
                    public IPersistPropertyBag,
                    public IConnectionPointContainer,
                    public IConnectionPoint,
                    public IOleObject,
                    public IViewObject,
                    public IProvideClassInfo {
public:
    COleControl();
    ~COleControl() override;

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    // IDispatch
    HRESULT GetIDsOfNames(const std::string& name, DISPID& dispid) override;
    HRESULT Invoke(DISPID dispid, uint16_t flags, const std::vector<Variant>& arguments,
                   Variant* result) override;
    // IPersistPropertyBag
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* bag) override;
    HRESULT Save(IPropertyBag* bag, bool clearDirty, bool saveAll) override;
    // IConnectionPointContainer, IConnectionPoint (the control's event interface)
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;
    HRESULT Advise(IDispatch* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    // IOleObject
    HRESULT DoVerb(int32_t verb, HWND container, const RECT& position) override;
    HRESULT Close() override;
    HWND GetWindow() override { return m_window; }
    // IViewObject
    HRESULT Draw(DeviceContext& dc, const RECT& bounds) override;
    // IProvideClassInfo
    const TypeLibrary* GetTypeLibrary() override = 0;
    CLSID GetClassID() override = 0;

    HWND GetSafeHwnd() const { return m_window; }
    bool IsModified() const { return m_modified; }

protected:
    using Getter = std::function<Variant()>;
    using Setter = std::function<void(const Variant&)>;

    // The interface ids of the dispatch interface and the event interface.
    void InitializeIIDs(const IID& dispatchIid, const IID& eventIid);
    void AddDispatchProperty(DISPID dispid, const std::string& name, VarType type, Getter getter,
                             Setter setter);
    void AddDispatchMethod(DISPID dispid, const std::string& name, std::function<void()> method);
    // Calls every advised sink's Invoke with the event's dispatch id and its arguments in order.
    void FireEvent(DISPID dispid, const std::vector<Variant>& arguments);

    void SetModifiedFlag(bool modified = true) { m_modified = modified; }
    // Repaints the window now (on the control's thread).
    void InvalidateControl();
    bool GetClientRect(RECT& rect) const;
    // Destroys the window; derived destructors call it first, so no message reaches a half
    // destroyed control.
    void DestroyControlWindow();

    virtual void DoPropExchange(CPropExchange* exchange);
    // The reset: the exchange in reset mode, then a repaint.
    virtual void OnResetState();
    virtual void OnDraw(DeviceContext& dc, const RECT& bounds, const RECT& invalid);
    // Messages to the control's window; the base handles WM_PAINT (OnDraw through a CPaintDC)
    // and WM_COMMAND (OnCmdMsg with the id and notification code).
    virtual LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam);
    virtual bool OnCmdMsg(uint32_t id, int code, void* extra, void* handlerInfo);
    // The properties verb (the base does nothing).
    virtual void OnProperties() {}
    // The outermost entry has returned.
    virtual void OnEntriesFinished() {}

    // Counts an entry of the host or the window for as long as it lives.
    class Entry {
    public:
        explicit Entry(COleControl& control);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        COleControl& m_control;
    };

private:
    struct DispatchMember {
        std::string name;
        MemberKind kind = MemberKind::Property;
        VarType type = VarType::Empty;
        Getter getter;
        Setter setter;
        std::function<void()> method;
    };

    std::atomic<uint32_t> m_references{0};
    IID m_dispatchIid{};
    IID m_eventIid{};
    std::map<DISPID, DispatchMember> m_dispatch;
    std::map<uint32_t, ComPtr<IDispatch>> m_sinks;
    uint32_t m_nextCookie = 1;
    HWND m_window = 0;
    bool m_modified = false;
    int m_entries = 0;
};

} // namespace platform::com
