// The clipboard: one plain text for the whole process, opened, emptied, set and closed in the
// clipboard's usual order. A host can read it back (halvyn-host prints it); on a desktop with a
// clipboard tool (wl-copy under Wayland, xclip under X) a new text is also handed to the desktop's
// clipboard when the clipboard is closed.
#pragma once

#include "platform/win/Window.h"

#include <optional>
#include <string>

namespace platform {

// Opens the clipboard for the calling thread (`owner` may be 0). False while another thread has
// it open.
bool OpenClipboard(HWND owner);
// Clears the text; false unless the calling thread has the clipboard open.
bool EmptyClipboard();
// Sets the plain text (the clipboard's text format); false unless the calling thread has the
// clipboard open.
bool SetClipboardText(const std::string& text);
// Closes the clipboard; a text set meanwhile goes to the desktop's clipboard too.
bool CloseClipboard();
// The text on the clipboard; nothing when it holds none.
std::optional<std::string> GetClipboardText();

} // namespace platform
