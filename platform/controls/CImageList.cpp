/*
 * Keeps one colour per image and draws an image as a filled rectangle inside the list's common
 * size.
 */
#include "platform/controls/CImageList.h"

namespace platform {

bool CImageList::Create(int width, int height, uint32_t, int, int) {
    m_created = width > 0 && height > 0;
    m_width = width;
    m_height = height;
    m_images.clear();
    return m_created;
}

void CImageList::DeleteImageList() {
    m_created = false;
    m_images.clear();
}

int CImageList::Add(const std::vector<COLORREF>& images) {
    if (!m_created)
        return -1;
    // The count before the insertion is the first new index: with 3 images held, the next strip
    // starts at 3.
    const int first = GetImageCount();
    m_images.insert(m_images.end(), images.begin(), images.end());
    return first;
}

void CImageList::Draw(DeviceContext& dc, int index, POINT origin) const {
    if (index < 0 || index >= GetImageCount())
        return;
    // Leaves a 2 pixel margin, so a 16 by 16 image fills 12 by 12.
    dc.FillSolidRect({origin.x + 2, origin.y + 2, origin.x + m_width - 2, origin.y + m_height - 2},
                     m_images[static_cast<size_t>(index)]);
}

} // namespace platform
