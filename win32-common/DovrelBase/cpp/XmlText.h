// Small XML texts without an XML parser: escaping for writing, and cutting elements, attribute
// values and element values out of a text by plain substring search. Byte-wise; no nesting, no
// comments, no entity decoding.
#pragma once

#include <string>

// "&" "<" ">" '"' "'" become "&amp;" "&lt;" "&gt;" "&quot;" "&#39;"; every byte that is not
// printable (control bytes other than tab, bytes 0x80 and above) becomes "&#XX;" (two upper-case
// hexadecimal digits, no "x").
std::string EscapeXml(const std::string& text);
// The same with "%amp;" "%lt;" "%gt;" "%quot;" (the form the server reads for file names).
std::string EscapeXmlFileName(const std::string& text);

// From `position`, the first element named exactly `tag` (case-sensitive; a longer name that
// starts with the same letters does not match): the text from its "<" up to, not including, the
// "/>" that ends a self-closing start tag, or else the "</tag>" after the start tag. The position
// becomes the index of that closing mark. Not found: empty, position unchanged; a start tag that
// never ends or no closing mark: empty, position -1.
std::string GetXmlElement(const std::string& text, const std::string& tag, int& position);
// The value of the first name="value" in the text; empty when absent or unterminated.
std::string GetXmlAttribute(const std::string& text, const std::string& name);
// From `position`, the text between <tag> and </tag> (tags compared without regard to case; the
// value keeps its case); the position becomes the index of the closing tag. Not found: empty and -1.
std::string GetXmlValueAt(const std::string& text, const std::string& tag, int& position);
// GetXmlValueAt from the start of the text.
std::string GetXmlValue(const std::string& text, const std::string& tag);
