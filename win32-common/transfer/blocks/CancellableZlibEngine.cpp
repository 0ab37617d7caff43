/*
 * Turns a yes from the cancel callback into AbortFlag, which is never cleared here.
 */
#include "transfer/blocks/CancellableZlibEngine.h"

#include <utility>

CancellableZlibEngine::CancellableZlibEngine(std::function<bool()> cancelled)
    : m_cancelled(std::move(cancelled)) {}

void CancellableZlibEngine::OnProgress(int /*percent*/) {
    if (m_cancelled && m_cancelled())
        AbortFlag = 1;
}
