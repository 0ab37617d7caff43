#include "platform/gdi/RecordingDC.h"
#include "platform/gdi/TextLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace platform;

TEST(RecordingDC, RecordsEveryCallInOrderWithColoursFontsAndRectangles) {
    RecordingDC dc(200, 100);
    const Font bold(LOGFONT{20, FW_BOLD, false, false, "DejaVu Sans"});
    dc.FillRect({0, 0, 200, 100}, Brush(RGB(255, 255, 255)));
    dc.SelectFont(&bold);
    dc.SetBkMode(TRANSPARENT);
    // The red part lies in the low byte: 240 is 0xF0 and 50 is 0x32, which gives 0x003232F0.
    dc.SetTextColor(RGB(240, 50, 50));
    RECT line{10, 20, 190, 40};
    // The flags are recorded as one number: DT_CENTER is 0x01 and DT_SINGLELINE 0x20, together
    // 0x21.
    dc.DrawText("Searching...", line, DT_CENTER | DT_SINGLELINE);
    dc.Draw3dRect({5, 45, 195, 55}, RGB(240, 240, 240), RGB(0, 0, 0));
    dc.FillSolidRect({6, 46, 100, 54}, RGB(240, 50, 50));
    dc.FillRect({0, 0, 1, 1}, Brush());

    const std::vector<std::string> expected = {
        "FillRect (0,0)-(200,100) 0x00FFFFFF",
        "SelectFont height=20 weight=700 underline=0 face='DejaVu Sans'",
        "SetBkMode transparent",
        "SetTextColor 0x003232F0",
        "DrawText (10,20)-(190,40) 0x00000021 'Searching...'",
        "Draw3dRect (5,45)-(195,55) 0x00F0F0F0 0x00000000",
        "FillSolidRect (6,46)-(100,54) 0x003232F0",
        "FillRect (0,0)-(1,1) null",
    };
    EXPECT_EQ(dc.Lines(), expected);
}

TEST(RecordingDC, MemoryContextIsCopiedAsItsOwnCallsFollowedByTheCopy) {
    RecordingDC screen(50, 50);
    auto memory = screen.CreateCompatibleDC(50, 50);
    memory->FillSolidRect({0, 0, 50, 50}, RGB(1, 2, 3));
    // The copy brings the lines of the memory context into the screen's list, ahead of the BitBlt
    // line itself.
    screen.BitBlt({0, 0, 50, 50}, *memory);
    const std::vector<std::string> expected = {"FillSolidRect (0,0)-(50,50) 0x00030201",
                                               "BitBlt (0,0)-(50,50)"};
    EXPECT_EQ(screen.Lines(), expected);
}

TEST(RecordingDC, SaveAndRestoreBringBackFontColourAndMode) {
    RecordingDC dc;
    const Font font(LOGFONT{12, FW_NORMAL, false, true, ""});
    // Fonts are compared by address, so the restore has to bring back this very pointer.
    const Font* initial = dc.GetCurrentFont();
    dc.SaveDC();
    dc.SelectFont(&font);
    dc.SetTextColor(RGB(9, 9, 9));
    dc.SetBkMode(TRANSPARENT);
    dc.RestoreDC();
    EXPECT_EQ(dc.GetCurrentFont(), initial);
    EXPECT_EQ(dc.GetTextColor(), 0u);
    EXPECT_EQ(dc.GetBkMode(), OPAQUE);
    EXPECT_EQ(dc.GetDeviceCaps(LOGPIXELSY), 96);
}

TEST(RecordingDC, CalcRectMeasuresWithoutDrawing) {
    RecordingDC dc;
    const Font font(LOGFONT{12, FW_NORMAL, false, false, ""});
    dc.SelectFont(&font);
    RECT rect{10, 10, 10, 10};
    // Four characters of 6 pixels make 24, so right becomes 10 + 24 = 34 and bottom 10 + 12 = 22.
    // The returned value is the height.
    EXPECT_EQ(dc.DrawText("abcd", rect, DT_CALCRECT | DT_SINGLELINE), 12);
    EXPECT_EQ(rect, (RECT{10, 10, 34, 22}));
    EXPECT_EQ(dc.Lines().size(), 1u); // only the SelectFont
}

TEST(RecordingDC, WordBreakMeasuresTheLinesTheTextBreaksInto) {
    RecordingDC dc;
    const Font font(LOGFONT{12, FW_NORMAL, false, false, ""}); // 6 pixels a character
    dc.SelectFont(&font);
    RECT rect{0, 0, 60, 0};
    // Sixty pixels hold ten characters. "one two three" would need 78 pixels, so the line breaks
    // after "two"; "three four" fills the 60 exactly. Two lines of 12 give 24, while the single
    // line below runs to 18 * 6 = 108.
    EXPECT_EQ(dc.DrawText("one two three four", rect, DT_CALCRECT | DT_WORDBREAK), 24);
    EXPECT_EQ(rect, (RECT{0, 0, 60, 24})); // "one two" and "three four"
    RECT single{0, 0, 60, 0};
    EXPECT_EQ(dc.DrawText("one two three four", single, DT_CALCRECT | DT_SINGLELINE), 12);
    EXPECT_EQ(single.right, 108);
}

TEST(RecordingDC, EndEllipsisDrawsTheTextAsItFits) {
    RecordingDC dc;
    const Font font(LOGFONT{12, FW_NORMAL, false, false, ""}); // 6 pixels a character, "…" 18
    dc.SelectFont(&font);
    struct Case {
        std::string text;
        int width;
        std::string drawn;
    };
    // At 48 the eight characters just fit. At 47 the ellipsis leaves 29 pixels, room for four
    // characters. At 35 it leaves 17, which is two bytes, but the second is half of a character,
    // so one remains. At 17 not even the ellipsis fits and nothing is drawn.
    const Case cases[] = {
        {"Doe^Jane", 48, "Doe^Jane"},
        {"Doe^Jane", 47, "Doe^" + std::string(kEllipsis)},
        {"Doe Jane", 42, "Doe" + std::string(kEllipsis)},    // no blank before the ellipsis
        {"M\xC3\xBCller", 35, "M" + std::string(kEllipsis)}, // never inside a character
        {"Doe^Jane", 17, ""},
    };
    for (const Case& c : cases) {
        RECT rect{0, 0, c.width, 20};
        // The recorded flags are 0x20 alone: DT_LEFT is zero, and DT_END_ELLIPSIS is gone because
        // the text arrives already cut.
        dc.DrawText(c.text, rect, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
        EXPECT_EQ(dc.Lines().back(),
                  "DrawText (0,0)-(" + std::to_string(c.width) + ",20) 0x00000020 '" + c.drawn + "'")
            << c.text << " in " << c.width;
    }
    // Broken into lines, each line on its own and cut where one word is too wide.
    RecordingDC lines;
    lines.SelectFont(&font);
    // The last word needs 17 * 6 = 102 pixels; after the ellipsis 42 remain, which is "Bogus_B".
    // The call returns the full 36 for three lines, although the box ends the third one at 30.
    RECT box{0, 0, 60, 30};
    EXPECT_EQ(
        lines.DrawText("Unknown mode: Bogus_Bogus_Bogus", box, DT_CENTER | DT_WORDBREAK | DT_END_ELLIPSIS),
        36);
    const std::vector<std::string> expected = {
        "SelectFont height=12 weight=400 underline=0 face=''",
        "DrawText (0,0)-(60,12) 0x00000021 'Unknown'",
        "DrawText (0,12)-(60,24) 0x00000021 'mode:'",
        "DrawText (0,24)-(60,30) 0x00000021 'Bogus_B" + std::string(kEllipsis) + "'",
    };
    EXPECT_EQ(lines.Lines(), expected);
}

// A recording context that measures as RecordingDC does, except for the combining acute accent
// (U+0301), which takes no room, and that keeps the longest text it was asked to measure.
class MeasureWatchingDC final : public RecordingDC {
public:
    POINT GetTextExtent(const std::string& text) override {
        longest = std::max(longest, text.size());
        POINT size = RecordingDC::GetTextExtent(text);
        size_t marks = 0;
        for (size_t at = text.find(kAccent); at != std::string::npos; at = text.find(kAccent, at + 2))
            ++marks;
        // The base class counts each two-byte accent as 12 pixels, so that share is taken off
        // again.
        size.x -= static_cast<int>(marks * RecordingDC::GetTextExtent(kAccent).x);
        return size;
    }
    static constexpr const char* kAccent = "\xCC\x81";
    size_t longest = 0;
};

// A text far longer than its room (a name of megabytes) is measured only as far as the room could
// show it, and cut as a short one is: also when its start takes no room at all.
TEST(RecordingDC, ALongTextIsMeasuredOnlyAsFarAsItsRoomCouldShow) {
    const Font font(LOGFONT{12, FW_NORMAL, false, false, ""}); // 6 pixels a byte, "…" 18
    constexpr size_t kLong = size_t{8} << 20;
    std::string accents;
    for (int i = 0; i < 500; ++i)
        accents += MeasureWatchingDC::kAccent;
    struct Case {
        const char* name;
        std::string text;
        int width;
        std::string drawn;
    };
    // A width of 100 less 18 for the ellipsis leaves 82 pixels, thus 13 bytes. That is 13 letters,
    // or six characters of two bytes, since the thirteenth byte would split one. Blanks before the
    // ellipsis are dropped, which leaves the ellipsis alone.
    const Case cases[] = {
        {"ASCII", std::string(kLong, 'A'), 100, std::string(13, 'A') + kEllipsis},
        {"two bytes a character",
         [] {
             std::string text;
             for (size_t i = 0; i < kLong / 2; ++i)
                 text += "\xC3\xBC";
             return text;
         }(),
         100,
         [] {
             std::string text;
             for (int i = 0; i < 6; ++i)
                 text += "\xC3\xBC";
             return text + kEllipsis;
         }()},
        {"blanks", std::string(kLong, ' '), 100, kEllipsis},
        {"a start of no width", accents + std::string(kLong, 'A'), 100,
         accents + std::string(13, 'A') + kEllipsis},
        {"a room of no width", std::string(kLong, 'A'), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeasureWatchingDC dc;
        dc.SelectFont(&font);
        EXPECT_EQ(FitTextToWidth(dc, c.text, c.width), c.drawn);
        // The accents take 1000 bytes, so at width 100 the limit is 1000 + 8 * 101 = 1808 bytes,
        // against a text of 8 MiB.
        EXPECT_LE(dc.longest, accents.size() + 4 * 2 * (static_cast<size_t>(c.width) + 1));
    }
}

TEST(Gdi, ColoursAreRedInTheLowByte) {
    EXPECT_EQ(RGB(0x12, 0x34, 0x56), 0x00563412u);
    EXPECT_EQ(GetRValue(0x00563412u), 0x12);
    EXPECT_EQ(GetGValue(0x00563412u), 0x34);
    EXPECT_EQ(GetBValue(0x00563412u), 0x56);
    EXPECT_EQ(ColourText(RGB(240, 50, 50)), "0x003232F0");
}

} // namespace
