// What a dialog gives the thread of its upgrade check. The dialog makes it, cancels it when it
// closes, and frees it once the thread has ended.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"
#include "transfer/http/ConnectionCancel.h"

#include <string>

struct UpgradeThreadParameters {
    UpgradeThreadParameters(std::string apiUrl, HWND statusWindow, CLog* logger)
        : ApiUrl(std::move(apiUrl)), StatusWindow(statusWindow),
          Cancel(logger, "UpgradeThreadParameters", "CancelUpgradeCheckEvent") {}

    std::string ApiUrl;      // the server's base URL; empty when there is no server to ask
    HWND StatusWindow = 0;   // the dialog that receives the answer
    ConnectionCancel Cancel; // the dialog closes: the check gives up, its request included
};
