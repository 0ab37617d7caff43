// A push button child window. A click sends WM_COMMAND (BN_CLICKED, the button's id) to the
// parent. An owner-drawn button (BS_OWNERDRAW) draws itself through DrawItem; any other is drawn
// in the plain system look.
#pragma once

#include "platform/gdi/ChildWindow.h"

namespace platform {

inline constexpr uint32_t BS_PUSHBUTTON = 0x0000;
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x0001;
inline constexpr uint32_t BS_OWNERDRAW = 0x000B;
inline constexpr uint32_t BS_TYPEMASK = 0x001F;
inline constexpr uint32_t BS_FLAT = 0x8000;

// Notification code of a click (high word of WM_COMMAND's wParam).
inline constexpr uint32_t BN_CLICKED = 0;
inline constexpr uint32_t ODT_BUTTON = 4;

constexpr WPARAM MAKEWPARAM(uint32_t low, uint32_t high) {
    return static_cast<WPARAM>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}
constexpr uint32_t LOWORD(WPARAM value) {
    return static_cast<uint32_t>(value & 0xFFFF);
}
constexpr uint32_t HIWORD(WPARAM value) {
    return static_cast<uint32_t>((value >> 16) & 0xFFFF);
}

// What an owner-drawn control is given to draw itself.
struct DRAWITEMSTRUCT {
    uint32_t CtlType = ODT_BUTTON;
    uint32_t CtlID = 0;
    HWND hwndItem = 0;
    DeviceContext* hDC = nullptr;
    RECT rcItem;
};

class CButton : public ChildWindow {
public:
    bool Create(const std::string& caption, uint32_t style, const RECT& rect, HWND parent, int id);

    void Paint(DeviceContext& dc) override;
    std::string KindName() const override;
    // Sends the click to the parent; false when the button is hidden or has no window.
    bool Click() override;

    // Draws an owner-drawn button (the base draws nothing).
    virtual void DrawItem(const DRAWITEMSTRUCT& item);
};

} // namespace platform
