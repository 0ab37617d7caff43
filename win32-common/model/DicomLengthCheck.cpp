#include "model/DicomLengthCheck.h"

#include "DovrelBase/cpp/StringFormat.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

namespace {

constexpr const char* kDeflatedSyntax = "1.2.840.10008.1.2.1.99";
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
constexpr int kMaxDepth = 64;

uint16_t Little16(const unsigned char* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t Little32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Value representations whose explicit form has a reserved word and a 32-bit length.
bool HasLongLength(const char* vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                        "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* name : kLong) {
        if (std::memcmp(vr, name, 2) == 0)
            return true;
    }
    return false;
}

bool IsVr(const char* vr) {
    return vr[0] >= 'A' && vr[0] <= 'Z' && vr[1] >= 'A' && vr[1] <= 'Z';
}

// The data set after the file's meta group, inflated as it is read; values are skipped by
// inflating into a small buffer, so memory stays flat whatever the stream holds.
class InflatedStream {
public:
    InflatedStream(std::ifstream& file, bool zlibHeader) : File(file) {
        Initialized = inflateInit2(&Stream, zlibHeader ? MAX_WBITS : -MAX_WBITS) == Z_OK;
        Ok = Initialized;
    }
    ~InflatedStream() {
        if (Initialized)
            inflateEnd(&Stream);
    }
    InflatedStream(const InflatedStream&) = delete;
    InflatedStream& operator=(const InflatedStream&) = delete;

    // Reads exactly `size` bytes (into `out`, or skipped when it is null); false when the stream
    // ends or breaks first.
    bool Read(unsigned char* out, uint64_t size) {
        std::array<unsigned char, 16384> scratch{};
        while (size > 0) {
            if (!Ok || Ended)
                return false;
            if (Stream.avail_in == 0 && File.good()) {
                File.read(reinterpret_cast<char*>(Input.data()), static_cast<std::streamsize>(Input.size()));
                Stream.next_in = Input.data();
                Stream.avail_in = static_cast<uInt>(File.gcount());
            }
            // Output may still be pending inside zlib after the last input byte, so inflate runs
            // even without new input; no progress then means the stream is cut short.
            const auto room =
                static_cast<uInt>(std::min<uint64_t>(size, out != nullptr ? 1u << 30 : scratch.size()));
            Stream.next_out = out != nullptr ? out : scratch.data();
            Stream.avail_out = room;
            const int status = inflate(&Stream, Z_NO_FLUSH);
            const uInt produced = room - Stream.avail_out;
            size -= produced;
            if (out != nullptr)
                out += produced;
            if (status == Z_STREAM_END)
                Ended = true;
            else if (status != Z_OK && status != Z_BUF_ERROR)
                return Broken();
            else if (produced == 0 && Stream.avail_in == 0 && !File.good())
                return Broken();
        }
        return true;
    }

private:
    bool Broken() {
        Ok = false;
        return false;
    }

    std::ifstream& File;
    z_stream Stream{};
    std::array<unsigned char, 16384> Input{};
    bool Initialized = false;
    bool Ok = false;
    bool Ended = false;
};

// Walks the element headers of an explicit little-endian data set (the form of every deflated
// one) and skips each defined value: a value that the stream ends inside declares more than the
// data set holds. A header it cannot read ends the walk without a finding: the load itself
// reports damaged structure.
class ElementWalk {
public:
    explicit ElementWalk(InflatedStream& stream) : Stream(stream) {}

    // Elements until the stream ends, or until an item delimiter when `inItem` is set. False
    // with the reason when a value does not fit.
    bool Elements(bool inItem, int depth) {
        while (!Stopped) {
            unsigned char head[8];
            if (!Stream.Read(head, 4))
                return Stop();
            const uint16_t group = Little16(head);
            const uint16_t element = Little16(head + 2);
            if (group == 0xFFFE) {
                // An item delimiter ends an item of undefined length; anything else here ends
                // the walk (the load judges it).
                if (!Stream.Read(head + 4, 4) || !(inItem && element == 0xE00D))
                    return Stop();
                return true;
            }
            if (!Stream.Read(head + 4, 2))
                return Stop();
            const char vr[2] = {static_cast<char>(head[4]), static_cast<char>(head[5])};
            if (!IsVr(vr))
                return Stop();
            uint32_t length = 0;
            if (HasLongLength(vr)) {
                unsigned char longLength[6];
                if (!Stream.Read(longLength, 6))
                    return Stop();
                length = Little32(longLength + 2);
            } else {
                if (!Stream.Read(head + 6, 2))
                    return Stop();
                length = Little16(head + 6);
            }
            if (!Value(group, element, vr, length, depth))
                return false;
        }
        return true;
    }

    std::string Reason;

private:
    bool Stop() {
        Stopped = true;
        return true;
    }

    // Skips a value of defined length; false with the reason when the stream ends inside it.
    bool Skip(uint16_t group, uint16_t element, uint32_t length) {
        if (Stream.Read(nullptr, length))
            return true;
        Reason = StringFormat("element (%04X,%04X) declares %u bytes, more than the data set holds", group,
                              element, length);
        return false;
    }

    bool Value(uint16_t group, uint16_t element, const char* vr, uint32_t length, int depth) {
        const bool sq = std::memcmp(vr, "SQ", 2) == 0;
        if (length == kUndefinedLength) {
            if (depth >= kMaxDepth)
                return Stop();
            if (sq || std::memcmp(vr, "UN", 2) == 0)
                return Items(depth + 1);
            return Fragments();
        }
        // The items of a sequence of defined length are walked like any others; their values are
        // what is allocated.
        if (sq && depth < kMaxDepth)
            return Items(depth + 1, length);
        return Skip(group, element, length);
    }

    // The items of a sequence: of undefined length until its delimiter, else until `length`
    // bytes have been walked (the walk only needs the headers, so it stops at the first header
    // that is not an item).
    bool Items(int depth, uint32_t length = kUndefinedLength) {
        uint64_t walked = 0;
        while (!Stopped && (length == kUndefinedLength || walked < length)) {
            unsigned char head[8];
            if (!Stream.Read(head, 8))
                return Stop();
            walked += 8;
            const uint16_t group = Little16(head);
            const uint16_t element = Little16(head + 2);
            const uint32_t itemLength = Little32(head + 4);
            if (group != 0xFFFE || (element != 0xE000 && element != 0xE0DD))
                return Stop();
            if (element == 0xE0DD)
                return true;
            if (itemLength != kUndefinedLength) {
                // An item of defined length is skipped whole: its elements sit inside it.
                if (!Skip(group, element, itemLength))
                    return false;
                walked += itemLength;
                continue;
            }
            if (!Elements(true, depth))
                return false;
            if (length != kUndefinedLength)
                return Stop(); // the bytes walked are no longer counted
        }
        return true;
    }

    // The fragments of encapsulated pixel data, until the sequence delimiter.
    bool Fragments() {
        while (!Stopped) {
            unsigned char head[8];
            if (!Stream.Read(head, 8))
                return Stop();
            const uint16_t group = Little16(head);
            const uint16_t element = Little16(head + 2);
            const uint32_t length = Little32(head + 4);
            if (group != 0xFFFE || element == 0xE0DD)
                return group == 0xFFFE ? true : Stop();
            if (!Skip(group, element, length))
                return false;
        }
        return true;
    }

    InflatedStream& Stream;
    bool Stopped = false;
};

// The transfer syntax of the file's meta group and the offset where the data set starts; empty
// without a meta group.
std::string ReadMetaGroup(std::ifstream& file, std::streamoff& dataSetStart) {
    std::array<char, 132> preamble{};
    if (!file.read(preamble.data(), preamble.size()) || std::memcmp(preamble.data() + 128, "DICM", 4) != 0)
        return {};
    std::string syntax;
    for (;;) {
        const std::streamoff start = file.tellg();
        unsigned char head[8];
        if (!file.read(reinterpret_cast<char*>(head), 8) || Little16(head) != 0x0002) {
            file.clear();
            dataSetStart = start;
            return syntax;
        }
        const char vr[2] = {static_cast<char>(head[4]), static_cast<char>(head[5])};
        uint32_t length = Little16(head + 6);
        if (HasLongLength(vr)) {
            unsigned char longLength[4];
            if (!file.read(reinterpret_cast<char*>(longLength), 4))
                return {};
            length = Little32(longLength);
        }
        if (Little16(head + 2) == 0x0010 && length <= 64) {
            std::string value(length, '\0');
            if (!file.read(value.data(), length))
                return {};
            while (!value.empty() && (value.back() == '\0' || value.back() == ' '))
                value.pop_back();
            syntax = value;
        } else if (!file.seekg(length, std::ios::cur)) {
            return {};
        }
    }
}

} // namespace

bool DicomLengthCheck::Fits(const std::string& path, std::string& reason) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return true; // the load reports what cannot be opened
    std::streamoff dataSetStart = 0;
    if (ReadMetaGroup(file, dataSetStart) != kDeflatedSyntax)
        return true;
    // The zlib form (a header before the deflate data) is read as well as the raw one.
    unsigned char first[2] = {0, 0};
    file.seekg(dataSetStart);
    file.read(reinterpret_cast<char*>(first), 2);
    file.clear();
    file.seekg(dataSetStart);
    const bool zlibHeader = (first[0] & 0x0F) == Z_DEFLATED && ((first[0] << 8) | first[1]) % 31 == 0;
    InflatedStream stream(file, zlibHeader);
    ElementWalk walk(stream);
    if (walk.Elements(false, 0))
        return true;
    reason = walk.Reason;
    return false;
}
