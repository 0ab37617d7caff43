// Text in the room a rectangle gives it: the lines DrawText breaks a text into, and a line cut to
// a width with an ellipsis. The backends and the controls share them, so a text is drawn as it
// was measured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

class DeviceContext;

// The horizontal ellipsis (U+2026) that ends a text cut to a width.
inline constexpr const char* kEllipsis = "\xE2\x80\xA6";

// The lines DrawText draws `text` in within `width` pixels, `lineWidth` measuring one line. With
// DT_SINGLELINE one line, line ends read as blanks; otherwise one line per paragraph, and with
// DT_WORDBREAK a paragraph is broken between words where its line would grow wider than `width`
// (a word wider than `width` keeps a line of its own).
std::vector<std::string> LayOutTextLines(const std::string& text, int width, uint32_t format,
                                         const std::function<double(const std::string&)>& lineWidth);

// `text` as it fits in `width` pixels of the font selected in `dc`: whole, or its longest start
// (cut between characters, trailing blanks dropped) followed by `ellipsis`; empty when not even
// the ellipsis fits.
std::string FitTextToWidth(DeviceContext& dc, const std::string& text, int width,
                           const std::string& ellipsis = kEllipsis);

} // namespace platform
