/*
 * Puts standard streams on top of descriptors opened elsewhere, using the GNU buffer that accepts
 * an open descriptor. Each constructor starts its base without a buffer, because the member that
 * owns the buffer is built after the base, and attaches it in the body.
 */
#include "platform/core/FileStream.h"

#include "platform/core/FileDescriptor.h"

#include <fcntl.h>

namespace platform {

namespace {

// The buffer over `fd` (which it then owns and closes), or none when `fd` is not open.
std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> BufferOver(int fd, std::ios::openmode mode) {
    if (fd < 0)
        return nullptr;
    return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode | std::ios::binary);
}

} // namespace

InputFileStream::InputFileStream(const std::string& path)
    : std::istream(nullptr), m_buffer(BufferOver(::open(path.c_str(), O_RDONLY | O_CLOEXEC), std::ios::in)) {
    // Attaching the buffer also clears the error state that the null one had set.
    if (m_buffer)
        rdbuf(m_buffer.get());
    else
        setstate(std::ios::failbit);
}

OutputFileStream::OutputFileStream(const std::string& path)
    : std::ostream(nullptr), m_buffer(BufferOver(OpenPrivateFile(path, O_TRUNC), std::ios::out)) {
    if (m_buffer)
        rdbuf(m_buffer.get());
    else
        setstate(std::ios::failbit);
}

OutputFileStream::OutputFileStream(FileDescriptor&& file)
    : std::ostream(nullptr), m_buffer(BufferOver(file.Release(), std::ios::out)) {
    if (m_buffer)
        rdbuf(m_buffer.get());
    else
        setstate(std::ios::failbit);
}

bool OutputFileStream::close() {
    if (!m_buffer)
        return false;
    // Written out before the close; an error from any earlier write also makes the result false,
    // through good().
    flush();
    const bool closed = m_buffer->close() != nullptr;
    if (!closed)
        setstate(std::ios::badbit);
    return closed && good();
}

} // namespace platform
