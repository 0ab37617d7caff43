// The process-wide note that a stop signal (Ctrl-C, SIGTERM, ...) arrived, for waits of the platform
// layer that have no cancel event of their own (a lock on a file another process holds): they look
// at it while they wait and give up once it is set.
#pragma once

namespace platform {

// Notes the stop signal (the first one kept). Safe in a signal handler.
void NoteStopRequested(int signalNumber) noexcept;
// The first stop signal noted, 0 while none was.
int StopRequested() noexcept;
// Forgets the note (tests).
void ClearStopRequested() noexcept;

} // namespace platform
