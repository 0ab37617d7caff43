// File work of the RUFT manager: whole small files written without following links, temporary
// files with unpredictable names, and path texts.
#pragma once

#include <optional>
#include <string>

namespace platform::tarvo {

// Writes `text` as the whole file (created or emptied with `mode`; never through a link).
// 0, or the error number.
int as_file_write(const std::string& path, const std::string& text, unsigned mode);

// Creates a new file "<folder>/<prefix>XXXXXX<suffix>" with a random part (mode 0600, never an
// existing file), writes `text` into it and returns its path; nothing (errno set) when it fails.
std::optional<std::string> as_file_write_temp(const std::string& folder, const std::string& prefix,
                                              const std::string& suffix, const std::string& text);

// Removes the file; 0, or the error number (ENOENT when it was not there).
int as_file_remove(const std::string& path);

// The path with repeated "/" collapsed and "." and ".." parts resolved as text.
std::string as_path_canonicalize(const std::string& path);

// Closes a socket; 0, or the error number.
int as_sock_close(int socket);

} // namespace platform::tarvo
