// Keeps access codes and API keys out of log lines.
#pragma once

#include <string>

// `text` with every occurrence of `secret` (when not empty) and the value of every "accesscode=" or
// "apikey=" item (up to the next "&", blank or end) replaced by "****".
std::string MaskSecrets(const std::string& text, const std::string& secret);
