// A zlib engine that a cancel stops between steps: it asks after every step (4 KiB deflating,
// 1 MiB inflating) and the run ends with kAborted, its output removed, once the answer is yes.
#pragma once

#include "transfer/blocks/ZlibEngine.h"

#include <functional>

class CancellableZlibEngine : public ZlibEngine {
public:
    // `cancelled` is asked after every step; none never cancels.
    explicit CancellableZlibEngine(std::function<bool()> cancelled);

    void OnProgress(int percent) override;

private:
    std::function<bool()> m_cancelled;
};
