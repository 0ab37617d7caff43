"""Download offers: block files built from a folder of studies or from an uploaded transfer."""

import os
import secrets

from . import formats
from .state import SAFE_CODE, write_json

DEFAULT_BLOCK_SIZE = 10000000
LAYOUTS = ("standard", "df", "filedownload")
OFFERS = ("all", "incomplete")


def collect_folder(folder):
    """(relative name with '/' separators, absolute path) of every file below a folder."""
    found = []
    for base, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(base, name)
            found.append((os.path.relpath(path, folder).replace(os.sep, "/"), path))
    return found


def _pack(files, block_size):
    """Groups (name, path, size) into blocks of files of one folder, at most block_size bytes
    each (a larger file is cut into pieces that travel with offsets). Yields lists of
    (name, path, offset, length)."""
    by_folder = {}
    for name, path in files:
        by_folder.setdefault(os.path.dirname(name), []).append((name, path, os.path.getsize(path)))
    for folder in sorted(by_folder):
        current, used = [], 0
        for name, path, size in by_folder[folder]:
            offset = 0
            while True:
                length = min(size - offset, block_size)
                if current and used + length > block_size:
                    yield folder, current
                    current, used = [], 0
                current.append((name, path, offset, length))
                used += length
                offset += length
                if offset >= size:
                    break
        if current:
            yield folder, current


def _read(path, offset, length):
    with open(path, "rb") as handle:
        handle.seek(offset)
        return handle.read(length)


def create_download(state, files, code=None, layout="standard", block_size=DEFAULT_BLOCK_SIZE,
                    localstorage="", dlloc="{localstorage}", reply=None, modifications=None,
                    public_url="", separator="\\", names=True, keep=False, offer="all"):
    """Builds the block files of a download offer and its record; returns the record.

    files: (relative name, path) pairs. layout: "standard" (items with MD5 and an optional
    fileName meta), "df" (zlib-compressed study layout fetched by URL into a kept ".df" file)
    or "filedownload" (the same compressed layout, location "FileDownload"). keep: standard
    blocks are fetched by URL too and kept by the client under their name. offer: "all" (every
    list names every block) or "incomplete" (a list names only the blocks no CompleteBlock has
    reported complete yet, as a server that chooses which blocks it offers again may).
    dlloc: the block location; "{localstorage}", "{folder}" (the files' sub-folder, with the
    separator) and "{n}" (block number) are filled in.
    """
    if offer not in OFFERS:
        raise ValueError("offer must be one of %s" % ", ".join(OFFERS))
    if layout not in LAYOUTS:
        raise ValueError("layout must be one of %s" % ", ".join(LAYOUTS))
    if code is None:
        code = ("blk-" if layout != "standard" else "DL") + secrets.token_hex(5).upper()
    if not SAFE_CODE.match(code):
        raise ValueError("transfer code %r is not a plain name" % code)
    directory = state.download_dir(code)
    if os.path.exists(directory):
        raise ValueError("download %s exists already" % code)
    os.makedirs(os.path.join(directory, "blocks"))
    blocks = []
    if layout == "standard":
        groups = list(_pack(files, block_size))
    else:
        groups = list(_pack_whole(files, block_size))
    for number, (folder, group) in enumerate(groups):
        if layout == "standard":
            entries = []
            for name, path, offset, length in group:
                meta = ""
                if names:
                    split = os.path.getsize(path) > length
                    meta = formats.download_meta(name.replace("/", separator),
                                                 offset if split else None)
                entries.append((_read(path, offset, length), meta))
            data = formats.build_standard_block(entries)
            block_name = "%s-%d.blk" % (code, number)
        else:
            entries = [(name.replace("/", separator), _read(path, 0, length))
                       for name, path, _, length in group]
            data = formats.zlib_compress(formats.build_study_block(entries))
            block_name = "%s-%d.df" % (code, number)
        file_name = "blocks/%d.blk" % number
        with open(os.path.join(directory, file_name), "wb") as handle:
            handle.write(data)
        location = dlloc.replace("{localstorage}", localstorage).replace(
            "{folder}", folder.replace("/", separator)).replace("{n}", str(number))
        block = {"id": "%s-B%d" % (code, number), "number": number, "part": "",
                 "status": "READY", "size": len(data), "name": block_name,
                 "dlloc": "FileDownload" if layout == "filedownload" else location,
                 "url": "", "keepFile": "", "file": file_name, "file_count": len(group),
                 "files": [name for name, _, _, _ in group], "modifications": None}
        if layout == "df" or keep:
            block["url"] = "%s/dlres/%s/%d?resource=%s" % (public_url, code, number, block_name)
            block["keepFile"] = "true"
        blocks.append(block)
    values = {"localstorage": localstorage, "dicomdir": "", "transcode": "", "callingae": "",
              "dicomdirloc": "", "downloaddesc": "", "concurrents": "2", "filebuffersize": "",
              "inetbuffersize": "", "blockingTimeout": "", "compression": "", "remotehost": "",
              "remoteport": "", "calledae": "", "pacsprofile": "", "environment": "vrk"}
    values.update(reply or {})
    record = {"code": code, "layout": layout, "offer": offer, "status": "open", "reply": values,
              "modifications": modifications or [], "blocks": blocks, "completed_blocks": {},
              "errors": [], "reports": []}
    write_json(os.path.join(directory, "download.json"), record)
    return record


def _pack_whole(files, block_size):
    """Study-layout blocks: whole files (no offsets), grouped by folder up to block_size."""
    by_folder = {}
    for name, path in files:
        by_folder.setdefault(os.path.dirname(name), []).append((name, path, os.path.getsize(path)))
    for folder in sorted(by_folder):
        current, used = [], 0
        for name, path, size in by_folder[folder]:
            if current and used + size > block_size:
                yield folder, current
                current, used = [], 0
            current.append((name, path, 0, size))
            used += size
        if current:
            yield folder, current


def download_reply(record, public_url):
    """The DLTransferBlock / DLSeriesAction reply."""
    values = dict(record["reply"])
    parts = ["<transferid>%s</transferid>" % record["code"]]
    if "accessurl" not in values:
        parts.append("<accessurl>pri=%s</accessurl>" % public_url)
    for name in ("environment", "accessurl", "localstorage", "dicomdir", "transcode", "callingae",
                 "dicomdirloc", "downloaddesc", "concurrents", "filebuffersize", "inetbuffersize",
                 "blockingTimeout", "compression", "remotehost", "remoteport", "calledae",
                 "pacsprofile"):
        if values.get(name, "") != "":
            parts.append("<%s>%s</%s>" % (name, values[name], name))
    blocks = []
    completed = record.get("completed_blocks", {})
    for block in record["blocks"]:
        if record.get("offer") == "incomplete" and block["id"] in completed:
            continue
        attributes = ['id="%s"' % block["id"], 'number="%d"' % block["number"],
                      'part="%s"' % block.get("part", ""), 'status="%s"' % block.get("status", ""),
                      'size="%d"' % block["size"], 'dlloc="%s"' % block.get("dlloc", ""),
                      'name="%s"' % block.get("name", "")]
        if block.get("url"):
            attributes.append('url="%s"' % block["url"])
        if block.get("keepFile"):
            attributes.append('keepFile="%s"' % block["keepFile"])
        blocks.append("<block %s/>" % " ".join(attributes))
    parts.append("<blocks>%s</blocks>" % "".join(blocks))
    return "<transfer>%s</transfer>\n" % "".join(parts)
