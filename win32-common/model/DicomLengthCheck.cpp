#include "model/DicomLengthCheck.h"
#include "platform/core/FileStream.h"

#include "DovrelBase/cpp/StringFormat.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
constexpr int kMaxDepth = 64;

uint16_t Little16(const unsigned char* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t Little32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

bool IsVr(const char* vr) {
    return vr[0] >= 'A' && vr[0] <= 'Z' && vr[1] >= 'A' && vr[1] <= 'Z';
}

// True when an element of this value representation has a reserved word and a 32-bit length in
// its explicit form: every one but the short standard ones. The toolkit reads an unknown one of
// two capitals the same way, and any other two bytes with a 16-bit length.
bool HasLongLength(const char* vr) {
    static const char* const kShort[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                         "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
    if (!IsVr(vr))
        return false;
    for (const char* name : kShort) {
        if (std::memcmp(vr, name, 2) == 0)
            return false;
    }
    return true;
}

// The data set after the file's meta group, inflated as it is read; values are skipped by
// inflating into a small buffer, so memory stays flat whatever the stream holds.
class InflatedStream {
public:
    InflatedStream(std::istream& file, bool zlibHeader) : File(file) {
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
            Produced += produced;
            if (out != nullptr)
                out += produced;
            // What came before a break still counts; the next read fails.
            if (status == Z_STREAM_END)
                Ended = true;
            else if (status != Z_OK && status != Z_BUF_ERROR)
                Ok = false;
            else if (produced == 0 && Stream.avail_in == 0 && !File.good())
                Ok = false;
        }
        return true;
    }

    // Inflates the rest: true when the compressed stream ends as it should, false when it is cut
    // short or corrupt.
    bool Complete() {
        while (Ok && !Ended)
            Read(nullptr, uint64_t{1} << 20);
        return Ok && Ended;
    }

    // Bytes inflated so far.
    uint64_t Position() const { return Produced; }

private:
    std::istream& File;
    z_stream Stream{};
    std::array<unsigned char, 16384> Input{};
    uint64_t Produced = 0;
    bool Initialized = false;
    bool Ok = false;
    bool Ended = false;
};

// How the elements of a data set or item are encoded: the deflated data set is explicit little
// endian, and the content of an unknown (UN) element of undefined length is implicit little
// endian, down to its deepest item.
enum class Encoding { Explicit, Implicit };

// Walks the element headers of a deflated data set and skips each defined value: a value that the
// stream ends inside declares more than the data set holds. Sequences and items are walked into, of
// defined or undefined length, down to a depth limit that refuses the file; the toolkit checks a
// value against the item around it only when that item's length is defined, so what sits below an
// undefined length is what it would allocate blindly. A header the walk cannot read ends it without
// a finding: the load itself reports damaged structure.
class ElementWalk {
public:
    explicit ElementWalk(InflatedStream& stream) : Stream(stream) {}

    // The data set's elements, until the stream ends. False with the reason when a value does not
    // fit.
    bool DataSet() { return Elements(Encoding::Explicit, 0, kUnbounded, false); }

    std::string Reason;

private:
    static constexpr uint64_t kUnbounded = UINT64_MAX;

    struct Header {
        uint16_t Group = 0;
        uint16_t Element = 0;
        char Vr[2] = {0, 0};
        uint32_t Length = 0;
    };

    bool Stop() {
        Stopped = true;
        return true;
    }

    // The item, item delimiter and sequence delimiter tags, which have no value representation.
    static bool IsItemTag(const Header& header) {
        return header.Group == 0xFFFE &&
               (header.Element == 0xE000 || header.Element == 0xE00D || header.Element == 0xE0DD);
    }

    // Reads an element's header in the given encoding; false at the end of the stream or at a
    // header that is none (the walk stops there). Item tags have no value representation.
    bool ReadHeader(Encoding encoding, Header& header) {
        unsigned char head[8];
        if (!Stream.Read(head, 4))
            return false;
        header.Group = Little16(head);
        header.Element = Little16(head + 2);
        if (encoding == Encoding::Implicit || IsItemTag(header)) {
            if (!Stream.Read(head + 4, 4))
                return false;
            header.Length = Little32(head + 4);
            return true;
        }
        if (!Stream.Read(head + 4, 2))
            return false;
        header.Vr[0] = static_cast<char>(head[4]);
        header.Vr[1] = static_cast<char>(head[5]);
        if (HasLongLength(header.Vr)) {
            unsigned char longLength[6];
            if (!Stream.Read(longLength, 6))
                return false;
            header.Length = Little32(longLength + 2);
        } else {
            if (!Stream.Read(head + 6, 2))
                return false;
            header.Length = Little16(head + 6);
        }
        return true;
    }

    // Elements until the stream ends, until `end` (a position in the inflated stream) when the
    // item's length is defined, or until an item delimiter when `inItem` is set.
    bool Elements(Encoding encoding, int depth, uint64_t end, bool inItem) {
        while (!Stopped && Stream.Position() < end) {
            Header header;
            if (!ReadHeader(encoding, header))
                return Stop();
            if (IsItemTag(header)) {
                // An item delimiter ends an item of undefined length; an item or sequence tag
                // here ends the walk (the load judges it). Other tags of the group are elements.
                return inItem && end == kUnbounded && header.Element == 0xE00D ? true : Stop();
            }
            if (!Value(encoding, header, depth))
                return false;
        }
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

    // True when the value holds items: a sequence, or an unknown value of undefined length.
    static bool HoldsItems(Encoding encoding, const Header& header) {
        if (encoding == Encoding::Explicit)
            return std::memcmp(header.Vr, "SQ", 2) == 0 ||
                   (header.Length == kUndefinedLength && std::memcmp(header.Vr, "UN", 2) == 0);
        if (header.Length == kUndefinedLength)
            return !(header.Group == 0x7FE0 && header.Element == 0x0010);
        return DcmTag(header.Group, header.Element).getEVR() == EVR_SQ;
    }

    bool Value(Encoding encoding, const Header& header, int depth) {
        if (HoldsItems(encoding, header)) {
            if (depth >= kMaxDepth) {
                // The toolkit reads on, as deep as the data goes; no sound file nests so deep.
                Reason = StringFormat("sequences nest deeper than %d levels", kMaxDepth);
                return false;
            }
            // The content of an unknown value of undefined length is implicit, whatever holds it.
            const Encoding inner = encoding == Encoding::Explicit && std::memcmp(header.Vr, "UN", 2) == 0
                                       ? Encoding::Implicit
                                       : encoding;
            return Items(inner, depth + 1, header.Length);
        }
        if (header.Length == kUndefinedLength)
            return Fragments();
        return Skip(header.Group, header.Element, header.Length);
    }

    // The items of a sequence: of undefined length until its delimiter, else until `length`
    // bytes have been walked. An item's elements are walked whatever its length.
    bool Items(Encoding encoding, int depth, uint32_t length) {
        const uint64_t end = length == kUndefinedLength ? kUnbounded : Stream.Position() + length;
        while (!Stopped && Stream.Position() < end) {
            Header header;
            if (!ReadHeader(Encoding::Implicit, header))
                return Stop();
            if (header.Group != 0xFFFE || (header.Element != 0xE000 && header.Element != 0xE0DD))
                return Stop();
            if (header.Element == 0xE0DD)
                return end == kUnbounded ? true : Stop();
            const bool undefined = header.Length == kUndefinedLength;
            const uint64_t itemEnd = undefined ? kUnbounded : Stream.Position() + header.Length;
            if (!Elements(encoding, depth, itemEnd, undefined))
                return false;
        }
        return true;
    }

    // The fragments of encapsulated pixel data, until the sequence delimiter.
    bool Fragments() {
        while (!Stopped) {
            Header header;
            if (!ReadHeader(Encoding::Implicit, header))
                return Stop();
            if (header.Group != 0xFFFE || header.Element == 0xE0DD)
                return header.Group == 0xFFFE ? true : Stop();
            if (!Skip(header.Group, header.Element, header.Length))
                return false;
        }
        return true;
    }

    InflatedStream& Stream;
    bool Stopped = false;
};

// Values of the meta group longer than this stay in the file while it is read.
constexpr Uint32 kMetaReadLength = 4096;

// The transfer syntax of the file's meta group and the offset where the data set starts, both as
// the toolkit's own reading finds them (a damaged meta group is read by its rules, not ours):
// the toolkit takes the value as a C string, up to its first NUL whatever follows it, and looks
// it up among the syntaxes it knows. Unknown without a meta group.
E_TransferSyntax ReadMetaGroup(DcmInputStream& stream, std::streamoff& dataSetStart) {
    if (!stream.good())
        return EXS_Unknown;
    DcmMetaInfo meta;
    meta.transferInit();
    const OFCondition read = meta.read(stream, EXS_Unknown, EGL_noChange, kMetaReadLength);
    meta.transferEnd();
    dataSetStart = static_cast<std::streamoff>(stream.tell());
    DcmElement* syntax = nullptr;
    char* value = nullptr;
    if (read.bad() || meta.findAndGetElement(DCM_TransferSyntaxUID, syntax).bad() || syntax == nullptr ||
        syntax->getString(value).bad() || value == nullptr)
        return EXS_Unknown;
    return DcmXfer(value).getXfer();
}

E_TransferSyntax ReadMetaGroup(const std::string& path, std::streamoff& dataSetStart) {
    DcmInputFileStream stream(OFFilename(path.c_str()));
    return ReadMetaGroup(stream, dataSetStart);
}

// The walk of a deflated data set that starts at `dataSetStart`.
bool DeflatedDataSetFits(const std::string& path, std::streamoff dataSetStart, std::string& reason) {
    platform::InputFileStream file(path);
    if (!file)
        return true; // the load reports what cannot be opened
    // The zlib form (a header before the deflate data) is read as well as the raw one.
    unsigned char first[2] = {0, 0};
    file.seekg(dataSetStart);
    file.read(reinterpret_cast<char*>(first), 2);
    file.clear();
    file.seekg(dataSetStart);
    const bool zlibHeader = (first[0] & 0x0F) == Z_DEFLATED && ((first[0] << 8) | first[1]) % 31 == 0;
    InflatedStream stream(file, zlibHeader);
    ElementWalk walk(stream);
    if (!walk.DataSet()) {
        reason = walk.Reason;
        return false;
    }
    // Past the end of a damaged stream the toolkit reads stale bytes of its own as elements, and
    // allocates what they declare.
    if (!stream.Complete()) {
        reason = "the deflated data set is damaged: its compressed stream is cut short or corrupt";
        return false;
    }
    return true;
}

} // namespace

bool DicomLengthCheck::Fits(const std::string& path, std::string& reason) {
    std::streamoff dataSetStart = 0;
    if (DcmXfer(ReadMetaGroup(path, dataSetStart)).getStreamCompression() != ESC_zlib)
        return true;
    return DeflatedDataSetFits(path, dataSetStart, reason);
}

bool DicomLengthCheck::Fits(const std::string& path, std::string_view head, bool whole, std::string& reason) {
    std::streamoff dataSetStart = 0;
    // The meta group is read from the file, never from the head in memory: only a file lets the
    // toolkit leave a long value where it is instead of allocating what it declares.
    (void)head;
    (void)whole;
    if (DcmXfer(ReadMetaGroup(path, dataSetStart)).getStreamCompression() != ESC_zlib)
        return true;
    return DeflatedDataSetFits(path, dataSetStart, reason);
}
