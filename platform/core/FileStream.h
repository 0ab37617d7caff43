// Files read or written through the standard streams, opened close-on-exec: std::ifstream and
// std::ofstream open without it, so a program started meanwhile (tvcp, storescp, xdg-open) would
// inherit the descriptor for its whole life.
#pragma once

#include "platform/core/FileDescriptor.h"

#include <ext/stdio_filebuf.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace platform {

// Reads `path` from its start; fails (failbit, is_open() false, errno set) when it cannot be opened.
class InputFileStream : public std::istream {
public:
    explicit InputFileStream(const std::string& path);
    InputFileStream(const InputFileStream&) = delete;
    InputFileStream& operator=(const InputFileStream&) = delete;

    bool is_open() const { return m_buffer != nullptr; }

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
};

// Writes `path` from its start, created (or emptied and made private) with kPrivateFileMode and
// never through a link; fails like InputFileStream. close() flushes and reports whether every byte
// reached the file.
class OutputFileStream : public std::ostream {
public:
    explicit OutputFileStream(const std::string& path);
    // Writes into the open file `file` from its position (the stream owns and closes it).
    explicit OutputFileStream(FileDescriptor&& file);
    OutputFileStream(const OutputFileStream&) = delete;
    OutputFileStream& operator=(const OutputFileStream&) = delete;

    bool is_open() const { return m_buffer != nullptr; }
    bool close();

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
};

} // namespace platform
