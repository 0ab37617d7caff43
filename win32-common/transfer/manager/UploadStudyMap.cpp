/*
 * Keeps each block's study spans by job index under one mutex, and finds a study by walking them
 * in order.
 */
#include "transfer/manager/UploadStudyMap.h"

void UploadStudyMap::Assign(int jobIndex, std::vector<Span> spans) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (spans.empty())
        m_blocks.erase(jobIndex);
    else
        m_blocks[jobIndex] = std::move(spans);
}

bool UploadStudyMap::StudyAt(int jobIndex, int64_t offset, UploadStudyLabel& study) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto block = m_blocks.find(jobIndex);
    if (block == m_blocks.end())
        return false;
    for (const Span& span : block->second) {
        // Ends are exclusive: with ends 100 and 250, offset 100 gives the second span.
        if (offset < span.End) {
            study = span.Study;
            return true;
        }
    }
    // Assign erases the entry instead of storing an empty list, so back() has an element.
    study = block->second.back().Study;
    return true;
}
