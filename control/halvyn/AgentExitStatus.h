// What the transfer agent's exit status says, in the words of its documentation.
#pragma once

#include <string>

// "the server cannot be reached" for 3, ... ; for a status the agent does not give, a plain
// "an unknown failure" (or the signal that ended it, for 128 + N).
std::string AgentExitReason(int status);
