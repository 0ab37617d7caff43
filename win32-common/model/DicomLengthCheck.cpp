#include "model/DicomLengthCheck.h"
#include "model/DicomFileStream.h"
#include "model/FileBytes.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/FileStream.h"

#include "DovrelBase/cpp/StringFormat.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmz.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
constexpr int kMaxDepth = DicomLengthCheck::kMaxNesting;
// Elements that come after one of a greater tag in the same data set or item, in the whole file.
// The toolkit files each element into its sorted list by searching back from the end, so each one
// out of order costs a walk of the list and a file of them in reverse order costs the square of
// its length. Real files have none (not one among well over a hundred sample files of every
// encoding and kind), or the odd element a writer misplaced: the bound leaves room for those many
// times over and keeps what the rest may cost at a few list walks.
constexpr uint64_t kMaxOutOfOrder = 200;
// Private creators no longer than this are read; a longer one names no dictionary entry.
constexpr uint32_t kMaxCreatorLength = 256;
// The toolkit finds the creator of each private element by searching the list of the creators its
// data set or item has named so far, so a file of many creators, each with its elements, costs the
// square of their count (40,000 creators in 1 MB: over a minute). A real data set or item names a
// few dozen creators and some thousand private elements; the bound on the searches of the whole
// file leaves room for those many times over and keeps what the rest may cost at a fraction of a
// second.
constexpr uint64_t kMaxCreatorSearches = 16'000'000;
// The toolkit holds a deflated data set whole in memory. A real image deflates to a half or a
// third of its size; deflate itself reaches a thousandth, as a value of zeros made to fill memory
// does. What inflates beyond both this floor and this many times its compressed size is no real
// image, and nothing inflates beyond the ceiling, whatever the machine: what one file may cost is
// the same everywhere and at every moment.
constexpr uint64_t kInflatedFloor = uint64_t{64} << 20;
constexpr uint64_t kMaxInflatedRatio = 200;
constexpr uint64_t kInflatedCeiling = uint64_t{256} << 20;
// The code of a failed load's condition when the file is refused.
constexpr unsigned short kRefusedCode = 0x7F01;

uint16_t Read16(const unsigned char* bytes, bool big) {
    return big ? static_cast<uint16_t>((bytes[0] << 8) | bytes[1])
               : static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t Read32(const unsigned char* bytes, bool big) {
    const uint32_t high = Read16(big ? bytes : bytes + 2, big);
    const uint32_t low = Read16(big ? bytes + 2 : bytes, big);
    return (high << 16) | low;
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

// True when the toolkit reads an element of this value representation as unknown (UN): UN itself,
// and every one it does not know, whose content of undefined length it then reads as UN's.
bool ReadAsUnknown(const char* vr) {
    const char name[3] = {vr[0], vr[1], '\0'};
    const DcmEVR known = DcmVR(name).getEVR();
    return known == EVR_UN || known == EVR_UNKNOWN || known == EVR_UNKNOWN2B;
}

// Bytes read in order from a source, each skipped or copied.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads exactly `size` bytes (into `out`, or skipped when it is null); false when the source
    // ends or breaks first.
    virtual bool Read(unsigned char* out, uint64_t size) = 0;
    // Bytes read so far.
    virtual uint64_t Position() const = 0;
};

// A plain stretch of a file from a given offset; a value is skipped by moving past it.
class PlainStream : public ByteSource {
public:
    PlainStream(FileBytes& file, uint64_t start) : File(file), At(start) {}

    bool Read(unsigned char* out, uint64_t size) override {
        if (At > File.FileSize() || size > File.FileSize() - At)
            return false;
        if (out != nullptr && !File.Copy(At, out, size))
            return false;
        At += size;
        Produced += size;
        return true;
    }

    uint64_t Position() const override { return Produced; }

private:
    FileBytes& File;
    uint64_t At = 0;
    uint64_t Produced = 0;
};

// The data set after the file's meta group, inflated as it is read; values are skipped by
// inflating into a small buffer, so memory stays flat whatever the stream holds.
// Inflates no more than `limit` bytes: past it a read fails and the stream is over its limit.
class InflatedStream : public ByteSource {
public:
    InflatedStream(std::istream& file, bool zlibHeader, uint64_t limit) : File(file), Limit(limit) {
        Initialized = inflateInit2(&Stream, zlibHeader ? MAX_WBITS : -MAX_WBITS) == Z_OK;
        Ok = Initialized;
    }
    ~InflatedStream() {
        if (Initialized)
            inflateEnd(&Stream);
    }
    InflatedStream(const InflatedStream&) = delete;
    InflatedStream& operator=(const InflatedStream&) = delete;

    bool Read(unsigned char* out, uint64_t size) override {
        std::array<unsigned char, 16384> scratch{};
        while (size > 0) {
            if (!Ok || Ended)
                return false;
            if (Stream.avail_in == 0 && File.good()) {
                File.read(reinterpret_cast<char*>(Input.data()), static_cast<std::streamsize>(Input.size()));
                Stream.next_in = Input.data();
                Stream.avail_in = static_cast<uInt>(File.gcount());
            }
            if (Produced > Limit) {
                Ok = false;
                return false;
            }
            // Output may still be pending inside zlib after the last input byte, so inflate runs
            // even without new input; no progress then means the stream is cut short. One byte
            // past the limit tells a stream over it from one that ends there.
            const uint64_t wanted = std::min(size, Limit + 1 - Produced);
            const auto room =
                static_cast<uInt>(std::min<uint64_t>(wanted, out != nullptr ? 1u << 30 : scratch.size()));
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

    uint64_t Position() const override { return Produced; }

    // Whether the stream holds more than the limit.
    bool OverLimit() const { return Produced > Limit; }

private:
    std::istream& File;
    const uint64_t Limit;
    z_stream Stream{};
    std::array<unsigned char, 16384> Input{};
    uint64_t Produced = 0;
    bool Initialized = false;
    bool Ok = false;
    bool Ended = false;
};

// How the elements of a data set or item are encoded: in the syntax of the data set (the deflated
// one is explicit little endian), but the content of an unknown (UN) element of undefined length is
// implicit little endian, down to its deepest item.
struct Encoding {
    bool Explicit = true;
    bool BigEndian = false;
};

constexpr Encoding kImplicitLittle{false, false};
// Every encoding the toolkit may guess for a data set whose syntax no meta group names.
constexpr std::array<Encoding, 4> kEveryEncoding = {Encoding{true, false}, Encoding{false, false},
                                                    Encoding{true, true}, Encoding{false, true}};

// Walks the element headers of a data set and skips each defined value. Sequences and items are
// walked into, of defined or undefined length, down to a depth limit that refuses the file: the
// toolkit reads one level of nesting per level of its own call stack, so a file nested some
// thousands of levels deep ends the process. With `valuesMustFit` (a deflated data set) a value
// that the stream ends inside declares more than the data set holds, and refuses the file too: the
// toolkit checks a value against the item around it only when that item's length is defined, so
// what sits below an undefined length is what it would allocate blindly. A header the walk cannot
// read ends it without a finding: the load itself reports damaged structure.
class ElementWalk {
public:
    ElementWalk(ByteSource& stream, bool valuesMustFit) : Stream(stream), ValuesMustFit(valuesMustFit) {}

    // The data set's elements, until the stream ends. False with the reason when the file is
    // refused.
    bool DataSet(Encoding encoding) { return Elements(encoding, 0, kUnbounded, false); }

    // The elements of the meta group (group 2) at the stream's start, as the toolkit reads it:
    // every element its group length covers, whatever their group (a damaged file may hold a
    // directory record there), then group 2 only; the walk ends at the first element of another
    // group past them.
    bool MetaGroup(Encoding encoding) {
        TopGroup = 0x0002;
        return DataSet(encoding);
    }

    // The meta group as above, refused when one of its elements holds items: no meta group element
    // is a sequence or of undefined length.
    bool FlatMetaGroup(Encoding encoding) {
        FlatOnly = true;
        return MetaGroup(encoding);
    }

    std::string Reason;
    // Whether a directory record sequence was met: the file is a DICOMDIR.
    bool Records = false;
    // Whether the stream ended inside a sequence, an item or encapsulated pixel data that was
    // still open (its delimiter or its defined end not reached).
    bool EndedInsideOpenValue = false;
    // Where the head of an element starts that the stream ended inside of, once part of it was
    // read (the tag, or the tag and its value representation); kUnbounded when none.
    uint64_t CutHeadAt = kUnbounded;

private:
    static constexpr uint64_t kUnbounded = UINT64_MAX;
    static constexpr uint32_t kNoGroup = 0x10000;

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
        const bool big = encoding.BigEndian;
        unsigned char head[8];
        if (!Stream.Read(head, 4))
            return false;
        header.Group = Read16(head, big);
        header.Element = Read16(head + 2, big);
        if (!encoding.Explicit || IsItemTag(header)) {
            if (!Stream.Read(head + 4, 4))
                return false;
            header.Length = Read32(head + 4, big);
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
            header.Length = Read32(longLength + 2, big);
        } else {
            if (!Stream.Read(head + 6, 2))
                return false;
            header.Length = Read16(head + 6, big);
        }
        return true;
    }

    // The private creators of one data set or item, as the toolkit keeps them for it: each
    // reservation (gggg,00xx) names the creator of the elements (gggg,xx00-xxFF) that follow it,
    // the first of a block its name (read in an implicit encoding only, where the dictionary needs
    // it); the toolkit searches all of them for each private element.
    struct Creators {
        std::map<std::pair<uint16_t, uint16_t>, std::string> Names;
        uint64_t Count = 0;
    };

    // Elements until the stream ends, until `end` (a position in the stream) when the item's length
    // is defined, or until an item delimiter when `inItem` is set.
    bool Elements(Encoding encoding, int depth, uint64_t end, bool inItem) {
        Creators creators;
        uint32_t highest = 0;
        while (!Stopped && Stream.Position() < end) {
            const uint64_t at = Stream.Position();
            Header header;
            if (!ReadHeader(encoding, header)) {
                if (Stream.Position() != at)
                    CutHeadAt = at;
                EndedInsideOpenValue = EndedInsideOpenValue || inItem || end != kUnbounded;
                return Stop();
            }
            if (depth == 0 && TopGroup != kNoGroup) {
                if (at == 0 && IsGroupLength(header)) {
                    if (!ReadGroupLength(encoding))
                        return Stop();
                    continue;
                }
                if (header.Group != TopGroup && at >= CoveredByGroupLength)
                    return Stop();
            }
            if (header.Group == 0x0004 && header.Element == 0x1220)
                Records = true;
            if (IsItemTag(header)) {
                // An item delimiter ends an item of undefined length; an item or sequence tag
                // here ends the walk (the load judges it). Other tags of the group are elements.
                return inItem && end == kUnbounded && header.Element == 0xE00D ? true : Stop();
            }
            if (!InOrder(header, highest) || !CreatorSearch(header, creators))
                return false;
            if (!encoding.Explicit && IsCreator(header)) {
                if (!ReadCreator(header, creators))
                    return false;
                continue;
            }
            if (!Value(encoding, header, depth, creators))
                return false;
        }
        return true;
    }

    // Counts an element whose tag is below the greatest met before it in its data set or item;
    // false with the reason once a file has more of them than any real file.
    bool InOrder(const Header& header, uint32_t& highest) {
        const uint32_t tag = (uint32_t{header.Group} << 16) | header.Element;
        if (tag >= highest) {
            highest = tag;
            return true;
        }
        if (++OutOfOrder <= kMaxOutOfOrder)
            return true;
        Reason = StringFormat("more than %llu elements are out of order (the last (%04X,%04X))",
                              static_cast<unsigned long long>(kMaxOutOfOrder), header.Group, header.Element);
        return false;
    }

    // Counts the toolkit's search for the creator of a private element among those its data set or
    // item has named before it, and a reservation among them; false with the reason once the file
    // costs more searches than any real file.
    bool CreatorSearch(const Header& header, Creators& creators) {
        const DcmTagKey key(header.Group, header.Element);
        if (!key.isPrivate())
            return true;
        CreatorSearches += creators.Count;
        if (key.isPrivateReservation())
            ++creators.Count;
        if (CreatorSearches <= kMaxCreatorSearches)
            return true;
        Reason = StringFormat("its private elements name more creators than any real file (%llu in one data "
                              "set or item, up to (%04X,%04X))",
                              static_cast<unsigned long long>(creators.Count), header.Group, header.Element);
        return false;
    }

    // A private creator of an implicit encoding, where the toolkit takes the value representation
    // of a private element from its dictionary by the element's creator.
    static bool IsCreator(const Header& header) {
        return header.Length != kUndefinedLength && header.Length <= kMaxCreatorLength &&
               DcmTagKey(header.Group, header.Element).isPrivateReservation();
    }

    // Reads a private creator's value as the toolkit's text of it: trailing blanks removed, up to
    // its first NUL.
    bool ReadCreator(const Header& header, Creators& creators) {
        std::string name(header.Length, '\0');
        if (!Stream.Read(reinterpret_cast<unsigned char*>(name.data()), header.Length))
            return ValueCutShort(header.Group, header.Element, header.Length);
        name.erase(name.find_last_not_of(' ') + 1);
        name.erase(std::min(name.find('\0'), name.size()));
        creators.Names.emplace(std::make_pair(header.Group, header.Element), std::move(name));
        return true;
    }

    // The creator of a private element: the first reservation of its block, as the toolkit finds
    // it; null when none is known.
    static const char* CreatorOf(const Header& header, const Creators& creators) {
        if (!DcmTagKey(header.Group, header.Element).isPrivate())
            return nullptr;
        const auto found = creators.Names.find({header.Group, static_cast<uint16_t>(header.Element >> 8)});
        return found == creators.Names.end() ? nullptr : found->second.c_str();
    }

    static bool IsGroupLength(const Header& header) {
        return header.Group == 0x0002 && header.Element == 0x0000 && header.Length == 4;
    }

    // The value of the group length the walk starts with: the stream position its elements reach.
    bool ReadGroupLength(Encoding encoding) {
        unsigned char value[4];
        if (!Stream.Read(value, 4))
            return false;
        CoveredByGroupLength = Stream.Position() + Read32(value, encoding.BigEndian);
        return true;
    }

    // Skips a value of defined length; when the stream ends inside it, false with the reason if
    // values must fit, else the walk ends there.
    bool Skip(uint16_t group, uint16_t element, uint32_t length) {
        if (Stream.Read(nullptr, length))
            return true;
        return ValueCutShort(group, element, length);
    }

    // A value the stream ends inside: false with the reason if values must fit, else the walk ends.
    bool ValueCutShort(uint16_t group, uint16_t element, uint32_t length) {
        if (!ValuesMustFit)
            return Stop();
        EndedInsideOpenValue = true;
        Reason = StringFormat("element (%04X,%04X) declares %u bytes, more than the data set holds", group,
                              element, length);
        return false;
    }

    static bool IsPixelData(const Header& header) {
        return header.Group == 0x7FE0 && header.Element == 0x0010;
    }

    // Whether the content of the element is read as that of an unknown (UN) value of undefined
    // length: the value representation the file gives is one the toolkit reads as unknown.
    static bool UnknownOfUndefinedLength(Encoding encoding, const Header& header) {
        return encoding.Explicit && header.Length == kUndefinedLength && ReadAsUnknown(header.Vr);
    }

    // True when the value holds items, as the toolkit reads it: a sequence, or any value of
    // undefined length but pixel data (whose fragments are no items of elements) that the file
    // declares neither unknown nor a sequence. In an implicit encoding the dictionary decides,
    // for a private element by its creator.
    static bool HoldsItems(Encoding encoding, const Header& header, const Creators& creators) {
        const bool sequence = encoding.Explicit && std::memcmp(header.Vr, "SQ", 2) == 0;
        if (header.Length == kUndefinedLength)
            return !IsPixelData(header) || sequence || UnknownOfUndefinedLength(encoding, header);
        if (encoding.Explicit)
            return sequence;
        const DcmTagKey key(header.Group, header.Element);
        const char* creator = CreatorOf(header, creators);
        return (creator != nullptr ? DcmTag(key, creator) : DcmTag(key)).getEVR() == EVR_SQ;
    }

    bool Value(Encoding encoding, const Header& header, int depth, const Creators& creators) {
        if (HoldsItems(encoding, header, creators)) {
            if (FlatOnly) {
                Reason = StringFormat("element (%04X,%04X) holds items, which no meta group holds",
                                      header.Group, header.Element);
                return false;
            }
            if (depth >= kMaxDepth) {
                // The toolkit reads on, as deep as the data goes; no sound file nests so deep.
                Reason = StringFormat("sequences nest deeper than %d levels", kMaxDepth);
                return false;
            }
            // The content of an unknown value of undefined length is implicit little endian,
            // whatever holds it.
            const bool unknown = UnknownOfUndefinedLength(encoding, header);
            return Items(unknown ? kImplicitLittle : encoding, depth + 1, header.Length);
        }
        if (header.Length == kUndefinedLength)
            return Fragments(encoding);
        return Skip(header.Group, header.Element, header.Length);
    }

    // The items of a sequence: of undefined length until its delimiter, else until `length`
    // bytes have been walked. An item's elements are walked whatever its length.
    bool Items(Encoding encoding, int depth, uint32_t length) {
        const uint64_t end = length == kUndefinedLength ? kUnbounded : Stream.Position() + length;
        const Encoding tags{false, encoding.BigEndian};
        while (!Stopped && Stream.Position() < end) {
            Header header;
            if (!ReadHeader(tags, header)) {
                EndedInsideOpenValue = true;
                return Stop();
            }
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
    bool Fragments(Encoding encoding) {
        const Encoding tags{false, encoding.BigEndian};
        while (!Stopped) {
            Header header;
            if (!ReadHeader(tags, header)) {
                EndedInsideOpenValue = true;
                return Stop();
            }
            if (header.Group != 0xFFFE || header.Element == 0xE0DD)
                return header.Group == 0xFFFE ? true : Stop();
            if (header.Length == kUndefinedLength || !Skip(header.Group, header.Element, header.Length))
                return header.Length == kUndefinedLength ? Stop() : false;
        }
        return true;
    }

    ByteSource& Stream;
    const bool ValuesMustFit;
    uint64_t OutOfOrder = 0;
    uint64_t CreatorSearches = 0;
    uint32_t TopGroup = kNoGroup;
    uint64_t CoveredByGroupLength = 0;
    bool Stopped = false;
    bool FlatOnly = false;
};

// Values of the meta group longer than this stay in the file while it is read (the toolkit leaves
// them to be read when asked for only when it reads from a file, never from a buffer).
constexpr Uint32 kMetaReadLength = 4096;
// No transfer syntax UID is longer than this.
constexpr Uint32 kMaxUidLength = 64;

// The transfer syntax of the file's meta group and the offset where the data set starts, both as
// the toolkit's own reading finds them (a damaged meta group is read by its rules, not ours):
// the toolkit takes the value as a C string, up to its first NUL whatever follows it, and looks
// it up among the syntaxes it knows. Unknown without a meta group or its syntax, or with a syntax
// longer than a UID (reading it would allocate what it declares); the data set then starts where
// the toolkit's reading of the meta group ended.
E_TransferSyntax SyntaxOf(DcmMetaInfo& meta) {
    DcmElement* syntax = nullptr;
    char* value = nullptr;
    if (meta.findAndGetElement(DCM_TransferSyntaxUID, syntax).bad() || syntax == nullptr ||
        syntax->getLength() > kMaxUidLength || syntax->getString(value).bad() || value == nullptr)
        return EXS_Unknown;
    return DcmXfer(value).getXfer();
}

E_TransferSyntax ReadMetaGroup(FileBytes& bytes, const std::string& path, std::streamoff& dataSetStart) {
    DicomFileStream stream(bytes, path);
    if (!stream.good())
        return EXS_Unknown;
    DcmMetaInfo meta;
    meta.transferInit();
    const OFCondition read = meta.read(stream, EXS_Unknown, EGL_noChange, kMetaReadLength);
    meta.transferEnd();
    if (read.bad())
        return EXS_Unknown;
    dataSetStart = static_cast<std::streamoff>(stream.tell());
    return SyntaxOf(meta);
}

// What the walks found: the cause of a refusal, and whether the file holds directory records.
struct Verdict {
    std::string Reason;
    bool Records = false;
};

// Walks a plain stretch of the file from `start` in each of the encodings (the meta group's
// elements only with `metaGroup`); false with the reason when one of them refuses it.
template <size_t N>
bool WalkPlain(FileBytes& file, uint64_t start, const std::array<Encoding, N>& encodings, bool metaGroup,
               Verdict& verdict) {
    for (const Encoding encoding : encodings) {
        PlainStream stream(file, start);
        ElementWalk walk(stream, false);
        const bool passed = metaGroup ? walk.MetaGroup(encoding) : walk.DataSet(encoding);
        verdict.Records = verdict.Records || walk.Records;
        if (!passed) {
            verdict.Reason = walk.Reason;
            return false;
        }
    }
    return true;
}

// Where the meta group starts: after the preamble and its "DICM", after a "DICM" alone, or at the
// file's start.
uint64_t MetaGroupStart(FileBytes& file) {
    unsigned char magic[4] = {0, 0, 0, 0};
    for (const uint64_t at : {uint64_t{128}, uint64_t{0}}) {
        if (file.Copy(at, magic, 4) && std::memcmp(magic, "DICM", 4) == 0)
            return at + 4;
    }
    return 0;
}

// The encoding the toolkit reads the meta group in, decided as it decides it from the group's
// first element: explicit when a value representation it knows follows the tag, big endian when
// the group reads 2 only that way.
Encoding MetaGroupEncoding(FileBytes& file, uint64_t start) {
    unsigned char head[6] = {0, 0, 0, 0, 0, 0};
    if (!file.Copy(start, head, sizeof head))
        return Encoding{true, false};
    const char vr[3] = {static_cast<char>(head[4]), static_cast<char>(head[5]), '\0'};
    const bool big = Read16(head, false) != 0x0002 && Read16(head, true) == 0x0002;
    return Encoding{DcmVR(vr).isStandard(), big};
}

// False, with the length it declares, when the meta group starts with its group length and that
// is no 32-bit word: the toolkit reads the value whatever it declares.
bool GroupLengthIsAWord(FileBytes& file, uint64_t start, Encoding encoding, uint32_t& length) {
    unsigned char head[12] = {};
    if (!file.Copy(start, head, 8))
        return true;
    const bool big = encoding.BigEndian;
    if (Read16(head, big) != 0x0002 || Read16(head + 2, big) != 0x0000)
        return true;
    if (!encoding.Explicit)
        length = Read32(head + 4, big);
    else if (!HasLongLength(reinterpret_cast<const char*>(head + 4)))
        length = Read16(head + 6, big);
    else if (file.Copy(start, head, 12))
        length = Read32(head + 8, big);
    return length == 4;
}

// Every value of the meta group must fit in the file, and none may hold items: the toolkit
// allocates each value as the group declares it before it reads it, whatever the file holds, and
// inside items the walk may end where the toolkit reads on.
bool MetaValuesFit(FileBytes& file, uint64_t start, Verdict& verdict) {
    const Encoding encoding = MetaGroupEncoding(file, start);
    uint32_t groupLength = 4;
    if (!GroupLengthIsAWord(file, start, encoding, groupLength)) {
        verdict.Reason = StringFormat("its meta group's length is %u bytes long, not 4", groupLength);
        return false;
    }
    PlainStream stream(file, start);
    ElementWalk walk(stream, true);
    if (walk.FlatMetaGroup(encoding))
        return true;
    verdict.Reason = "its meta group: " + walk.Reason;
    return false;
}

// The most a deflated data set of `compressed` bytes may inflate to.
uint64_t InflatedLimit(uint64_t compressed) {
    return std::min(std::max(kInflatedFloor, compressed * kMaxInflatedRatio), kInflatedCeiling);
}

// The deflated data set: every value must fit in what the stream holds, the stream must end as it
// should, and it may inflate to no more than a real image. It is inflated as the toolkit inflates
// it: raw deflate data, unless the toolkit is set to expect the zlib form (a header before it).
bool CheckDeflated(std::istream& file, std::streamoff dataSetStart, uint64_t fileSize, Verdict& verdict) {
    file.clear();
    file.seekg(dataSetStart);
    const uint64_t compressed = fileSize - std::min(fileSize, static_cast<uint64_t>(dataSetStart));
    const uint64_t limit = InflatedLimit(compressed);
    InflatedStream stream(file, dcmZlibExpectRFC1950Encoding.get(), limit);
    ElementWalk walk(stream, true);
    const bool passed = walk.DataSet(Encoding{});
    verdict.Records = walk.Records;
    // Past the end of a damaged stream the toolkit reads stale bytes of its own as elements, and
    // allocates what they declare.
    const bool complete = passed && stream.Complete();
    if (stream.OverLimit()) {
        verdict.Reason =
            StringFormat("its deflated data set of %llu bytes inflates to more than %llu, beyond "
                         "any real image (a deflated data set may inflate to 64 MB or 200 times its "
                         "size, never beyond 256 MB)",
                         static_cast<unsigned long long>(compressed), static_cast<unsigned long long>(limit));
        return false;
    }
    if (!passed) {
        verdict.Reason = walk.Reason;
        return false;
    }
    if (!complete) {
        verdict.Reason = "the deflated data set is damaged: its compressed stream is cut short or corrupt";
        return false;
    }
    return true;
}

// Fits, and whether the file holds directory records.
bool Judge(const std::string& path, FileBytes& bytes, Verdict& verdict) {
    if (!bytes.IsOpen())
        return true; // the load reports what cannot be opened
    // The meta group is read by the toolkit first, before its transfer syntax is known.
    const uint64_t metaStart = MetaGroupStart(bytes);
    if (!WalkPlain(bytes, metaStart, kEveryEncoding, true, verdict))
        return false;
    if (verdict.Records) {
        // The toolkit throws at the records there, and leaks what it had read.
        verdict.Reason = "its meta group holds directory records";
        return false;
    }
    if (!MetaValuesFit(bytes, metaStart, verdict))
        return false;
    std::streamoff dataSetStart = 0;
    E_TransferSyntax metaSyntax = EXS_Unknown;
    try {
        metaSyntax = ReadMetaGroup(bytes, path, dataSetStart);
    } catch (const std::exception& error) {
        // Whatever else the toolkit throws at in a meta group makes the file damaged, not the
        // process ended.
        verdict.Reason = StringFormat("its meta group cannot be read <%.256s>", error.what());
        return false;
    }
    const DcmXfer syntax(metaSyntax);
    if (syntax.getStreamCompression() == ESC_zlib) {
        platform::InputFileStream file(path);
        return !file || CheckDeflated(file, dataSetStart, bytes.FileSize(), verdict);
    }
    const auto start = static_cast<uint64_t>(dataSetStart);
    if (syntax.getXfer() == EXS_Unknown) // the toolkit guesses the encoding from the data set
        return WalkPlain(bytes, start, kEveryEncoding, false, verdict);
    const std::array<Encoding, 1> encoding = {Encoding{syntax.isExplicitVR(), syntax.isBigEndian()}};
    return WalkPlain(bytes, start, encoding, false, verdict);
}

} // namespace

namespace {

Outcome Judged(const std::string& path, FileBytes& bytes, bool directoryRecords) {
    Verdict verdict;
    if (!Judge(path, bytes, verdict))
        return Outcome::Failure("damaged: " + verdict.Reason);
    // The toolkit is not safe against the damaged directory records it throws at (it leaks what it
    // had read), and a DICOMDIR is no image to change, send or list.
    if (verdict.Records && !directoryRecords)
        return Outcome::Failure("it is a DICOMDIR (it holds directory records), not an image");
    return Outcome::Ok();
}

} // namespace

Outcome DicomLengthCheck::Fits(const std::string& path, bool directoryRecords) {
    FileBytes bytes(path);
    return Judged(path, bytes, directoryRecords);
}

Outcome DicomLengthCheck::Fits(const std::string& path, FileBytes& bytes, bool directoryRecords) {
    return Judged(path, bytes, directoryRecords);
}

OFCondition DicomLengthCheck::LoadFile(DcmFileFormat& file, const std::string& path, Uint32 maxReadLength,
                                       E_FileReadMode readMode, bool directoryRecords) {
    if (const Outcome fits = Fits(path, directoryRecords); !fits)
        return Refusal(fits.Words());
    try {
        return file.loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, maxReadLength, readMode);
    } catch (const std::exception& error) {
        return ReadFailure(error);
    }
}

Outcome DicomLengthCheck::EndsInside(const std::string& path) {
    FileBytes bytes(path);
    if (!bytes.IsOpen())
        return Outcome::Ok();
    std::streamoff dataSetStart = 0;
    E_TransferSyntax metaSyntax = EXS_Unknown;
    try {
        metaSyntax = ReadMetaGroup(bytes, path, dataSetStart);
    } catch (const std::exception&) {
        return Outcome::Ok(); // the load names what is wrong with the meta group
    }
    const DcmXfer syntax(metaSyntax);
    if (syntax.getXfer() == EXS_Unknown || syntax.getStreamCompression() == ESC_zlib)
        return Outcome::Ok();
    const auto start = static_cast<uint64_t>(dataSetStart);
    PlainStream stream(bytes, start);
    ElementWalk walk(stream, true);
    // A file refused for another cause (its depth) is the load's to name.
    const bool walked = walk.DataSet(Encoding{syntax.isExplicitVR(), syntax.isBigEndian()});
    if (walk.EndedInsideOpenValue && (!walked || walk.Reason.empty()))
        return Outcome::Failure(
            walk.Reason.empty() ? "the file ends inside a sequence, an item or pixel data that is not closed"
                                : walk.Reason);
    // The shortest head of an element is 8 bytes, the longest 12: a tail shorter than that is a
    // head cut short.
    const uint64_t end = start + std::min(stream.Position(), walk.CutHeadAt);
    const uint64_t left = bytes.FileSize() > end ? bytes.FileSize() - end : 0;
    if (left > 0 && left < 12)
        return Outcome::Failure(
            StringFormat("the file ends inside the head of an element (%llu bytes after the last one)",
                         static_cast<unsigned long long>(left)));
    return Outcome::Ok();
}

OFCondition DicomLengthCheck::Refusal(const std::string& reason) {
    return makeOFCondition(OFM_dcmdata, kRefusedCode, OF_error, ("the file is not read: " + reason).c_str());
}

OFCondition DicomLengthCheck::ReadFailure(const std::exception& error) {
    return makeOFCondition(
        OFM_dcmdata, kRefusedCode, OF_error,
        StringFormat("the file is damaged: reading it failed <%.256s>", error.what()).c_str());
}
