// Two front-ends rendering the same dialogs: standard error redirected to a file keeps its
// timestamped lines, and the person at the process's own terminal sees the window there as well.
#pragma once

#include "platform/ui/DialogFrontEnd.h"

#include <memory>

namespace platform {

class TeeFrontEnd : public DialogFrontEnd {
public:
    TeeFrontEnd(std::shared_ptr<DialogFrontEnd> first, std::shared_ptr<DialogFrontEnd> second);

    void DialogChanged(const Dialog& dialog) override;
    void DialogClosed(const Dialog& dialog) override;
    void TrayLine(const std::string& text) override;
    void DialogNote(const Dialog& dialog, const std::string& text) override;
    void PromptOpened(const std::string& what) override;
    void PromptClosed() override;

private:
    std::shared_ptr<DialogFrontEnd> m_first;
    std::shared_ptr<DialogFrontEnd> m_second;
};

// A terminal front-end on the process's own terminal (/dev/tty), in its encoding and at its width:
// null when the process has none.
std::shared_ptr<DialogFrontEnd> MakeOwnTerminalFrontEnd();

} // namespace platform
