// Readers of single values out of the server's XML replies. None fails: an absent or empty
// element leaves the destination as it was. Numbers keep the 32-bit conversion of the server's
// original clients on every platform: values above 4294967295 give 4294967295, a leading minus
// sign negates modulo 2^32.
#pragma once

#include <cstdint>
#include <string>

// The text between "<name>" and the first "</name>", or empty when either is missing, when the
// closing tag comes first, or when the opening tag carries attributes. Nothing is trimmed or
// decoded.
std::string GetXmlTagValue(const std::string& text, const std::string& name);

void GetXmlTagString(const std::string& text, const std::string& name, std::string& destination);
// Low half from the 32-bit conversion, high half 0.
void GetXmlTagUInt64(const std::string& text, const std::string& name, uint64_t& destination);
void GetXmlTagUInt32(const std::string& text, const std::string& name, uint32_t& destination);
// Low 16 bits of the 32-bit conversion.
void GetXmlTagUInt16(const std::string& text, const std::string& name, uint16_t& destination);
// "true" / "false" in any case; any other text leaves the destination.
void GetXmlTagBool(const std::string& text, const std::string& name, bool& destination);
// An own copy of the text (the destination's old text is replaced).
void GetXmlTagCharPtr(const std::string& text, const std::string& name, std::string& destination);
// RUFT rate policy, any case: "fixed" 0, "high" 1, "fair" 2, "low" 3, any other text 2.
void GetXmlTagPolicy(const std::string& text, const std::string& name, int32_t& destination);
// "none" (any case) 0, any other text 1.
void GetXmlTagCipher(const std::string& text, const std::string& name, int32_t& destination);

// The C library's strtoul(text, base 10) as a 32-bit unsigned long computes it: leading white
// space skipped, an optional sign, digits up to the first other character (0 when none),
// saturating at 4294967295, a minus sign negating the result modulo 2^32.
uint32_t XmlDecimalToUInt32(const std::string& text);
