// DCMTK's own messages ("E: DcmElement: Unknown Tag & Data ...") go to the program's log, category
// "DCMTK", instead of the terminal, where they would break into the dialogs' lines and prompts.
#pragma once

#include <memory>

class CLog;

// Replaces DCMTK's console output by the log (once per process; later calls do nothing).
void RouteDcmtkMessagesToLog();
// The same into `log` (for a library hosted by another program, its own log), once per process:
// the first call's log keeps DCMTK's messages.
void RouteDcmtkMessagesToLog(std::shared_ptr<CLog> log);
