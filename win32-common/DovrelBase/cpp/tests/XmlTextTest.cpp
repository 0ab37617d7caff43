/*
 * Covers escaping text for XML and for file names, and two ways of reading XML by plain text
 * search. GetXmlElement and GetXmlAttribute match names by exact case, whereas GetXmlValue and
 * GetXmlValueAt ignore the case of tags. The two positional readers take an in-out offset, so
 * calling one repeatedly walks a list, but they signal the end differently: GetXmlElement returns
 * an empty string, while GetXmlValueAt sets the position to -1.
 */
#include "DovrelBase/cpp/XmlText.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(XmlText, EscapingTables) {
    struct Case {
        std::string text;
        std::string xml;
        std::string fileName;
    };
    // The file-name form differs only in the four named references, which begin with % instead of
    // &. Carriage return, line feed and the other control or high bytes shown become two hex
    // digits without an x (0xE9 gives &#E9;), but a tab passes through and the apostrophe uses its
    // decimal code 39. The string with a leading NUL needs its explicit length, or it would be cut
    // to nothing.
    const Case cases[] = {
        {"a&b", "a&amp;b", "a%amp;b"},
        {"<tag>", "&lt;tag&gt;", "%lt;tag%gt;"},
        {"say \"hi\"", "say &quot;hi&quot;", "say %quot;hi%quot;"},
        {"it's", "it&#39;s", "it&#39;s"},
        {"&lt;", "&amp;lt;", "%amp;lt;"}, // an existing reference is escaped as text
        {"a\r\nb", "a&#0D;&#0A;b", "a&#0D;&#0A;b"},
        {"col\tcol", "col\tcol", "col\tcol"},
        {"caf\xE9", "caf&#E9;", "caf&#E9;"},
        {std::string("\x00\x1F\x7F\x80\xFF", 5), "&#00;&#1F;&#7F;&#80;&#FF;", "&#00;&#1F;&#7F;&#80;&#FF;"},
        {"C:\\Studies\\A B\\IM0001.dcm", "C:\\Studies\\A B\\IM0001.dcm", "C:\\Studies\\A B\\IM0001.dcm"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeXml(c.text), c.xml) << c.text;
        EXPECT_EQ(EscapeXmlFileName(c.text), c.fileName) << c.text;
    }
}

TEST(XmlText, GetXmlElementMatchesTheWholeNameOnly) {
    const std::string text = "<files><fileName>x.dcm</fileName><file id=\"2\">b</file></files>";
    int position = 0;
    EXPECT_EQ(GetXmlElement(text, "file", position), "<file id=\"2\">b");
    // The position stops on the closing mark, not after it, and the returned element leaves that
    // mark out.
    EXPECT_EQ(position, static_cast<int>(text.find("</file>")));

    position = 0;
    EXPECT_EQ(GetXmlElement(text, "fileName", position), "<fileName>x.dcm");
}

TEST(XmlText, GetXmlElementForms) {
    struct Case {
        std::string text;
        std::string tag;
        int position;
        std::string element;
        int positionAfter;
    };
    const std::string selfClosing = "<a><study uid=\"1.2\"/></a>";
    // A failed search leaves the position alone, whether the element is absent or the position is
    // out of range; an element that begins but never ends sets it to -1. For "<B>1</B><b>2</b>"
    // the first eight characters are skipped, "<b>2" fills 8 to 11, and the position becomes 12,
    // where "</b>" starts.
    const Case cases[] = {
        {selfClosing, "study", 0, "<study uid=\"1.2\"", static_cast<int>(selfClosing.find("/>"))},
        {"<a><b>1</b></a>", "c", 0, "", 0},                        // not found: position unchanged
        {"<a><b>1</b></a>", "b", -3, "", -3},                      // bad position
        {"<a><b>1</b></a>", "b", 99, "", 99},                      // beyond the text
        {"<b>unterminated", "b", 0, "", -1},                       // no closing mark
        {"<B>1</B><b>2</b>", "b", 0, "<b>2", 12},                  // case-sensitive
        {"<b>1</b><b>2</b>", "b", 5, "<b>2", 12},                  // from the position
        {"<fileName/><file/>", "file", 0, "<file", 16},            // the longer name is skipped
        {"<b a=\"1\"/><b a=\"2\">x</b>", "b", 0, "<b a=\"1\"", 8}, // self-closing before paired
        {"<b a=\"x/>\"/>", "b", 0, "<b a=\"x/>\"", 10},            // "/>" inside a value
        {"<b a=\"1\"", "b", 0, "", -1},                            // the start tag never ends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.tag);
        int position = c.position;
        EXPECT_EQ(GetXmlElement(c.text, c.tag, position), c.element);
        EXPECT_EQ(position, c.positionAfter);
    }
}

// Walking a list whose elements take both forms, in either order, finds every element once.
TEST(XmlText, GetXmlElementWalksMixedForms) {
    // The last block has ">" inside a quoted value, which must not be taken for the end of its
    // start tag.
    const std::string text = "<blocks><block id=\"a\"/><block id=\"b\"></block><block id=\"c\">"
                             "</block><block id=\"d\" url=\"x?y=>\"/></blocks>";
    std::vector<std::string> ids;
    int position = 0;
    for (;;) {
        const std::string element = GetXmlElement(text, "block", position);
        // The end has to be seen from the empty element: a search that finds no more leaves the
        // position where it was, so it does not turn negative here.
        if (element.empty())
            break;
        ids.push_back(GetXmlAttribute(element, "id"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_GT(position, 0);
}

// Only double-quoted values are recognised, and names match by exact case. A missing attribute and
// an unclosed quote both give an empty string.
TEST(XmlText, GetXmlAttribute) {
    EXPECT_EQ(GetXmlAttribute("<file name=\"IM1.dcm\" size=\"12\"/>", "size"), "12");
    EXPECT_EQ(GetXmlAttribute("<file name=\"IM1.dcm\"/>", "name"), "IM1.dcm");
    EXPECT_EQ(GetXmlAttribute("<file name=\"IM1.dcm/>", "name"), ""); // no closing quote
    EXPECT_EQ(GetXmlAttribute("<file Name=\"x\"/>", "name"), "");
    EXPECT_EQ(GetXmlAttribute("<file name='x'/>", "name"), "");
}

TEST(XmlText, GetXmlValueIgnoresCaseOfTagsAndKeepsCaseOfTheValue) {
    EXPECT_EQ(GetXmlValue("<reply><name>Alice SMITH</name></reply>", "Name"), "Alice SMITH");
    // The opening and closing tags may differ in case from each other as well as from the
    // requested name.
    EXPECT_EQ(GetXmlValue("<REPLY><TransferCode>AbC9</TRANSFERCODE></REPLY>", "transfercode"), "AbC9");
    EXPECT_EQ(GetXmlValue("<reply><name>open", "name"), "");
    EXPECT_EQ(GetXmlValue("<reply/>", "name"), "");
    EXPECT_EQ(GetXmlValue("<a><b></b></a>", "b"), "");
}

TEST(XmlText, GetXmlValueAtWalksThroughEveryElementAndEndsWithMinusOne) {
    const std::string text = "<blocks><block>1</block><Block>two</Block><block>3</block></blocks>";
    std::vector<std::string> values;
    int position = 0;
    for (;;) {
        std::string value = GetXmlValueAt(text, "block", position);
        // The position is tested instead of the value because an element that is present but empty
        // also yields an empty string.
        if (position < 0)
            break;
        values.push_back(value);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"1", "two", "3"}));
    EXPECT_EQ(position, -1);
}

// Values read one after another from a long text cost the text's length in all: a text of two
// hundred thousand values, each read lower-casing a copy of the whole text, took hours.
TEST(XmlText, GetXmlValueAtReadsALongTextInOnePass) {
    constexpr int kValues = 200000;
    std::string text = "<List>";
    // Even numbers get <ITEM>…</iTEM> and odd ones <item>…</Item>, so no start tag equals the
    // requested "Item" and each lookup depends on ignoring case.
    for (int n = 0; n < kValues; ++n)
        text += (n % 2 ? "<item>" : "<ITEM>") + std::to_string(n) + (n % 2 ? "</Item>" : "</iTEM>");
    text += "</List>";
    int position = 0;
    int count = 0;
    bool inOrder = true;
    for (;;) {
        const std::string value = GetXmlValueAt(text, "Item", position);
        if (position < 0)
            break;
        // Each value is its own index, so comparing it with the running count exposes a skipped or
        // repeated element. The result is gathered in one flag so that a single slip does not
        // report a failure for each of the values after it.
        inOrder = inOrder && value == std::to_string(count);
        ++count;
    }
    EXPECT_EQ(count, kValues);
    EXPECT_TRUE(inOrder);
}

} // namespace
