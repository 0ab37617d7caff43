// A list of small images of one size. Pictures are kept as one colour per image (the screens'
// picture strips have no pixels here); each image draws as a square of its colour.
#pragma once

#include "platform/gdi/DeviceContext.h"

#include <vector>

namespace platform {

inline constexpr uint32_t ILC_COLOR8 = 0x0008;
inline constexpr uint32_t ILC_MASK = 0x0001;

class CImageList {
public:
    bool Create(int width, int height, uint32_t flags, int initial, int grow);
    void DeleteImageList();
    // Appends the images of a picture strip; returns the index of the first, -1 when not created.
    int Add(const std::vector<COLORREF>& images);
    int GetImageCount() const { return static_cast<int>(m_images.size()); }
    bool IsCreated() const { return m_created; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // Draws image `index` with its top-left corner at `origin`; nothing for an unknown index.
    void Draw(DeviceContext& dc, int index, POINT origin) const;

private:
    bool m_created = false;
    int m_width = 0;
    int m_height = 0;
    std::vector<COLORREF> m_images;
};

} // namespace platform
