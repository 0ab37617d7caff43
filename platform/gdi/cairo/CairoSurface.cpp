/*
 * Gives each frame a new image to paint on and keeps the last finished one for writing as a PNG.
 * BeginFrame's image is unknown to the surface until EndFrame takes a reference to it, so a frame
 * in progress is never what WritePng writes. The mutex guards the kept image and the frame count.
 */
#include "platform/gdi/cairo/CairoSurface.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

cairo_status_t WriteToDescriptor(void* closure, const unsigned char* data, unsigned int length) {
    const int fd = *static_cast<int*>(closure);
    // write may take only part of the data: if 3000 of 8192 bytes go out, the loop continues with
    // the other 5192. A call interrupted by a signal is repeated.
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += written;
        length -= static_cast<unsigned int>(written);
    }
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

std::unique_ptr<DeviceContext> CairoSurface::BeginFrame(int width, int height) {
    // The context takes its own reference, so the image outlives this local pointer.
    CairoSurfacePtr frame(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1)));
    return std::make_unique<CairoDC>(frame.get());
}

void CairoSurface::EndFrame(std::unique_ptr<DeviceContext> frame) {
    auto* painted = dynamic_cast<CairoDC*>(frame.get());
    // A context of another kind is dropped, and neither the last frame nor the count changes.
    if (!painted)
        return;
    cairo_surface_flush(painted->Surface());
    std::lock_guard guard(m_mutex);
    // The new reference keeps the pixels after `frame` is destroyed, and reset releases the frame
    // before.
    m_complete.reset(cairo_surface_reference(painted->Surface()));
    ++m_frames;
}

int CairoSurface::FrameCount() const {
    std::lock_guard guard(m_mutex);
    return m_frames;
}

bool CairoSurface::WritePng(const std::string& path, std::string* error) const {
    // Held until the file is done, so an EndFrame on another thread waits for the write.
    std::lock_guard guard(m_mutex);
    auto fail = [error](const std::string& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!m_complete)
        return fail("the window has not been painted yet");
    const std::string temporary = path + ".partial-" + std::to_string(::getpid());
    // O_EXCL makes an existing file of this name an error instead of overwriting it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("cannot create " + temporary + ": " + std::strerror(errno));
    const cairo_status_t status = cairo_surface_write_to_png_stream(m_complete.get(), WriteToDescriptor, &fd);
    // The data reaches the disk before the rename, so the final name is not given to a file still
    // waiting to be written.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (status != CAIRO_STATUS_SUCCESS || !synced) {
        ::unlink(temporary.c_str());
        return fail("cannot write " + path + ": " +
                    (status != CAIRO_STATUS_SUCCESS ? cairo_status_to_string(status) : std::strerror(errno)));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Copied at once, because unlink can change errno.
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        return fail("cannot write " + path + ": " + reason);
    }
    return true;
}

} // namespace platform
