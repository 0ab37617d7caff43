#include "platform/gdi/cairo/CairoSurface.h"

#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace platform;

struct Pixels {
    explicit Pixels(const std::string& path) : surface(cairo_image_surface_create_from_png(path.c_str())) {}
    bool Loaded() const { return cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS; }
    COLORREF At(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        const uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
        return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
    }
    // Number of pixels in `rect` that are not `background`.
    int CountOtherThan(const RECT& rect, COLORREF background) const {
        int count = 0;
        for (int y = rect.top; y < rect.bottom; ++y)
            for (int x = rect.left; x < rect.right; ++x)
                count += At(x, y) != background;
        return count;
    }
    CairoSurfacePtr surface;
};

void PaintFrame(CairoSurface& surface) {
    auto dc = surface.BeginFrame(120, 40);
    dc->FillSolidRect({0, 0, 120, 40}, RGB(255, 255, 255));
    dc->Draw3dRect({0, 30, 120, 40}, RGB(240, 240, 240), RGB(0, 0, 0));
    dc->FillSolidRect({1, 31, 60, 39}, RGB(240, 50, 50));
    const Font font(LOGFONT{20, FW_BOLD, false, false, ""});
    dc->SelectFont(&font);
    dc->SetBkMode(TRANSPARENT);
    RECT text{0, 0, 120, 25};
    dc->DrawText("Halvyn", text, DT_CENTER | DT_SINGLELINE);
    surface.EndFrame(std::move(dc));
}

TEST(CairoSurface, PngShowsTheFilledShapesAndTheText) {
    testsupport::TempFolder folder("cairo");
    CairoSurface surface;
    std::string error;
    EXPECT_FALSE(surface.WritePng(folder / "none.png", &error));
    EXPECT_NE(error.find("not been painted"), std::string::npos);

    PaintFrame(surface);
    ASSERT_TRUE(surface.WritePng(folder / "frame.png", &error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat((folder / "frame.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    Pixels pixels(folder / "frame.png");
    ASSERT_TRUE(pixels.Loaded());
    EXPECT_EQ(pixels.At(30, 35), RGB(240, 50, 50));   // the bar's filled part
    EXPECT_EQ(pixels.At(90, 35), RGB(255, 255, 255)); // the rest of the bar
    EXPECT_EQ(pixels.At(119, 35), RGB(0, 0, 0));      // the bottom-right edge
    EXPECT_EQ(pixels.At(50, 30), RGB(240, 240, 240)); // the top-left edge
    EXPECT_GT(pixels.CountOtherThan({20, 0, 100, 25}, RGB(255, 255, 255)), 40);
    EXPECT_EQ(pixels.CountOtherThan({0, 0, 15, 25}, RGB(255, 255, 255)), 0); // centred, not at the left
}

TEST(CairoSurface, TextIsClippedToItsRectangle) {
    testsupport::TempFolder folder("cairo-clip");
    CairoSurface surface;
    auto dc = surface.BeginFrame(100, 30);
    dc->FillSolidRect({0, 0, 100, 30}, RGB(255, 255, 255));
    RECT narrow{0, 0, 30, 30};
    dc->DrawText("a caption much longer than its button", narrow, DT_LEFT | DT_SINGLELINE);
    surface.EndFrame(std::move(dc));
    ASSERT_TRUE(surface.WritePng(folder / "clip.png"));
    Pixels pixels(folder / "clip.png");
    EXPECT_GT(pixels.CountOtherThan({0, 0, 30, 30}, RGB(255, 255, 255)), 0);
    EXPECT_EQ(pixels.CountOtherThan({30, 0, 100, 30}, RGB(255, 255, 255)), 0);
}

// Rows of `rect` that hold any pixel other than `background`.
int InkedRows(const Pixels& pixels, const RECT& rect, COLORREF background) {
    int rows = 0;
    for (int y = rect.top; y < rect.bottom; ++y)
        rows += pixels.CountOtherThan({rect.left, y, rect.right, y + 1}, background) > 0;
    return rows;
}

TEST(CairoSurface, TextThatIsNotUtf8IsDrawnAndTheFrameGoesOn) {
    testsupport::TempFolder folder("cairo-bad-text");
    CairoSurface surface;
    auto dc = surface.BeginFrame(200, 60);
    dc->FillSolidRect({0, 0, 200, 60}, RGB(255, 255, 255));
    dc->SetBkMode(TRANSPARENT);
    // Latin-1 bytes, a cut-off sequence and a NUL, as a file from another site may hold them.
    RECT bad{0, 0, 200, 20};
    dc->DrawText("M\xFCller^J\xFCrgen", bad, DT_LEFT | DT_SINGLELINE);
    RECT cut{0, 20, 200, 40};
    dc->DrawText(std::string("Doe\xE5\xBC\0x", 7), cut, DT_LEFT | DT_SINGLELINE);
    EXPECT_GT(dc->GetTextExtent("M\xFCller").x, dc->GetTextExtent("Mller").x);
    // Whatever is drawn after them still reaches the frame.
    dc->FillSolidRect({150, 45, 200, 60}, RGB(10, 200, 10));
    RECT after{0, 40, 150, 60};
    dc->DrawText("Submit Image Files", after, DT_LEFT | DT_SINGLELINE);
    surface.EndFrame(std::move(dc));
    ASSERT_TRUE(surface.WritePng(folder / "bad.png"));
    Pixels pixels(folder / "bad.png");
    EXPECT_GT(pixels.CountOtherThan({0, 0, 200, 20}, RGB(255, 255, 255)), 40);
    EXPECT_GT(pixels.CountOtherThan({0, 20, 200, 40}, RGB(255, 255, 255)), 20);
    EXPECT_GT(pixels.CountOtherThan({0, 40, 150, 60}, RGB(255, 255, 255)), 40);
    EXPECT_EQ(pixels.At(170, 50), RGB(10, 200, 10));
}

// A control character is drawn as the sign the agent's terminal shows for it (not as a box with
// its code), and a NUL cuts nothing: the two lines below are drawn alike, pixel for pixel.
TEST(CairoSurface, ControlCharactersAreDrawnAsTheirVisibleSigns) {
    testsupport::TempFolder folder("cairo-controls");
    CairoSurface surface;
    auto dc = surface.BeginFrame(300, 40);
    dc->FillSolidRect({0, 0, 300, 40}, RGB(255, 255, 255));
    dc->SetBkMode(TRANSPARENT);
    RECT given{0, 0, 300, 20};
    dc->DrawText(std::string("Evil\x1B[2J\x07\x7F\0Rest", 15), given, DT_LEFT | DT_SINGLELINE);
    RECT signs{0, 20, 300, 40};
    dc->DrawText("Evil\u241B[2J\u2407\u2421\u2400Rest", signs, DT_LEFT | DT_SINGLELINE);
    surface.EndFrame(std::move(dc));
    ASSERT_TRUE(surface.WritePng(folder / "controls.png"));
    Pixels pixels(folder / "controls.png");
    EXPECT_GT(pixels.CountOtherThan({0, 0, 300, 20}, RGB(255, 255, 255)), 40);
    int differing = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 300; ++x)
            differing += pixels.At(x, y) != pixels.At(x, y + 20);
    EXPECT_EQ(differing, 0);
}

TEST(CairoSurface, ScriptsTheFaceLacksAreDrawnFromOtherFonts) {
    // The default face has no Chinese glyphs; the machine's other fonts have. The sign for "one"
    // is a single horizontal stroke: drawn, it inks a few rows; a missing-glyph box would ink
    // nearly the whole height.
    testsupport::TempFolder folder("cairo-fallback");
    CairoSurface surface;
    auto dc = surface.BeginFrame(200, 60);
    dc->FillSolidRect({0, 0, 200, 60}, RGB(255, 255, 255));
    const Font font(LOGFONT{-40, FW_NORMAL, false, false, ""});
    dc->SelectFont(&font);
    dc->SetBkMode(TRANSPARENT);
    RECT one{0, 0, 100, 60};
    dc->DrawText("\xE4\xB8\x80", one, DT_LEFT | DT_SINGLELINE); // 一
    RECT name{100, 0, 200, 60};
    dc->DrawText("\xE5\xBC\xA0", name, DT_LEFT | DT_SINGLELINE); // 张
    surface.EndFrame(std::move(dc));
    ASSERT_TRUE(surface.WritePng(folder / "cjk.png"));
    Pixels pixels(folder / "cjk.png");
    const int oneRows = InkedRows(pixels, {0, 0, 100, 60}, RGB(255, 255, 255));
    EXPECT_GT(oneRows, 0);
    EXPECT_LE(oneRows, 8);
    EXPECT_GT(InkedRows(pixels, {100, 0, 200, 60}, RGB(255, 255, 255)), 20);
}

TEST(CairoSurface, WritingOverALinkReplacesTheLinkNotItsTarget) {
    testsupport::TempFolder folder("cairo-link");
    testsupport::WriteText(folder / "victim.txt", "keep me");
    ASSERT_EQ(::symlink((folder / "victim.txt").c_str(), (folder / "shot.png").c_str()), 0);
    CairoSurface surface;
    PaintFrame(surface);
    ASSERT_TRUE(surface.WritePng(folder / "shot.png"));
    EXPECT_EQ(testsupport::ReadText(folder / "victim.txt"), "keep me");
    struct stat info {};
    ASSERT_EQ(::lstat((folder / "shot.png").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

} // namespace
