// Every character the programs draw has a glyph in an installed font: a character without one is
// drawn as a box holding its hexadecimal code, which tells a person nothing of the name.
#include "platform/core/Utf8Text.h"
#include "platform/gdi/Gdi.h"
#include "platform/gdi/TextLayout.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// UTF-8 of one code point.
std::string Utf8(char32_t code) {
    std::string text;
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
    return text;
}

// The number of characters of `text` that no installed font has a glyph for, laid out in the
// face the drawing uses by default, plain and bold.
int UnknownGlyphs(const std::string& text, bool bold) {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cairo(cairo_create(surface.get()), cairo_destroy);
    std::unique_ptr<PangoLayout, decltype(&g_object_unref)> layout(pango_cairo_create_layout(cairo.get()),
                                                                   g_object_unref);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, platform::kDefaultFontFace);
    pango_font_description_set_weight(description, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(description, 12 * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), description);
    pango_font_description_free(description);
    pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
    return pango_layout_get_unknown_glyphs_count(layout.get());
}

// The signs the drawing puts in place of what a text holds: the visible signs of the control
// characters (U+2400..U+2421), the replacement character, the ellipsis of a cut text; and what
// VisibleText makes of every control and invisible format character.
TEST(GlyphCoverage, EverySignTheDrawingPutsInATextHasAGlyph) {
    std::vector<std::string> signs = {std::string(platform::kReplacementCharacter), platform::kEllipsis};
    for (char32_t code = 0x2400; code <= 0x2421; ++code)
        signs.push_back(Utf8(code));
    std::string controls;
    for (char32_t code = 1; code < 0x20; ++code)
        controls += Utf8(code);
    for (const char32_t code :
         {0x7F,   0x85,   0x9B,   0xAD,   0x61C,  0x180E, 0x200B, 0x200C, 0x200D,  0x200E, 0x200F, 0x2028,
          0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2060, 0x2061, 0x2062,  0x2063, 0x2064, 0x2066,
          0x2067, 0x2068, 0x2069, 0x206A, 0x206F, 0xFEFF, 0xFFF9, 0xFFFB, 0xE0001, 0xE0041})
        controls += Utf8(code);
    signs.push_back(platform::VisibleText(controls));
    for (const std::string& sign : signs)
        for (const bool bold : {false, true})
            EXPECT_EQ(UnknownGlyphs(sign, bold), 0) << sign << (bold ? " (bold)" : "");
}

// One name for each character set a DICOM name may be written in, with the characters that set
// adds.
TEST(GlyphCoverage, ANameInEveryCharacterSetOfDicomHasItsGlyphs) {
    struct Case {
        const char* characterSet;
        std::string name;
    };
    const Case cases[] = {
        {"ISO_IR 6", "Doe^John"},
        {"ISO_IR 100 (Latin-1)", "M\u00FCller^Fran\u00E7oise \u00C5s\u00F8"},
        {"ISO_IR 101 (Latin-2)", "\u0141\u00F3d\u017A^\u0158eho\u0159 \u0151\u0171"},
        {"ISO_IR 109 (Latin-3)", "\u0126\u0127\u011C\u011D\u0124\u0125\u016C"},
        {"ISO_IR 110 (Latin-4)", "\u0100\u0157\u012A\u0138\u0166"},
        {"ISO_IR 148 (Latin-5)", "\u015Eahin^\u0130pek \u011F"},
        {"ISO_IR 203 (Latin-9)", "\u0152uvre^\u0160\u017D \u20AC"},
        {"ISO_IR 144 (Cyrillic)",
         "\u0416\u0443\u043A\u043E\u0432^\u0413\u0435\u043E\u0440\u0433\u0438\u0439"},
        {"ISO_IR 127 (Arabic)", "\u0642\u0628\u0627\u0646\u064A^\u0644\u0646\u0632\u0627\u0631"},
        {"ISO_IR 126 (Greek)", "\u0394\u03B9\u03BF\u03BD\u03C5\u03C3\u03B9\u03BF\u03C2^\u03A9"},
        {"ISO_IR 138 (Hebrew)", "\u05E9\u05E8\u05D5\u05DF^\u05D3\u05D1\u05D5\u05E8\u05D4"},
        {"ISO_IR 166 (Thai)", "\u0E1B\u0E23\u0E30\u0E40\u0E17\u0E28^\u0E44\u0E17\u0E22"},
        {"ISO_IR 13 (JIS X 0201)", "\uFF94\uFF8F\uFF80\uFF9E^\uFF80\uFF9B\uFF73"},
        {"ISO 2022 IR 87 (JIS X 0208)", "\u5C71\u7530^\u592A\u90CE=\u3084\u307E\u3060^\u305F\u308D\u3046"},
        {"ISO 2022 IR 159 (JIS X 0212)", "\u4E02\u4E04\u4E05\u9FA0"},
        {"ISO 2022 IR 149 (KS X 1001)", "\uD64D^\uAE38\uB3D9=\u6D2A^\u5409\u6D1E"},
        {"ISO 2022 IR 58 (GB 2312)", "\u5F20^\u4F1F=\u738B^\u5C0F\u4E1C"},
        {"GBK", "\u4E97\u9F98\u7E8A"},
        {"GB18030", "\u3400\u4DB5 " + Utf8(0x20000) + Utf8(0x2A6D6)},
        {"ISO_IR 192 (rare CJK)", Utf8(0x20001) + Utf8(0x2000B) + Utf8(0x20BB7)},
    };
    for (const Case& c : cases)
        for (const bool bold : {false, true})
            EXPECT_EQ(UnknownGlyphs(c.name, bold), 0)
                << c.characterSet << ": " << c.name << (bold ? " (bold)" : "");
}

} // namespace
