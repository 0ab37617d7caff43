// The control's property page "General": it only says that the control has no properties a user
// can set.
#pragma once

#include "platform/com/OlePropertyPage.h"

class CHalvynCtrlPropPage : public platform::com::COlePropertyPage {
public:
    CHalvynCtrlPropPage();

    static constexpr int kTextId = 1000;
    static constexpr const char* kText = "This control has no user definable properties";
};
