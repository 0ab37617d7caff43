// A property page of a control: a dialog (platform/ui) that a host shows when the user asks for
// the control's properties, and an object its class factory can create.
#pragma once

#include "platform/com/ComTypes.h"
#include "platform/ui/Dialog.h"

#include <atomic>
#include <string>

namespace platform::com {

class IPropertyPage : public IUnknown {
public:
    // The page's caption.
    virtual HRESULT GetPageInfo(std::string& title) = 0;
    // Shows the page modally; returns when the user closes it.
    virtual HRESULT Show() = 0;
};

inline constexpr IID IID_IPropertyPage{
    0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

class COlePropertyPage : public IPropertyPage, public Dialog {
public:
    COlePropertyPage(int templateId, std::string caption);
    ~COlePropertyPage() override;

    HRESULT QueryInterface(const IID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetPageInfo(std::string& title) override;
    HRESULT Show() override;

protected:
    // The page's data exchange, run when the page is set up (the base does nothing).
    virtual void DoDataExchange() {}
    bool OnInitDialog() override;

private:
    std::atomic<uint32_t> m_references{0};
    std::string m_caption;
};

} // namespace platform::com
