"""Writes DICOM files whose sequences nest deeper than the load guard lets through, in each
encoding the guard walks, as seeds of the fuzz targets that load DICOM files: the fuzzer then starts
beside the depth limit instead of some thousand levels below it.
Usage: python3 tools/fuzz-nested-seeds.py CORPUS-FOLDER"""
import os
import struct
import sys
import zlib

UNDEFINED = 0xFFFFFFFF


def element(group, elem, vr, value, big=False):
    order = ">" if big else "<"
    if len(value) % 2:
        value += b"\0" if vr == b"UI" else b" "
    return struct.pack(order + "HH", group, elem) + vr + struct.pack(order + "H", len(value)) + value


def implicit(group, elem, value):
    return struct.pack("<HHI", group, elem, len(value)) + value


def nesting(levels, explicit=True, big=False, tag=(0x0008, 0x1115)):
    order = ">" if big else "<"
    head = struct.pack(order + "HH", *tag) + (b"SQ\0\0" if explicit else b"") + struct.pack(order + "I", UNDEFINED)
    item = struct.pack(order + "HHI", 0xFFFE, 0xE000, UNDEFINED)
    ends = struct.pack(order + "HHI", 0xFFFE, 0xE00D, 0) + struct.pack(order + "HHI", 0xFFFE, 0xE0DD, 0)
    return (head + item) * levels + ends * levels


def defined(levels):
    out = b""
    for remaining in range(levels, 0, -1):
        inner = 20 * (remaining - 1)
        out += struct.pack("<HH", 0x0008, 0x1115) + b"SQ\0\0" + struct.pack("<I", 8 + inner)
        out += struct.pack("<HHI", 0xFFFE, 0xE000, inner)
    return out


def meta(syntax, extra=b""):
    body = element(2, 2, b"UI", b"1.2.840.10008.5.1.4.1.1.7") + element(2, 3, b"UI", b"1.2.3.4.5")
    body += element(2, 0x10, b"UI", syntax) + extra
    return b"\0" * 128 + b"DICM" + element(2, 0, b"UL", struct.pack("<I", len(body))) + body


def identity(explicit=True, big=False):
    values = [(0x0008, 0x0016, b"UI", b"1.2.840.10008.5.1.4.1.1.7"), (0x0008, 0x0018, b"UI", b"1.2.3.4.5"),
              (0x0008, 0x0060, b"CS", b"OT")]
    return b"".join(element(g, e, vr, v, big) if explicit else implicit(g, e, v + b"\0" * (len(v) % 2))
                    for g, e, vr, v in values)


def subject(explicit=True, big=False):
    values = [(0x0010, 0x0010, b"PN", b"Deep^Nest"), (0x0010, 0x0020, b"LO", b"DEEP1"),
              (0x0020, 0x000D, b"UI", b"1.2.3.4"), (0x0020, 0x000E, b"UI", b"1.2.3.4.1")]
    return b"".join(element(g, e, vr, v, big) if explicit else implicit(g, e, v + b" " * (len(v) % 2))
                    for g, e, vr, v in values)


def unknown_vr(levels, vr=b"UN", tag=(0x0009, 0x1010)):
    """An element of the value representation, of undefined length, that the toolkit reads as
    unknown (UN) when it does not know the representation: implicit little endian inside."""
    return (struct.pack("<HH", *tag) + vr + b"\0\0" + struct.pack("<I", UNDEFINED)
            + struct.pack("<HHI", 0xFFFE, 0xE000, UNDEFINED) + nesting(levels - 1, explicit=False)
            + struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))


def deflate(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def stored_blocks(data):
    out = b""
    while True:
        piece, data = data[:0xFFFF], data[0xFFFF:]
        out += struct.pack("<BHH", 0 if data else 1, len(piece), len(piece) ^ 0xFFFF) + piece
        if not data:
            return out


def zlib_lookalike(data_set):
    """Raw deflate data whose first bytes also read as the zlib form: raw, a stored block of 257
    bytes, the element (0101,1000) of 65,270 bytes, then the data set; zlib, the header 78 01 and
    one stored block holding one element (1000,424F) that fills it, its checksum inside the raw
    element's value."""
    first, block = 0x0101, 0xFEFE
    raw = struct.pack("<HH", first, 0x1000) + b"OB\0\0" + struct.pack("<I", block - 8) + b"\0" * (block - 8)
    raw += data_set
    out = bytearray(b"\x78" + struct.pack("<HH", first, first ^ 0xFFFF) + raw[:first] + stored_blocks(raw[first:]))
    out[7 + block:11 + block] = struct.pack(">I", zlib.adler32(bytes(out[7:7 + block])))
    return bytes(out)


def seeds(levels):
    unknown = unknown_vr(levels)
    deflated = deflate(identity() + nesting(levels) + subject())
    return {
        "explicit": meta(b"1.2.840.10008.1.2.1") + identity() + nesting(levels) + subject(),
        "implicit": meta(b"1.2.840.10008.1.2") + identity(False) + nesting(levels, False) + subject(False),
        "big-endian": meta(b"1.2.840.10008.1.2.2") + identity(big=True) + nesting(levels, big=True)
        + subject(big=True),
        "defined": meta(b"1.2.840.10008.1.2.1") + identity() + defined(levels) + subject(),
        "unknown": meta(b"1.2.840.10008.1.2.1") + identity() + unknown + subject(),
        "no-meta": identity(False) + nesting(levels, False) + subject(False),
        "meta-group": meta(b"1.2.840.10008.1.2.1", nesting(levels, tag=(0x0002, 0x7777))) + identity() + subject(),
        "deflated": meta(b"1.2.840.10008.1.2.1.99") + deflated,
        # Value representations the toolkit does not know, read as unknown (UN).
        "unknown-vr-pixel": meta(b"1.2.840.10008.1.2.1") + identity() + subject()
        + unknown_vr(levels, b"ZZ", (0x7FE0, 0x0010)),
        "unknown-vr-private": meta(b"1.2.840.10008.1.2.1") + identity() + unknown_vr(levels, b"XX") + subject(),
        "unknown-vr-deflated": meta(b"1.2.840.10008.1.2.1.99")
        + deflate(identity() + unknown_vr(levels, b"QS") + subject()),
        # A deflated stream that reads flat as the zlib form, nested as raw deflate data.
        "zlib-lookalike": meta(b"1.2.840.10008.1.2.1.99")
        + zlib_lookalike(identity() + nesting(levels) + subject()),
    }


if __name__ == "__main__":
    out = sys.argv[1]
    # Below the limit of 64 levels and at it (both load), just above it, and as deep as killed the
    # reader.
    for levels in (63, 64, 65, 12000):
        for name, data in seeds(levels).items():
            with open(os.path.join(out, "seed-nested-%d-%s" % (levels, name)), "wb") as f:
                f.write(data)
