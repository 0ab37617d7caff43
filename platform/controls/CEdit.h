// A one-line edit field child window. What a user types is set with SetWindowText; the field
// keeps whether it has the input focus.
#pragma once

#include "platform/gdi/ChildWindow.h"

namespace platform {

class CEdit : public ChildWindow {
public:
    bool Create(uint32_t style, const RECT& rect, HWND parent, int id);

    void SetFocus();
    bool HasFocus() const;

    void Paint(DeviceContext& dc) override;
    std::string KindName() const override { return "edit"; }

private:
    std::vector<std::string> Details() const override;
    bool m_focus = false;
};

} // namespace platform
