"""Byte layouts and small text forms the server reads and writes.

Upload side: the block file items (length, meta flag, meta, MD5, data), the part files with their
own item header, the compression states and the form bodies. Download side: the standard block
layout with its end marker, the study layout (optionally zlib compressed, the ".df" form), the
series modification list and the reply texts.
"""

import bz2
import hashlib
import re
import urllib.parse
import zlib

ITEM_LENGTH_DIGITS = 16
MD5_TEXT_LENGTH = 32
PART_MD5_PLACEHOLDER = b"MD5MD5MD5MD5MD5MD5MD5MD5MD5MD5MD"
DOWNLOAD_END_MARKER = b"ENDENDENDENDENDENDENDENDENDEND!!"
STUDY_END_MARKER = b"ENDENDENDENDENDE"


class FormatError(ValueError):
    """A block or text that does not follow its layout."""


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


# ---------------------------------------------------------------------------------------------
# Form bodies and queries. Texts are kept as latin-1 so every byte survives the round trip.


def parse_form(text):
    """Decodes a query or form body into an ordered dict; later duplicates do not replace."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    fields = {}
    for name, value in urllib.parse.parse_qsl(text, keep_blank_values=True, encoding="latin-1",
                                              errors="strict"):
        fields.setdefault(name, value)
    return fields


def client_url_encode(text):
    """The agent's own form encoding of a value (a blank becomes '+', ':' and ',' encoded)."""
    for plain, coded in (("%", "%25"), ("&", "%26"), ("?", "%3F"), (";", "%3B"), ("/", "%2F"),
                         (":", "%3A"), ("#", "%23"), ("+", "%2B"), ("$", "%24"), (",", "%2C"),
                         ("<", "%3C"), (">", "%3E"), ("~", "%7E"), ("=", "%3D"), (" ", "+")):
        text = text.replace(plain, coded)
    return text


# ---------------------------------------------------------------------------------------------
# XML reading, in the same plain substring way the agent reads it.


def xml_tag_value(text, name):
    """The text between the first <name> and the first </name>; empty when either is missing."""
    opening, closing = "<%s>" % name, "</%s>" % name
    a, c = text.find(opening), text.find(closing)
    if a < 0 or c < 0:
        return ""
    start = a + len(opening)
    return text[start:c] if c >= start else ""


def xml_value_nocase(text, name, start=0):
    """Case-insensitive element value from `start`; returns (value, end position or -1)."""
    lower = text.lower()
    opening, closing = "<%s>" % name.lower(), "</%s>" % name.lower()
    a = lower.find(opening, start)
    if a < 0:
        return "", -1
    c = lower.find(closing, a + len(opening))
    if c < 0:
        return "", -1
    return text[a + len(opening):c], c


def xml_attribute(text, name):
    marker = '%s="' % name
    a = text.find(marker)
    if a < 0:
        return ""
    start = a + len(marker)
    end = text.find('"', start)
    return text[start:end] if end >= 0 else ""


def xml_elements(text, tag):
    """Every element <tag ...> ... </tag> or <tag .../> in order, as the agent walks them."""
    found = []
    position = 0
    while True:
        a = text.find("<" + tag, position)
        if a < 0:
            break
        closing = text.find("</%s>" % tag, a + 2)
        if closing < 0:
            closing = text.find("/>", a + 2)
        if closing < 0:
            break
        found.append(text[a:closing])
        position = closing
    return found


def unescape_file_name(text):
    """Undoes the agent's file-name escape ("%amp;", "%lt;", "%gt;", "%quot;", "&#39;", "&#XX;")."""
    def byte_reference(match):
        return chr(int(match.group(1), 16))
    # "&#39;" is the apostrophe; every other "&#XX;" is a byte in hexadecimal (0x39, the digit
    # nine, is printable and never escaped, so the two cannot be confused).
    text = re.sub(r"&#(?!39;)([0-9A-Fa-f]{2});", byte_reference, text).replace("&#39;", "'")
    for coded, plain in (("%lt;", "<"), ("%gt;", ">"), ("%quot;", '"'), ("%amp;", "&")):
        text = text.replace(coded, plain)
    return text


def safe_relative_path(name):
    """A client- or server-given name as a relative path: backslashes become slashes, and an
    absolute name or one with a '..' part is refused (None)."""
    name = name.replace("\\", "/")
    if not name or name.startswith("/") or re.match(r"^[A-Za-z]:", name):
        return None
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if not parts or any(p == ".." for p in parts):
        return None
    return "/".join(parts)


# ---------------------------------------------------------------------------------------------
# Upload blocks.


class UploadItem:
    def __init__(self, length, meta, md5, data, offset):
        self.length = length
        self.meta = meta
        self.md5 = md5
        self.data = data
        self.offset = offset  # offset of the item in the block

    @property
    def md5_ok(self):
        return self.md5 == md5_hex(self.data)

    @property
    def file_name(self):
        value, _ = xml_value_nocase(self.meta, "fileName")
        return unescape_file_name(value) if value else ""

    @property
    def meta_offset(self):
        value, _ = xml_value_nocase(self.meta, "offset")
        return int(value) if value.strip().isdigit() else None


def _decimal_field(raw, what, offset):
    text = raw.decode("latin-1")
    if not text.isdigit():
        raise FormatError("%s at offset %d is not decimal: %r" % (what, offset, text))
    return int(text)


def parse_upload_block(data):
    """Splits a whole upload block into its items."""
    items = []
    pos = 0
    size = len(data)
    while pos < size:
        start = pos
        if size - pos < ITEM_LENGTH_DIGITS + 1:
            raise FormatError("truncated item header at offset %d" % pos)
        length = _decimal_field(data[pos:pos + ITEM_LENGTH_DIGITS], "item length", pos)
        pos += ITEM_LENGTH_DIGITS
        flag = data[pos]
        pos += 1
        meta = ""
        if flag == 1:
            meta_length = _decimal_field(data[pos:pos + 4], "meta length", pos)
            pos += 4
            if size - pos < meta_length:
                raise FormatError("truncated meta text at offset %d" % pos)
            meta = data[pos:pos + meta_length].decode("latin-1")
            pos += meta_length
        elif flag != 0:
            raise FormatError("meta flag %d at offset %d" % (flag, pos - 1))
        if size - pos < MD5_TEXT_LENGTH:
            raise FormatError("truncated MD5 field at offset %d" % pos)
        md5 = data[pos:pos + MD5_TEXT_LENGTH].decode("latin-1")
        pos += MD5_TEXT_LENGTH
        if size - pos < length:
            raise FormatError("item at offset %d claims %d bytes, %d left" % (start, length, size - pos))
        items.append(UploadItem(length, meta, md5, data[pos:pos + length], start))
        pos += length
    return items


def parse_manual_part(data):
    """A part file of a manual-study file: one item header, then the slice up to the end of the
    part. The header's length field counts the header too, and with an empty meta text it is
    not the header's real size, so the slice is taken as everything after the header."""
    if len(data) < ITEM_LENGTH_DIGITS + 1 + MD5_TEXT_LENGTH:
        raise FormatError("part shorter than its header")
    declared = _decimal_field(data[:ITEM_LENGTH_DIGITS], "part length", 0)
    pos = ITEM_LENGTH_DIGITS
    flag = data[pos]
    pos += 1
    meta = ""
    if flag == 1:
        meta_length = _decimal_field(data[pos:pos + 4], "meta length", pos)
        pos += 4
        meta = data[pos:pos + meta_length].decode("latin-1")
        pos += meta_length
    md5 = data[pos:pos + MD5_TEXT_LENGTH].decode("latin-1")
    pos += MD5_TEXT_LENGTH
    item = UploadItem(len(data) - pos, meta, md5, data[pos:], 0)
    item.declared_length = declared
    return item


def build_upload_item(data, meta=""):
    """One upload block item, as the agent writes it (for tests and tools)."""
    out = b"%016d" % len(data)
    if meta:
        raw = meta.encode("latin-1")
        out += b"\x01" + (b"%04d" % len(raw)) + raw
    else:
        out += b"\x00"
    return out + md5_hex(data).encode() + data


def build_manual_part(data, meta, offset):
    """One part file of a manual-study file, as the agent writes it (for tests)."""
    if meta:
        close = meta.find("</meta>")
        element = "<offset>%d</offset>" % offset
        meta = meta[:close] + element + meta[close:] if close >= 0 else meta + element + "</meta>"
        raw = meta.encode("latin-1")
        header_length = 53 + len(raw)
        return (b"%016d" % (header_length + len(data)) + b"\x01" + (b"%04d" % len(raw)) + raw
                + PART_MD5_PLACEHOLDER + data)
    return b"%016d" % (17 + len(data)) + b"\x00" + PART_MD5_PLACEHOLDER + data


# ---------------------------------------------------------------------------------------------
# Compression of uploaded bodies.


def decompress(state, body):
    """Undoes the sender's compression for a "Compression-State" value."""
    if state == "BZ2":
        return bz2.decompress(body)
    if state == "ZLIB":
        return zlib.decompress(body)
    return body


def compress(state, body):
    if state == "BZ2":
        return bz2.compress(body, 9)
    if state == "ZLIB":
        return zlib.compress(body, 6)
    return body


# ---------------------------------------------------------------------------------------------
# Download blocks.


def build_standard_block(entries, with_end_marker=True):
    """Standard download layout. `entries` holds (data, meta text or "") pairs."""
    out = bytearray()
    for data, meta in entries:
        out += b"%016d" % len(data)
        out += md5_hex(data).encode()
        if meta:
            raw = meta.encode("latin-1")
            if len(raw) > 9999:
                raise FormatError("meta text too long for its length field")
            out += b"\x01" + (b"%04d" % len(raw)) + raw
        else:
            out += b"\x00"
        out += data
    if with_end_marker:
        out += b"%016d" % 0 + DOWNLOAD_END_MARKER
    return bytes(out)


def download_meta(file_name, offset=None):
    meta = "<meta><fileName>%s</fileName>" % file_name
    if offset is not None:
        meta += "<offset>%d</offset>" % offset
    return meta + "</meta>"


def parse_standard_block(data):
    """Reads a standard download block back: list of (data, meta). Used by the tests."""
    entries = []
    pos = 0
    while pos < len(data):
        header = data[pos:pos + 48]
        if len(header) < 48:
            raise FormatError("short header at %d" % pos)
        if header[:1] != b"0":
            raise FormatError("header at %d does not start with 0" % pos)
        pos += 48
        if header[16:48] == DOWNLOAD_END_MARKER:
            break
        length = int(header[:16])
        flag = data[pos]
        pos += 1
        meta = ""
        if flag == 1:
            meta_length = int(data[pos:pos + 4])
            pos += 4
            meta = data[pos:pos + meta_length].decode("latin-1")
            pos += meta_length
        entries.append((data[pos:pos + length], meta))
        pos += length
    return entries


def build_study_block(entries):
    """Study layout: (name, data) pairs; the name may hold "\\" separated sub-folders."""
    out = bytearray()
    for name, data in entries:
        raw = name.encode("latin-1")
        if len(raw) > 999:
            raise FormatError("file name too long for its length field")
        out += b"%016d" % len(data) + b"%03d" % len(raw) + raw + data
    out += STUDY_END_MARKER
    return bytes(out)


def parse_study_block(data):
    entries = []
    pos = 0
    while pos < len(data):
        head = data[pos:pos + 16]
        pos += 16
        if head == STUDY_END_MARKER:
            break
        length = int(head)
        name_length = int(data[pos:pos + 3])
        pos += 3
        name = data[pos:pos + name_length].decode("latin-1")
        pos += name_length
        entries.append((name, data[pos:pos + length]))
        pos += length
    return entries


def modifications_xml(modifications):
    """The series modification list; `modifications` holds (tag text, value) pairs."""
    body = "".join("<modification><tag>%s</tag><value>%s</value></modification>\n" % (tag, value)
                   for tag, value in modifications)
    return "<modifications>\n%s</modifications>\n" % body


def zlib_compress(data):
    """A zlib stream (header, deflate data, Adler-32) at level 6, as the agent's engine reads."""
    return zlib.compress(data, 6)
