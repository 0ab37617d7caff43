"""The server's state folder: transfers uploaded, downloads offered, logs and self-test uploads,
the request log, the fault rules and the configuration.

Layout of STATE:
  config.json                 optional settings (users, set-up values, upgrade reply)
  faults.json                 optional fault rules (see faults.py)
  server.json                 written at start: URLs, ports, process id
  requests.log                one line per request: time method path status in out kind [fault]
  transfers/<code>/transfer.json   upload record: blocks received, errors, status
  transfers/<code>/prep.xml        the preparation document of SetupTransfer
  transfers/<code>/blocks/         every received block or part, uncompressed
  transfers/<code>/files/          the uploaded files rebuilt: dicom/, manual/
  transfers/<code>/manifest.json   rebuilt files with size, MD5 and the MD5 the block carried
  downloads/<code>/download.json   download offer: reply values, block list, server reports,
                                   status (open, complete, cancelled) and TransferError texts
  downloads/<code>/blocks/<n>.blk  download block files
  logs/<name>-<tick>.cmp / .txt    log bundles (compressed as received, and inflated)
  selftest/<name>-<tick>.bin       self-test uploads
  tarvo/                           the side of tvcp's transfers that stands for the server
"""

import hashlib
import json
import os
import re
import secrets
import threading
import time
import zlib

from . import formats

# The request log is appended to line by line, never through a link.
LOG_FLAGS = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
SAFE_CODE = re.compile(r"^[A-Za-z0-9._-]{1,128}$")


def sanitize_name(text):
    """A path component for a name the client chose freely (log-bundle owner, user)."""
    cleaned = re.sub(r"[^A-Za-z0-9._-]", "_", text)[:100]
    return cleaned if cleaned.strip(".") else "_"


def file_md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as handle:
        for chunk in iter(lambda: handle.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def write_json(path, value, compact=False):
    """Replaces the file at once. A compact file is written by json's C encoder, some ten times
    faster than the indented form, for the records rewritten on every request."""
    text = (json.dumps(value, sort_keys=True, separators=(",", ":")) if compact
            else json.dumps(value, indent=1, sort_keys=True))
    replace_file(path, text.encode())


def replace_file(path, data):
    """Replaces the file at `path` with `data` at once, through PATH.tmp (never through a link
    left there)."""
    tmp = path + ".tmp"
    descriptor = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o666)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(descriptor, view):]
    finally:
        os.close(descriptor)
    os.replace(tmp, path)


def _file_stamp(path):
    """What tells one version of a file from the next (a replaced file is a new inode)."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_ino, info.st_mtime_ns, info.st_size


def read_json(path, default=None):
    try:
        with open(path) as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return default


class UploadRejected(Exception):
    """An upload the server refuses; `status` and `body` form the reply."""

    def __init__(self, status, body):
        super().__init__(body)
        self.status = status
        self.body = body


def md5_exception(reason):
    return UploadRejected(500, "MD5 Exception: %s" % reason)


class State:
    def __init__(self, root, tarvo_dir=None):
        self.root = os.path.abspath(root)
        self.lock = threading.RLock()
        self.tarvo_dir = os.path.abspath(tarvo_dir) if tarvo_dir else os.path.join(self.root, "tarvo")
        for sub in ("transfers", "downloads", "logs", "selftest"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        os.makedirs(self.tarvo_dir, exist_ok=True)
        self.request_log = os.path.join(self.root, "requests.log")
        self._config_cache = (None, {})
        # Download records as last read or written: code -> (file stamp, record).
        self._downloads = {}

    # -- configuration --------------------------------------------------------------------------

    def config(self):
        path = os.path.join(self.root, "config.json")
        try:
            stamp = os.stat(path).st_mtime_ns
        except OSError:
            return {}
        if self._config_cache[0] != stamp:
            self._config_cache = (stamp, read_json(path, {}) or {})
        return self._config_cache[1]

    def check_user(self, fields):
        """True when the configured users (if any) accept the user name and access code."""
        users = self.config().get("users")
        if not users:
            return True
        return users.get(fields.get("username", "")) == fields.get("accesscode", "")

    # -- request log ----------------------------------------------------------------------------

    def log_request(self, method, path, status, bytes_in, bytes_out, kind, fault=""):
        line = "%.3f %s %s %d %d %d %s%s\n" % (time.time(), method, path, status, bytes_in,
                                              bytes_out, kind, (" " + fault) if fault else "")
        with self.lock:
            descriptor = os.open(self.request_log, LOG_FLAGS, 0o600)
            try:
                os.write(descriptor, line.encode("utf-8", "surrogateescape"))
            finally:
                os.close(descriptor)

    # -- uploads --------------------------------------------------------------------------------

    def transfer_dir(self, code):
        return os.path.join(self.root, "transfers", code)

    def load_transfer(self, code):
        if not SAFE_CODE.match(code or ""):
            return None
        return read_json(os.path.join(self.transfer_dir(code), "transfer.json"))

    def save_transfer(self, record):
        write_json(os.path.join(self.transfer_dir(record["code"]), "transfer.json"), record)

    def new_transfer(self, user, prep_xml, code=None):
        """Opens an upload transfer; `code` names it when the web page chose the code already."""
        with self.lock:
            while code is None:
                candidate = "RT" + secrets.token_hex(6).upper()
                if not os.path.exists(self.transfer_dir(candidate)):
                    code = candidate
            if os.path.exists(self.transfer_dir(code)):
                return self.load_transfer(code)
            os.makedirs(os.path.join(self.transfer_dir(code), "blocks"))
            os.makedirs(os.path.join(self.transfer_dir(code), "files"))
            with open(os.path.join(self.transfer_dir(code), "prep.xml"), "wb") as handle:
                handle.write(prep_xml.encode("latin-1"))
            record = {"code": code, "user": user, "created": time.time(), "status": "open",
                      "blocks": {}, "errors": [], "problems": [], "md5_exceptions": 0,
                      "study_count": prep_xml.count("<study"),
                      "expected_dicom_files": sum(int(n) for n in re.findall(
                          r'ImageCount="(\d+)"', prep_xml)),
                      "expected_manual_files": len(re.findall(r"<File ", prep_xml))}
            self.save_transfer(record)
            write_json(os.path.join(self.transfer_dir(code), "manifest.json"), {})
            return record

    def set_transfer_status(self, code, status):
        with self.lock:
            record = self.load_transfer(code)
            if record is None:
                return None
            record["status"] = status
            record["%s_at" % status] = time.time()
            missing = self.missing_parts(record)
            if status == "complete" and missing:
                record["problems"].append("completed with parts missing: %s" % missing)
            self.save_transfer(record)
            return record

    def add_transfer_error(self, code, message):
        with self.lock:
            record = self.load_transfer(code)
            if record is None:
                return None
            record["errors"].append(message)
            self.save_transfer(record)
            return record

    def blocks_xml(self, record):
        """The block list of a set-up reply: every block or part received complete."""
        parts = []
        for key in sorted(record.get("blocks", {}), key=_block_sort_key):
            block = record["blocks"][key]
            parts.append('<block number="%d" part="%s" status="COMPLETE" size="%d"/>' % (
                block["number"], "" if block["count"] == 0 else str(block["part"]), block["size"]))
        return "".join(parts)

    def receive_upload(self, code, number, part, count, manual_part, headers, body, via=""):
        """Checks, uncompresses and unpacks one uploaded block or part. Raises UploadRejected."""
        record = self.load_transfer(code)
        if record is None:
            raise UploadRejected(404, "Unknown transfer")
        state = headers.get("Compression-State", headers.get("compression-state", "NONE"))
        original = self.check_and_uncompress(headers, body)
        with self.lock:
            record = self.load_transfer(code)
            tdir = self.transfer_dir(code)
            key = "%d/%d" % (number, part) if count else "%d" % number
            name = "%d-%d-%d.dat" % (number, part, count)
            with open(os.path.join(tdir, "blocks", name), "wb") as handle:
                handle.write(original)
            manifest = read_json(os.path.join(tdir, "manifest.json"), {}) or {}
            problems = []
            try:
                if count == 0:
                    items = formats.parse_upload_block(original)
                    self._forget_block_files(tdir, manifest, number)
                    for index, item in enumerate(items):
                        self._store_item(tdir, manifest, problems, number, index, item)
                    item_count = len(items)
                elif manual_part:
                    item = formats.parse_manual_part(original)
                    self._store_item(tdir, manifest, problems, number, part, item, whole=False)
                    item_count = 1
                else:
                    item_count = 0
            except formats.FormatError as error:
                record["problems"].append("block %s: %s" % (key, error))
                self.save_transfer(record)
                raise UploadRejected(500, "Block layout error: %s" % error)
            record["blocks"][key] = {"number": number, "part": part, "count": count,
                                     "size": len(original), "sent_size": len(body),
                                     "compression": state, "items": item_count,
                                     "manual_part": bool(manual_part), "via": via,
                                     "received": time.time(),
                                     "retries": headers.get("Count-Retry", ""),
                                     "md5_complaints": headers.get("Count-MD5Exception", ""),
                                     # check_and_uncompress refused a part that did not match.
                                     "original_md5": headers.get("Original-MD5",
                                                                 headers.get("original-md5", ""))}
            if count and not manual_part:
                self._assemble_split(tdir, manifest, record, number, count)
            elif count:
                self._check_manual_parts(manifest, record, number, count)
            record["problems"].extend(problems)
            write_json(os.path.join(tdir, "manifest.json"), manifest)
            self.save_transfer(record)
            return record

    def note_md5_exception(self, code):
        with self.lock:
            record = self.load_transfer(code)
            if record is not None:
                record["md5_exceptions"] = record.get("md5_exceptions", 0) + 1
                self.save_transfer(record)

    @staticmethod
    def check_and_uncompress(headers, body):
        """The checks every upload gets: Compression-MD5 on the body as sent, then the body
        uncompressed and checked against Original-MD5 and Original-Length."""
        def header(name):
            return headers.get(name, headers.get(name.lower(), ""))
        state = header("Compression-State") or "NONE"
        if state in ("BZ2", "ZLIB"):
            expected = header("Compression-MD5")
            if expected and formats.md5_hex(body) != expected:
                raise md5_exception("compressed body does not match Compression-MD5")
            try:
                original = formats.decompress(state, body)
            except (OSError, ValueError, zlib.error, EOFError) as error:
                raise md5_exception("compressed body does not inflate (%s)" % error)
        else:
            original = body
        expected = header("Original-MD5")
        if expected and formats.md5_hex(original) != expected:
            raise md5_exception("data does not match Original-MD5")
        length = header("Original-Length")
        if length and length.isdigit() and int(length) != len(original):
            raise md5_exception("data length %d, Original-Length %s" % (len(original), length))
        return original

    def _store_item(self, tdir, manifest, problems, number, index, item, whole=True):
        if item.meta:
            name = item.file_name
            relative = formats.safe_relative_path(name) if name else None
            if relative is None:
                problems.append("block %d item %d: refused file name %r" % (number, index, name))
                relative = "_unnamed/b%04d-i%04d" % (number, index)
            relative = "manual/" + relative
            offset = item.meta_offset or 0
        else:
            relative = "dicom/b%04d-i%04d.dcm" % (number, index)
            offset = 0
        path = os.path.join(tdir, "files", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if whole and offset == 0:
            with open(path, "wb") as handle:
                handle.write(item.data)
        else:
            with open(path, "r+b" if os.path.exists(path) else "w+b") as handle:
                handle.seek(offset)
                handle.write(item.data)
        entry = {"size": os.path.getsize(path), "md5": file_md5(path),
                 "block": number, "item": index}
        if whole:
            entry["expected_md5"] = item.md5
            entry["md5_ok"] = item.md5_ok
            if not item.md5_ok:
                problems.append("block %d item %d: MD5 field %s, data %s" % (
                    number, index, item.md5, formats.md5_hex(item.data)))
        else:
            entry.setdefault("parts", {})
            previous = manifest.get(relative, {}).get("parts", {})
            previous[str(index)] = {"offset": offset, "length": len(item.data)}
            entry["parts"] = previous
        manifest[relative] = entry

    @staticmethod
    def _forget_block_files(tdir, manifest, number):
        """A whole block sent again (a resumed upload may pack it anew) replaces its DICOM files."""
        for relative in [r for r, e in manifest.items()
                         if r.startswith("dicom/b%04d-i" % number) and e.get("block") == number]:
            try:
                os.remove(os.path.join(tdir, "files", relative))
            except OSError:
                pass
            del manifest[relative]

    def missing_parts(self, record):
        """Split files of which not every part has arrived: {block number: [missing parts]}."""
        counts = {}
        for block in record.get("blocks", {}).values():
            if block["count"]:
                counts.setdefault(block["number"], (block["count"], set()))[1].add(block["part"])
        return {str(n): sorted(set(range(c)) - got) for n, (c, got) in counts.items()
                if len(got) < c}

    def _assemble_split(self, tdir, manifest, record, number, count):
        names = [os.path.join(tdir, "blocks", "%d-%d-%d.dat" % (number, p, count))
                 for p in range(count)]
        if not all(os.path.exists(n) for n in names):
            return
        relative = "dicom/b%04d-split.dcm" % number
        path = os.path.join(tdir, "files", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # The whole file's MD5 is that of its parts in order, each checked against the MD5 it was
        # sent with.
        whole = hashlib.md5()
        parts_ok = True
        with open(path, "wb") as out:
            for index, name in enumerate(names):
                with open(name, "rb") as part:
                    data = part.read()
                sent_md5 = record["blocks"].get("%d/%d" % (number, index), {}).get("original_md5", "")
                parts_ok = parts_ok and bool(sent_md5) and formats.md5_hex(data) == sent_md5
                whole.update(data)
                out.write(data)
        manifest[relative] = {"size": os.path.getsize(path), "md5": whole.hexdigest(),
                              "expected_md5": whole.hexdigest(), "block": number, "parts": count,
                              "md5_ok": parts_ok}
        if not manifest[relative]["md5_ok"]:
            record["problems"].append("block %d: the file sent in %d parts does not match the MD5 "
                                      "its parts were sent with" % (number, count))

    @staticmethod
    def _check_manual_parts(manifest, record, number, count):
        """A manual file sent in parts: its MD5 is good once every part has arrived, each checked
        against the MD5 it was sent with (the item's own MD5 field is a placeholder)."""
        for entry in manifest.values():
            if entry.get("block") == number and isinstance(entry.get("parts"), dict):
                blocks = [record["blocks"].get("%d/%d" % (number, p), {}) for p in range(count)]
                entry["md5_ok"] = (len(entry["parts"]) == count
                                   and all(b.get("original_md5") for b in blocks))

    def transfer_files(self, code):
        """(relative name, absolute path) of every rebuilt file of an upload, sorted."""
        base = os.path.join(self.transfer_dir(code), "files")
        found = []
        for folder, _, names in os.walk(base):
            for name in names:
                path = os.path.join(folder, name)
                found.append((os.path.relpath(path, base), path))
        return sorted(found)

    # -- downloads ------------------------------------------------------------------------------

    def download_dir(self, code):
        return os.path.join(self.root, "downloads", code)

    def load_download(self, code):
        """The download's record, read again only when its file changed since this server last
        read or wrote it (the command line may write it too). Callers only read it; changes go
        through update_download."""
        if not SAFE_CODE.match(code or ""):
            return None
        path = os.path.join(self.download_dir(code), "download.json")
        stamp = _file_stamp(path)
        if stamp is None:
            return None
        with self.lock:
            cached = self._downloads.get(code)
            if cached is not None and cached[0] == stamp:
                return cached[1]
            record = read_json(path)
            if record is not None:
                self._downloads[code] = (stamp, record)
            return record

    def save_download(self, record):
        # Rewritten on every report of a download: compact.
        path = os.path.join(self.download_dir(record["code"]), "download.json")
        with self.lock:
            write_json(path, record, compact=True)
            self._downloads[record["code"]] = (_file_stamp(path), record)

    def update_download(self, code, change):
        with self.lock:
            record = self.load_download(code)
            if record is None:
                return None
            try:
                change(record)
            except BaseException:
                self._downloads.pop(code, None)  # read again from the file next time
                raise
            self.save_download(record)
            return record

    def set_download_status(self, code, status):
        """CompleteTransfer or CancelTransfer of a download, as for an upload."""
        def change(record):
            record["status"] = status
            record["%s_at" % status] = time.time()
        return self.update_download(code, change)

    def add_download_error(self, code, message):
        """TransferError of a download: the client's error text is kept in the record."""
        return self.update_download(code, lambda r: r.setdefault("errors", []).append(message))

    def block_path(self, code, number):
        record = self.load_download(code)
        if record is None:
            return None, None
        for block in record["blocks"]:
            if block["number"] == number:
                return record, os.path.join(self.download_dir(code), block["file"])
        return record, None

    # -- log bundles and self-test uploads ------------------------------------------------------

    def store_log_bundle(self, name, tick, data):
        base = os.path.join(self.root, "logs", "%s-%s" % (sanitize_name(name), sanitize_name(tick)))
        with open(base + ".cmp", "wb") as handle:
            handle.write(data)
        try:
            text = zlib.decompress(data)
        except zlib.error as error:
            with open(base + ".error", "w") as handle:
                handle.write("not a zlib stream: %s\n" % error)
            return base + ".cmp"
        with open(base + ".txt", "wb") as handle:
            handle.write(text)
        return base + ".cmp"

    def store_selftest(self, name, tick, data):
        path = os.path.join(self.root, "selftest", "%s-%s.bin" % (sanitize_name(name),
                                                                 sanitize_name(tick)))
        with open(path, "wb") as handle:
            handle.write(data)
        return path


def _block_sort_key(key):
    return tuple(int(x) for x in key.split("/"))
