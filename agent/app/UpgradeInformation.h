// A newer agent the server offers: what the upgrade check hands the upgrade dialog. The three
// values travel as fields of their own, so that no text of the server can pose as another.
#pragma once

#include <string>

struct UpgradeInformation {
    std::string Notes;   // "~" stands for a line break
    std::string Version; // the new version's text
    std::string Url;     // the download page; an https address
};
