// The agent's version text, shown by the progress dialogs and written in the first log line of
// every worker run.
#pragma once

inline constexpr const char* kAgentVersion = "5.0.0.0";
