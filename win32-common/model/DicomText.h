// Element texts of DICOM files as a person reads them. A file's texts are in the character set
// its Specific Character Set (0008,0005) names; screens and terminals show UTF-8. The conversion
// is for showing only: tracking files, the study XML and the server get the file's own bytes.
#pragma once

#include <cstddef>
#include <string>

// What kind of value a text is: a person's name returns to the file's first character set at its
// components and groups (`^`, `=`), every value at the line and value separators (CR, LF, FF, TAB,
// `\`).
enum class DicomValueKind { Text, PersonName };

inline constexpr size_t kDicomTextShownBytes = 32 * 1024;
inline constexpr const char* kDicomTextCutMark = "\u2026"; // "…"

// `value` (an element text of a file) converted from `specificCharacterSet` (the file's
// (0008,0005) value, its values joined with "\"; empty or "NO-DCM-DATA" for the default
// repertoire) to UTF-8. Whatever cannot be converted (bytes the character set does not hold, a
// character set DCMTK cannot convert) is shown as the replacement character U+FFFD, one per
// byte; the result is always well-formed UTF-8. Texts in ISO 2022 code extensions (Japanese,
// Korean, Chinese) are read by Iso2022Text, one U+FFFD per escape or character it cannot read;
// `kind` says where their designations return to the first character set.
// A value longer than kDicomTextShownBytes bytes (more than any screen shows) is converted from
// its start only, cut at the first character or escape sequence that starts at or past that many
// bytes, and kDicomTextCutMark follows what is shown; shorter values are shown whole.
std::string DicomTextToUtf8(const std::string& value, const std::string& specificCharacterSet,
                            DicomValueKind kind);
