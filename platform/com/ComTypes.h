// Components on Linux: result codes, automation values (Variant), the interfaces through which a
// host and an in-process component meet, and ComPtr, which holds one reference.
//
// An object lives as long as someone holds a reference: AddRef takes one, Release gives it back,
// and the object deletes itself when the last is returned. QueryInterface hands out an interface
// with a reference taken. Host and component are built by the same compiler, so interfaces are
// plain C++ abstract classes.
#pragma once

#include "platform/com/Guid.h"
#include "platform/gdi/Gdi.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {
class DeviceContext;
}

namespace platform::com {

using HRESULT = int32_t;
constexpr bool SUCCEEDED(HRESULT result) {
    return result >= 0;
}
constexpr bool FAILED(HRESULT result) {
    return result < 0;
}
constexpr HRESULT MakeResult(uint32_t code) {
    return static_cast<HRESULT>(code);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeResult(0x80004003);
inline constexpr HRESULT E_FAIL = MakeResult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeResult(0x8000FFFF);
inline constexpr HRESULT E_INVALIDARG = MakeResult(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = MakeResult(0x8007000E);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeResult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeResult(0x80040111);
inline constexpr HRESULT REGDB_E_WRITEREGDB = MakeResult(0x80040151);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeResult(0x80040154);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeResult(0x8004F008);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeResult(0x800401F9);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeResult(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeResult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeResult(0x80020006);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeResult(0x8002000E);
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = MakeResult(0x8002801C);
inline constexpr HRESULT SELFREG_E_TYPELIB = MakeResult(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = MakeResult(0x80040201);

// "0x80040154"
std::string ResultText(HRESULT result);

// Dispatch identifiers and the kinds of Invoke.
using DISPID = int32_t;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr uint16_t DISPATCH_METHOD = 0x1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 0x2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 0x4;

// The automation value types the system exchanges.
enum class VarType : uint16_t { Empty = 0, I4 = 3, Bstr = 8, Bool = 11 };

class Variant {
public:
    Variant() = default;
    Variant(int32_t value) : m_value(value) {}
    Variant(std::string value) : m_value(std::move(value)) {}
    Variant(const char* value) : m_value(std::string(value)) {}
    Variant(bool value) : m_value(value) {}

    VarType Type() const;
    bool IsEmpty() const { return Type() == VarType::Empty; }
    // The value converted to `type` as automation converts it (a text to a number only when it is
    // a whole decimal number that fits); false when it cannot be converted.
    bool ChangeType(VarType type, Variant& converted) const;
    // Conversions for reading; a value that does not convert gives 0, "" or false.
    int32_t ToI4() const;
    std::string ToString() const;
    bool operator==(const Variant&) const = default;

private:
    std::variant<std::monostate, int32_t, std::string, bool> m_value;
};

// Interfaces. Each names its own IID.
class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

class IDispatch : public IUnknown {
public:
    // The dispatch id of a member name (compared without regard to case).
    virtual HRESULT GetIDsOfNames(const std::string& name, DISPID& dispid) = 0;
    virtual HRESULT Invoke(DISPID dispid, uint16_t flags, const std::vector<Variant>& arguments,
                           Variant* result) = 0;
};

struct TypeLibrary;

class IProvideClassInfo : public IUnknown {
public:
    // The type library that describes the object's class, its interfaces and its events.
    virtual const TypeLibrary* GetTypeLibrary() = 0;
    virtual CLSID GetClassID() = 0;
};

class IPropertyBag : public IUnknown {
public:
    // S_OK and the value, or E_INVALIDARG when the bag has no such property.
    virtual HRESULT Read(const std::string& name, Variant& value) = 0;
    virtual HRESULT Write(const std::string& name, const Variant& value) = 0;
};

class IPersistPropertyBag : public IUnknown {
public:
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* bag) = 0;
    virtual HRESULT Save(IPropertyBag* bag, bool clearDirty, bool saveAll) = 0;
};

class IConnectionPoint : public IUnknown {
public:
    virtual HRESULT Advise(IDispatch* sink, uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
};

class IConnectionPointContainer : public IUnknown {
public:
    virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;
};

// Verbs.
inline constexpr int32_t OLEIVERB_PRIMARY = 0;
inline constexpr int32_t OLEIVERB_SHOW = -1;
inline constexpr int32_t OLEIVERB_INPLACEACTIVATE = -5;
inline constexpr int32_t OLEIVERB_PROPERTIES = -7;

class IOleObject : public IUnknown {
public:
    // OLEIVERB_INPLACEACTIVATE (and SHOW, PRIMARY) makes the object's window on the calling
    // thread with the size of `position`; OLEIVERB_PROPERTIES shows its property page.
    virtual HRESULT DoVerb(int32_t verb, HWND container, const RECT& position) = 0;
    // Destroys the window and lets go of every event sink.
    virtual HRESULT Close() = 0;
    // The object's window (0 before activation).
    virtual HWND GetWindow() = 0;
};

class IViewObject : public IUnknown {
public:
    virtual HRESULT Draw(DeviceContext& dc, const RECT& bounds) = 0;
};

// Interface identifiers.
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleObject{0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IViewObject{0x0000010D, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPropertyBag{
    0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IPersistPropertyBag{
    0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IConnectionPoint{
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPointContainer{
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IProvideClassInfo{
    0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Holds one reference to an interface and returns it when it goes.
template <typename T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : m_pointer(other.m_pointer) {
        if (m_pointer)
            m_pointer->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(m_pointer, other.m_pointer);
        return *this;
    }
    ~ComPtr() { Reset(); }

    void Reset() {
        if (m_pointer)
            std::exchange(m_pointer, nullptr)->Release();
    }
    T* get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }
    // For out parameters: releases what is held and gives the slot to fill.
    void** ReceiveVoid() {
        Reset();
        return reinterpret_cast<void**>(&m_pointer);
    }
    T** Receive() {
        Reset();
        return &m_pointer;
    }
    // Asks the held object for another interface.
    template <typename U> HRESULT As(const IID& iid, ComPtr<U>& other) const {
        if (!m_pointer)
            return E_POINTER;
        return m_pointer->QueryInterface(iid, other.ReceiveVoid());
    }

private:
    T* m_pointer = nullptr;
};

// The count of live objects and server locks of this process's components (DllCanUnloadNow).
void LockModule();
void UnlockModule();
int ModuleLockCount();

// Work that components do in the background (worker threads of a control). A host waits for it
// to end before it takes a picture of a settled screen.
void BeginBackgroundWork();
void EndBackgroundWork();
int BackgroundWorkCount();

} // namespace platform::com
