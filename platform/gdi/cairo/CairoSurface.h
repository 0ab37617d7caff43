// A paint surface that keeps a window's last frame as pixels and writes it as a PNG.
#pragma once

#include "platform/gdi/PaintSurface.h"
#include "platform/gdi/cairo/CairoDC.h"

#include <mutex>
#include <string>

namespace platform {

class CairoSurface : public PaintSurface {
public:
    std::unique_ptr<DeviceContext> BeginFrame(int width, int height) override;
    void EndFrame(std::unique_ptr<DeviceContext> frame) override;

    // Writes the last complete frame as a PNG (mode 0600, written beside the target and renamed
    // over it, never through a link). False, with `error` filled, when there is no frame yet or
    // the file cannot be written.
    bool WritePng(const std::string& path, std::string* error = nullptr) const;
    int FrameCount() const;

private:
    mutable std::mutex m_mutex;
    CairoSurfacePtr m_complete; // the last complete frame
    int m_frames = 0;
};

} // namespace platform
