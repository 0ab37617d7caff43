// The RUFT manager's own log: one file in the temporary folder, with info and error lines and
// debug lines that are written only while debug output is on and the debug level reaches them.
#pragma once

#include <string>

namespace platform::tarvo {

// Opens (appending) the file `name` in the temporary folder; created 0600, never through a link.
// False when it cannot be opened. A log already open is closed first.
bool as_log_open(const std::string& name);
void as_log_close();

// Lines are written only while logging is on (and a file is open).
void as_log_enable(bool on);
// Debug lines are written only while debug output is on and their level is at most the debug level.
void as_log_debug_enable(bool on);
void as_log_set_debug_level(int level);
// Whether a debug line of `level` would be written now.
bool as_log_debug_wanted(int level);

// Info, error and debug lines, formatted like printf.
void as_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void as_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void as_dbg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace platform::tarvo
