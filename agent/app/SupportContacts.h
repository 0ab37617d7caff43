// How users reach the agent's support, as the dialogs show it.
#pragma once

inline constexpr const char* kSupportEmail = "support@perovex.com";
inline constexpr const char* kSupportTelephone = "+1 800 555 0199";
