// The words a server gave with a refusal, made fit to be shown to a person.
#pragma once

#include <cstddef>
#include <string>

// At most this many characters of a server's words are shown.
inline constexpr size_t kServerReasonLimit = 160;

// The text of a refusal's body as a box may show it: its markup left out ("<error>Access code
// expired</error>" reads "Access code expired"), its blanks and line breaks folded to single
// spaces, `secret` (when not empty) and masked items hidden, every control character shown as a
// visible sign, and cut after kServerReasonLimit characters ("..." then ends it). "" for a body
// that holds no words.
std::string ServerReason(const std::string& body, const std::string& secret);
