#include "CHalvynCtrlPropPage.h"

#include "HalvynIds.h"

CHalvynCtrlPropPage::CHalvynCtrlPropPage() : COlePropertyPage(halvyn::kPropertyPageTemplateId, "General") {
    AddControl(kTextId, platform::ControlKind::Static, kText);
}
