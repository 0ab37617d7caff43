// The browser control's own logger: one file appender ("HalvynControl.log.0.log" in the temporary
// folder) whose threshold is the machine's LogLevel setting; no console output.
#pragma once

#include "DovrelBase/cpp/Log.h"

#include <memory>

std::unique_ptr<CLog> CreateControlLogger();
