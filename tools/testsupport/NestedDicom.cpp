#include "tools/testsupport/NestedDicom.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>

namespace testsupport {
namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFFu;

struct Writer {
    bool Big = false;
    std::string Bytes;

    void U16(uint16_t value) {
        Bytes += static_cast<char>(Big ? value >> 8 : value & 0xFF);
        Bytes += static_cast<char>(Big ? value & 0xFF : value >> 8);
    }
    void U32(uint32_t value) {
        U16(static_cast<uint16_t>(Big ? value >> 16 : value & 0xFFFF));
        U16(static_cast<uint16_t>(Big ? value & 0xFFFF : value >> 16));
    }
    void Tag(uint16_t group, uint16_t element) {
        U16(group);
        U16(element);
    }
    // An explicit element of a short value representation, or an implicit one.
    void Text(bool explicitVr, uint16_t group, uint16_t element, const char* vr, std::string value) {
        if (value.size() % 2 != 0)
            value += vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ';
        Tag(group, element);
        if (explicitVr) {
            Bytes.append(vr, 2);
            U16(static_cast<uint16_t>(value.size()));
        } else {
            U32(static_cast<uint32_t>(value.size()));
        }
        Bytes += value;
    }
    // The header of a sequence (explicit "SQ", "UN", or implicit) of the given length.
    void Sequence(bool explicitVr, uint16_t group, uint16_t element, const char* vr, uint32_t length) {
        Tag(group, element);
        if (explicitVr) {
            Bytes.append(vr, 2);
            U16(0);
        }
        U32(length);
    }
    void Item(uint16_t element, uint32_t length) {
        Tag(0xFFFE, element);
        U32(length);
    }
};

// `levels` sequences (0008,1115), each holding one item, of undefined length.
void UndefinedNesting(Writer& out, bool explicitVr, int levels, uint16_t group = 0x0008,
                      uint16_t element = 0x1115) {
    for (int level = 0; level < levels; ++level) {
        out.Sequence(explicitVr, group, element, "SQ", kUndefined);
        out.Item(0xE000, kUndefined);
    }
    for (int level = 0; level < levels; ++level) {
        out.Item(0xE00D, 0);
        out.Item(0xE0DD, 0);
    }
}

// The same of defined lengths: a sequence header is 12 bytes explicit and 8 implicit, an item
// header 8.
void DefinedNesting(Writer& out, int levels, bool explicitVr = true) {
    const uint32_t level = explicitVr ? 20 : 16;
    for (int remaining = levels; remaining > 0; --remaining) {
        const auto inner = static_cast<uint32_t>(level * (remaining - 1));
        out.Sequence(explicitVr, 0x0008, 0x1115, "SQ", 8 + inner);
        out.Item(0xE000, inner);
    }
}

// Creators the toolkit's private dictionary knows, whose elements (0009,xx00) and (0029,xx00) are
// sequences; the second has an odd length.
constexpr const char* kSequenceCreator = "DCMTK_ANONYMIZER";
constexpr const char* kPaddedSequenceCreator = "CARDIO-D.R. 1.0";

// Raw deflate of the data set, as a deflated transfer syntax holds it, followed by `zeros` bytes
// of zeros (deflated a piece at a time).
// The bytes, then `zeros` bytes of which the first `noise` are pseudo-random (they do not compress)
// and the rest zeros, as one raw deflate stream.
std::string Deflated(const std::string& bytes, uint64_t zeros = 0, uint64_t noise = 0) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    const auto run = [&stream, &out](const char* data, size_t size, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(size);
        std::string piece(deflateBound(&stream, size) + 64, '\0');
        do {
            stream.next_out = reinterpret_cast<Bytef*>(piece.data());
            stream.avail_out = static_cast<uInt>(piece.size());
            deflate(&stream, flush);
            out.append(piece.data(), piece.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    run(bytes.data(), bytes.size(), Z_NO_FLUSH);
    noise = std::min(noise, zeros);
    std::mt19937_64 random(noise);
    for (uint64_t left = noise; left > 0;) {
        std::string piece(static_cast<size_t>(std::min<uint64_t>(left, 1 << 20)), '\0');
        for (char& byte : piece)
            byte = static_cast<char>(random());
        run(piece.data(), piece.size(), Z_NO_FLUSH);
        left -= piece.size();
    }
    const std::string blank(1 << 20, '\0');
    for (uint64_t left = zeros - noise; left > 0;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(left, blank.size()));
        run(blank.data(), size, Z_NO_FLUSH);
        left -= size;
    }
    run(nullptr, 0, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

void Append16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

// Stored raw deflate blocks of the bytes, the last one final.
void StoredBlocks(std::string& out, std::string_view bytes) {
    do {
        const auto size = static_cast<uint16_t>(std::min<size_t>(bytes.size(), 0xFFFF));
        out += static_cast<char>(size == bytes.size() ? 1 : 0);
        Append16(out, size);
        Append16(out, static_cast<uint16_t>(~size));
        out.append(bytes.substr(0, size));
        bytes.remove_prefix(size);
    } while (!bytes.empty());
}

// A raw deflate stream of the data set whose first bytes also read as the zlib form. As raw
// deflate data: a stored block of 257 bytes (its first byte 0x78, the zlib form's first), the
// element (0101,1000) of 65,270 bytes, then the data set in stored blocks. As the zlib form: the
// header 78 01, one final stored block of 65,278 bytes holding one element (1000,424F) that fills
// it, and its checksum, which falls inside the value of (0101,1000).
std::string ZlibLookalike(const std::string& dataSet) {
    constexpr uint16_t kFirst = 0x0101; // raw: the first block's length; zlib: flags, block head
    constexpr auto kZlibBlock = static_cast<uint16_t>(~kFirst); // zlib: its block, the raw check
    constexpr uint32_t kValue = kZlibBlock - 8;                 // zlib: its element fills the block
    std::string raw;                                            // the data set as raw deflate data holds it
    Append16(raw, kFirst);                                      // (0101,
    Append16(raw, 0x1000);                                      //       1000)
    raw += "OB";
    Append16(raw, 0);
    Append16(raw, static_cast<uint16_t>(kValue));
    Append16(raw, static_cast<uint16_t>(kValue >> 16));
    raw.append(kValue, '\0');
    raw += dataSet;
    std::string out;
    out += '\x78'; // raw: a stored block, not final; zlib: the header's first byte
    Append16(out, kFirst);
    Append16(out, static_cast<uint16_t>(~kFirst));
    out.append(raw, 0, kFirst);
    StoredBlocks(out, std::string_view(raw).substr(kFirst));
    // The zlib form's block starts at the raw block's check, its content 7 bytes into the stream.
    const uLong checksum =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(out.data() + 7), kZlibBlock);
    const size_t at = 7 + kZlibBlock;
    for (int shift = 24, index = 0; shift >= 0; shift -= 8, ++index)
        out[at + index] = static_cast<char>((checksum >> shift) & 0xFF);
    return out;
}

std::string MetaGroup(const std::string& syntax, const std::string& sopInstance, const std::string& extra) {
    Writer body;
    body.Text(true, 0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.7");
    body.Text(true, 0x0002, 0x0003, "UI", sopInstance);
    body.Text(true, 0x0002, 0x0010, "UI", syntax);
    body.Bytes += extra;
    Writer head;
    head.Bytes.assign(128, '\0');
    head.Bytes += "DICM";
    head.Tag(0x0002, 0x0000);
    head.Bytes += "UL";
    head.U16(4);
    head.U32(static_cast<uint32_t>(body.Bytes.size()));
    return head.Bytes + body.Bytes;
}

void Identity(Writer& out, bool explicitVr, const std::string& sopInstance) {
    out.Text(explicitVr, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    out.Text(explicitVr, 0x0008, 0x0018, "UI", sopInstance);
    out.Text(explicitVr, 0x0008, 0x0060, "CS", "OT");
}

void Subject(Writer& out, bool explicitVr) {
    out.Text(explicitVr, 0x0010, 0x0010, "PN", "Deep^Nest");
    out.Text(explicitVr, 0x0010, 0x0020, "LO", "DEEP1");
    out.Text(explicitVr, 0x0020, 0x000D, "UI", "1.2.3.4");
    out.Text(explicitVr, 0x0020, 0x000E, "UI", "1.2.3.4.1");
}

} // namespace

std::string NestedDicom(NestedForm form, int levels, const std::string& sopInstance) {
    Writer data;
    data.Big = form == NestedForm::ExplicitBig || form == NestedForm::PixelSequenceBig;
    const bool explicitVr = form != NestedForm::ImplicitLittle && form != NestedForm::WithoutMeta &&
                            form != NestedForm::PrivateSequence && form != NestedForm::PrivateSequencePadded;
    // Forms whose nesting comes after the subject's elements, in tag order.
    const bool nestingLast =
        form == NestedForm::PixelSequenceLittle || form == NestedForm::PixelSequenceBig ||
        form == NestedForm::PixelSequenceDeflated || form == NestedForm::PrivateSequencePadded ||
        form == NestedForm::UnknownVrPixelData;
    Identity(data, explicitVr, sopInstance);
    std::string extra;
    switch (form) {
    case NestedForm::PixelSequenceLittle:
    case NestedForm::PixelSequenceBig:
    case NestedForm::PixelSequenceDeflated:
        // The pixel data comes last, in tag order.
        Subject(data, explicitVr);
        data.Sequence(true, 0x7FE0, 0x0010, "SQ", kUndefined);
        data.Item(0xE000, kUndefined);
        UndefinedNesting(data, true, levels - 1);
        data.Item(0xE00D, 0);
        data.Item(0xE0DD, 0);
        break;
    case NestedForm::PrivateSequence:
    case NestedForm::PrivateSequencePadded: {
        const bool padded = form == NestedForm::PrivateSequencePadded;
        const uint16_t group = padded ? 0x0029 : 0x0009;
        if (padded)
            Subject(data, explicitVr);
        data.Text(false, group, 0x0010, "LO", padded ? kPaddedSequenceCreator : kSequenceCreator);
        Writer inner;
        DefinedNesting(inner, levels - 1, false);
        data.Sequence(false, group, 0x1000, "SQ", static_cast<uint32_t>(8 + inner.Bytes.size()));
        data.Item(0xE000, static_cast<uint32_t>(inner.Bytes.size()));
        data.Bytes += inner.Bytes;
        break;
    }
    case NestedForm::ExplicitLittle:
    case NestedForm::ImplicitLittle:
    case NestedForm::ExplicitBig:
    case NestedForm::WithoutMeta:
        UndefinedNesting(data, explicitVr, levels);
        break;
    case NestedForm::DefinedLengths:
        DefinedNesting(data, levels);
        break;
    case NestedForm::UnknownElement:
    case NestedForm::UnknownVrPrivate:
    case NestedForm::UnknownVrDeflated:
    case NestedForm::UnknownVrPixelData: {
        const bool pixelData = form == NestedForm::UnknownVrPixelData;
        if (pixelData)
            Subject(data, explicitVr);
        const char* vr = form == NestedForm::UnknownElement     ? "UN"
                         : form == NestedForm::UnknownVrPrivate ? "XX"
                         : pixelData                            ? "ZZ"
                                                                : "QS";
        data.Sequence(true, pixelData ? 0x7FE0 : 0x0009, pixelData ? 0x0010 : 0x1010, vr, kUndefined);
        data.Item(0xE000, kUndefined);
        UndefinedNesting(data, false, levels - 1);
        data.Item(0xE00D, 0);
        data.Item(0xE0DD, 0);
        break;
    }
    case NestedForm::DeflatedZlibLookalike:
        UndefinedNesting(data, true, levels);
        break;
    case NestedForm::InMetaGroup: {
        Writer meta;
        UndefinedNesting(meta, true, levels, 0x0002, 0x7777);
        extra = meta.Bytes;
        break;
    }
    }
    if (!nestingLast)
        Subject(data, explicitVr);
    if (form == NestedForm::WithoutMeta)
        return data.Bytes;
    if (form == NestedForm::PixelSequenceDeflated || form == NestedForm::UnknownVrDeflated)
        return MetaGroup("1.2.840.10008.1.2.1.99", sopInstance, extra) + Deflated(data.Bytes);
    if (form == NestedForm::DeflatedZlibLookalike)
        return MetaGroup("1.2.840.10008.1.2.1.99", sopInstance, extra) + ZlibLookalike(data.Bytes);
    const char* syntax = !explicitVr ? "1.2.840.10008.1.2"
                         : data.Big  ? "1.2.840.10008.1.2.2"
                                     : "1.2.840.10008.1.2.1";
    return MetaGroup(syntax, sopInstance, extra) + data.Bytes;
}

namespace {

// A file of the form: the identity and the subject, then the elements the writer makes (in the
// form's encoding and byte order), inside the item of a sequence for OrderForm::InItem.
template <typename MakeElements>
std::string FileOfForm(OrderForm form, const std::string& sopInstance, MakeElements makeElements) {
    Writer data;
    data.Big = form == OrderForm::ExplicitBig;
    const bool explicitVr = form != OrderForm::ImplicitLittle && form != OrderForm::WithoutMeta;
    Identity(data, explicitVr, sopInstance);
    Subject(data, explicitVr);
    Writer elements;
    elements.Big = data.Big;
    makeElements(elements, explicitVr);
    if (form == OrderForm::InItem) {
        data.Sequence(true, 0x0029, 0x0100, "SQ", kUndefined);
        data.Item(0xE000, kUndefined);
        data.Bytes += elements.Bytes;
        data.Item(0xE00D, 0);
        data.Item(0xE0DD, 0);
    } else {
        data.Bytes += elements.Bytes;
    }
    switch (form) {
    case OrderForm::WithoutMeta:
        return data.Bytes;
    case OrderForm::Deflated:
        return MetaGroup("1.2.840.10008.1.2.1.99", sopInstance, "") + Deflated(data.Bytes);
    case OrderForm::ImplicitLittle:
        return MetaGroup("1.2.840.10008.1.2", sopInstance, "") + data.Bytes;
    case OrderForm::ExplicitBig:
        return MetaGroup("1.2.840.10008.1.2.2", sopInstance, "") + data.Bytes;
    case OrderForm::ExplicitLittle:
    case OrderForm::InItem:
        break;
    }
    return MetaGroup("1.2.840.10008.1.2.1", sopInstance, "") + data.Bytes;
}

} // namespace

std::string OutOfOrderDicom(OrderForm form, int outOfOrder, const std::string& sopInstance) {
    return FileOfForm(form, sopInstance, [outOfOrder](Writer& elements, bool explicitVr) {
        for (int element = outOfOrder; element >= 0; --element)
            elements.Text(explicitVr, 0x0029, static_cast<uint16_t>(0x1000 + element), "LO", "ab");
    });
}

std::string PrivateCreatorsDicom(OrderForm form, int creators, const std::string& sopInstance) {
    return FileOfForm(form, sopInstance, [creators](Writer& elements, bool explicitVr) {
        constexpr int kBlocks = 0x100 - 0x10;
        for (int first = 0; first < creators; first += kBlocks) {
            const auto group = static_cast<uint16_t>(0x0031 + 2 * (first / kBlocks));
            const int count = std::min(kBlocks, creators - first);
            for (int block = 0x10; block < 0x10 + count; ++block)
                elements.Text(explicitVr, group, static_cast<uint16_t>(block), "LO",
                              "CREATOR " + std::to_string(block));
            for (int block = 0x10; block < 0x10 + count; ++block)
                elements.Text(explicitVr, group, static_cast<uint16_t>((block << 8) | 0x01), "LO", "ab");
        }
    });
}

std::string InflatingDicom(uint64_t size, const std::string& sopInstance, uint64_t noise) {
    Writer data;
    Identity(data, true, sopInstance);
    Subject(data, true);
    data.Sequence(true, 0x7FE0, 0x0010, "OB", static_cast<uint32_t>(size));
    return MetaGroup("1.2.840.10008.1.2.1.99", sopInstance, "") + Deflated(data.Bytes, size, noise);
}

} // namespace testsupport
