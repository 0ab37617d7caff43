// DCMTK's own messages ("E: DcmElement: Unknown Tag & Data ...") go to the program's log, category
// "DCMTK", instead of the terminal, where they would break into the dialogs' lines and prompts.
#pragma once

// Replaces DCMTK's console output by the log (once per process; later calls do nothing).
void RouteDcmtkMessagesToLog();
