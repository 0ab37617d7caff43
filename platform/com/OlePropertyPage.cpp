/*
 * Gives a modal dialog a COM identity, so that a host can hold it by reference count and show it.
 * The module stays locked from a page's construction to its destruction. Show runs the dialog, and
 * OnInitDialog hands over to the page's own DoDataExchange.
 */
#include "platform/com/OlePropertyPage.h"

namespace platform::com {

COlePropertyPage::COlePropertyPage(int templateId, std::string caption)
    : Dialog(templateId, caption, 250, 62), m_caption(std::move(caption)) {
    LockModule();
}

COlePropertyPage::~COlePropertyPage() {
    UnlockModule();
}

HRESULT COlePropertyPage::QueryInterface(const IID& iid, void** object) {
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPropertyPage) {
        *object = static_cast<IPropertyPage*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

uint32_t COlePropertyPage::AddRef() {
    // The count starts at zero, so whoever creates a page must take a reference before the first
    // Release.
    return ++m_references;
}

uint32_t COlePropertyPage::Release() {
    // The new count is kept in a local because the member no longer exists after `delete this`.
    const uint32_t left = --m_references;
    if (left == 0)
        delete this;
    return left;
}

HRESULT COlePropertyPage::GetPageInfo(std::string& title) {
    title = m_caption;
    return S_OK;
}

HRESULT COlePropertyPage::Show() {
    DoModal();
    return S_OK;
}

bool COlePropertyPage::OnInitDialog() {
    DoDataExchange();
    return true;
}

} // namespace platform::com
