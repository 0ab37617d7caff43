#include "model/Iso2022Text.h"

#include "platform/core/Utf8Text.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <vector>

namespace {

using Set = Iso2022Text::Set;

constexpr char kEscape = '\x1B';

// A character set's value in (0008,0005) and the set it makes initial in G0 or G1.
struct NamedSet {
    const char* name;
    Set g0;
    Set g1;
};

// Value 1 gives the sets a text starts in; the other values only name what escapes may select.
// The multi-byte sets are no proper value 1, but a file that names one there means its bytes.
constexpr NamedSet kNamedSets[] = {
    {"", Set::Ascii, Set::None},
    {"ISO 2022 IR 6", Set::Ascii, Set::None},
    {"ISO 2022 IR 100", Set::Ascii, Set::Latin1},
    {"ISO 2022 IR 101", Set::Ascii, Set::Latin2},
    {"ISO 2022 IR 109", Set::Ascii, Set::Latin3},
    {"ISO 2022 IR 110", Set::Ascii, Set::Latin4},
    {"ISO 2022 IR 144", Set::Ascii, Set::Cyrillic},
    {"ISO 2022 IR 127", Set::Ascii, Set::Arabic},
    {"ISO 2022 IR 126", Set::Ascii, Set::Greek},
    {"ISO 2022 IR 138", Set::Ascii, Set::Hebrew},
    {"ISO 2022 IR 148", Set::Ascii, Set::Latin5},
    {"ISO 2022 IR 203", Set::Ascii, Set::Latin9},
    {"ISO 2022 IR 166", Set::Ascii, Set::Thai},
    {"ISO 2022 IR 13", Set::Ascii, Set::Katakana},
    {"ISO 2022 IR 87", Set::Ascii, Set::None},
    {"ISO 2022 IR 159", Set::Ascii, Set::None},
    {"ISO 2022 IR 149", Set::Ascii, Set::KsX1001},
    {"ISO 2022 IR 58", Set::Ascii, Set::Gb2312},
};

// An escape sequence (the bytes after ESC) and the set it designates to G0 or G1.
struct Designation {
    std::string_view sequence;
    Set set;
    bool g1;
};

constexpr Designation kDesignations[] = {
    {"(B", Set::Ascii, false},    {"(J", Set::Ascii, false},     {")I", Set::Katakana, true},
    {"$B", Set::JisX0208, false}, {"$(D", Set::JisX0212, false}, {"$)C", Set::KsX1001, true},
    {"$)A", Set::Gb2312, true},   {"-A", Set::Latin1, true},     {"-B", Set::Latin2, true},
    {"-C", Set::Latin3, true},    {"-D", Set::Latin4, true},     {"-L", Set::Cyrillic, true},
    {"-G", Set::Arabic, true},    {"-F", Set::Greek, true},      {"-H", Set::Hebrew, true},
    {"-M", Set::Latin5, true},    {"-b", Set::Latin9, true},     {"-T", Set::Thai, true},
};

// How the characters of a set are written in the text and converted: the encoding iconv reads
// them in (their EUC form for the multi-byte sets, the whole 8-bit table for the single-byte
// ones) and the bytes of one character in that encoding.
struct SetEncoding {
    Set set;
    const char* encoding;
    size_t width;
};

constexpr SetEncoding kEncodings[] = {
    {Set::Katakana, "EUC-JP", 2},     {Set::JisX0208, "EUC-JP", 2},   {Set::JisX0212, "EUC-JP", 3},
    {Set::KsX1001, "EUC-KR", 2},      {Set::Gb2312, "GB2312", 2},     {Set::Latin1, "ISO-8859-1", 1},
    {Set::Latin2, "ISO-8859-2", 1},   {Set::Latin3, "ISO-8859-3", 1}, {Set::Latin4, "ISO-8859-4", 1},
    {Set::Cyrillic, "ISO-8859-5", 1}, {Set::Arabic, "ISO-8859-6", 1}, {Set::Greek, "ISO-8859-7", 1},
    {Set::Hebrew, "ISO-8859-8", 1},   {Set::Latin5, "ISO-8859-9", 1}, {Set::Latin9, "ISO-8859-15", 1},
    {Set::Thai, "ISO-8859-11", 1},
};

const SetEncoding& EncodingOf(Set set) {
    static constexpr SetEncoding kNone{Set::None, "ASCII", 1};
    for (const SetEncoding& encoding : kEncodings)
        if (encoding.set == set)
            return encoding;
    return kNone;
}

bool IsDoubleByte(Set set) {
    return set == Set::JisX0208 || set == Set::JisX0212 || set == Set::KsX1001 || set == Set::Gb2312;
}

// A 96-character set of a single-byte character set: its characters are the bytes 0xA0-0xFF.
bool IsSingleByteSet(Set set) {
    return set != Set::None && set != Set::Katakana && !IsDoubleByte(set) && set != Set::Ascii;
}

// The bytes after which the first character sets are active again: the value separator and the
// line and tab controls in every value, and in a person's name its component and group delimiters.
bool IsDelimiter(unsigned char byte, bool personName) {
    if (byte == '\\' || byte == '\r' || byte == '\n' || byte == '\f' || byte == '\t')
        return true;
    return personName && (byte == '^' || byte == '=');
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Characters of one multi-byte or G1 set gathered in the EUC form of their language (the form
// iconv reads), each `width` bytes, and converted to UTF-8 a run at a time. A character iconv
// does not map becomes one replacement character.
class RunConverter {
public:
    RunConverter() = default;
    ~RunConverter() {
        for (auto& [set, handle] : Handles)
            if (handle != reinterpret_cast<iconv_t>(-1))
                iconv_close(handle);
    }
    RunConverter(const RunConverter&) = delete;
    RunConverter& operator=(const RunConverter&) = delete;

    // Adds one character of `set`, given as its bytes in the text (without the high bit for G0).
    void Add(Set set, std::string_view bytes, std::string& out) {
        if (set != Pending)
            Flush(out);
        Pending = set;
        switch (set) {
        case Set::Katakana:
            Run += '\x8E';
            Run += bytes[0];
            break;
        case Set::JisX0212:
            Run += '\x8F';
            [[fallthrough]];
        case Set::JisX0208:
            for (const char byte : bytes)
                Run += static_cast<char>(byte | 0x80);
            break;
        default:
            Run.append(bytes);
            break;
        }
    }

    // Converts what has been gathered and appends it to `out`.
    void Flush(std::string& out) {
        if (Run.empty())
            return;
        const size_t width = EncodingOf(Pending).width;
        iconv_t handle = Handle(Pending);
        size_t at = 0;
        while (at < Run.size()) {
            if (handle == reinterpret_cast<iconv_t>(-1)) {
                out += platform::kReplacementCharacter;
                at += width;
                continue;
            }
            std::array<char, 1024> converted{};
            char* in = Run.data() + at;
            size_t inLeft = Run.size() - at;
            char* outAt = converted.data();
            size_t outLeft = converted.size();
            const size_t result = iconv(handle, &in, &inLeft, &outAt, &outLeft);
            out.append(converted.data(), converted.size() - outLeft);
            at = Run.size() - inLeft;
            if (result == static_cast<size_t>(-1) && errno != E2BIG) {
                // The character at `at` is one the set does not map.
                out += platform::kReplacementCharacter;
                at += width;
                iconv(handle, nullptr, nullptr, nullptr, nullptr);
            }
        }
        Run.clear();
    }

private:
    iconv_t Handle(Set set) {
        auto found = Handles.find(set);
        if (found == Handles.end())
            found = Handles.emplace(set, iconv_open("UTF-8", EncodingOf(set).encoding)).first;
        return found->second;
    }

    std::map<Set, iconv_t> Handles;
    Set Pending = Set::None;
    std::string Run;
};

// Reads the escape sequence at `at` (ESC, intermediate bytes 0x20-0x2F, a final byte 0x30-0x7E):
// its length, or 1 when the ESC starts none.
size_t EscapeLength(const std::string& bytes, size_t at) {
    size_t end = at + 1;
    while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x2F)
        ++end;
    if (end < bytes.size() && bytes[end] >= 0x30 && bytes[end] <= 0x7E)
        return end + 1 - at;
    return 1;
}

const Designation* FindDesignation(std::string_view sequence) {
    for (const Designation& designation : kDesignations)
        if (designation.sequence == sequence)
            return &designation;
    return nullptr;
}

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

} // namespace

std::optional<Iso2022Text> Iso2022Text::For(const std::string& specificCharacterSet) {
    std::vector<std::string> values;
    for (size_t start = 0;;) {
        const size_t end = specificCharacterSet.find('\\', start);
        values.push_back(Trimmed(specificCharacterSet.substr(start, end - start)));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    bool named = false;
    for (const std::string& value : values) {
        bool known = false;
        for (const NamedSet& set : kNamedSets)
            known = known || value == set.name;
        if (!known)
            return std::nullopt;
        named = named || !value.empty();
    }
    if (!named)
        return std::nullopt; // the default repertoire, no code extensions
    for (const NamedSet& set : kNamedSets)
        if (values[0] == set.name)
            return Iso2022Text(set.g0, set.g1);
    return std::nullopt;
}

std::string Iso2022Text::ToUtf8(const std::string& bytes, bool personName) const {
    size_t read = 0;
    return ToUtf8(bytes, personName, bytes.size(), read);
}

std::string Iso2022Text::ToUtf8(const std::string& bytes, bool personName, size_t limit, size_t& read) const {
    const size_t end = std::min(bytes.size(), limit);
    std::string out;
    out.reserve(end * 2);
    RunConverter converter;
    Set g0 = InitialG0;
    Set g1 = InitialG1;
    const auto replace = [&] {
        converter.Flush(out);
        out += platform::kReplacementCharacter;
    };
    size_t at = 0;
    while (at < end) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        const unsigned char next = at + 1 < bytes.size() ? static_cast<unsigned char>(bytes[at + 1]) : 0;
        if (byte == kEscape) {
            const size_t length = EscapeLength(bytes, at);
            const Designation* designation =
                length > 1 ? FindDesignation(std::string_view(bytes).substr(at + 1, length - 1)) : nullptr;
            if (designation == nullptr) {
                // A sequence this reader does not know is kept as it stands, none of the bytes
                // after it taken: its ESC is shown as its visible sign like any control character.
                // One far longer than any designation that runs past the limit is shown as it
                // stands up to the limit.
                converter.Flush(out);
                const size_t shown = length > 8 && length > limit - at ? limit - at : length;
                out.append(bytes, at, shown);
                at += shown;
                continue;
            } else {
                (designation->g1 ? g1 : g0) = designation->set;
            }
            at += length;
        } else if (byte < 0x80 && IsDoubleByte(g0) && InRange(byte, 0x21, 0x7E)) {
            if (InRange(next, 0x21, 0x7E)) {
                converter.Add(g0, std::string_view(bytes).substr(at, 2), out);
                at += 2;
            } else {
                replace();
                ++at;
            }
        } else if (byte < 0x80) {
            converter.Flush(out);
            out += static_cast<char>(byte);
            if (IsDelimiter(byte, personName)) {
                g0 = InitialG0;
                g1 = InitialG1;
            }
            ++at;
        } else if (g1 == Set::Katakana && InRange(byte, 0xA1, 0xDF)) {
            converter.Add(g1, std::string_view(bytes).substr(at, 1), out);
            ++at;
        } else if (IsSingleByteSet(g1) && byte >= 0xA0) {
            converter.Add(g1, std::string_view(bytes).substr(at, 1), out);
            ++at;
        } else if (IsDoubleByte(g1) && InRange(byte, 0xA1, 0xFE) && InRange(next, 0xA1, 0xFE)) {
            converter.Add(g1, std::string_view(bytes).substr(at, 2), out);
            at += 2;
        } else {
            replace();
            ++at;
        }
    }
    converter.Flush(out);
    read = std::min(at, bytes.size());
    return platform::ValidUtf8(out);
}
