/*
 * Builds the page from one static text, with its title fixed as "General".
 */
#include "control/halvyn/CHalvynCtrlPropPage.h"

#include "control/halvyn/HalvynIds.h"

CHalvynCtrlPropPage::CHalvynCtrlPropPage() : COlePropertyPage(halvyn::kPropertyPageTemplateId, "General") {
    AddControl(kTextId, platform::ControlKind::Static, kText);
}
