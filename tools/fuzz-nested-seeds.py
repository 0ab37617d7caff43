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


def seeds(levels):
    unknown = (struct.pack("<HH", 0x0009, 0x1010) + b"UN\0\0" + struct.pack("<I", UNDEFINED)
               + struct.pack("<HHI", 0xFFFE, 0xE000, UNDEFINED) + nesting(levels - 1, explicit=False)
               + struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = packer.compress(identity() + nesting(levels) + subject()) + packer.flush()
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
    }


if __name__ == "__main__":
    out = sys.argv[1]
    # Just below the limit of 64 levels (loads), just above it, and as deep as killed the reader.
    for levels in (63, 65, 12000):
        for name, data in seeds(levels).items():
            with open(os.path.join(out, "seed-nested-%d-%s" % (levels, name)), "wb") as f:
                f.write(data)
