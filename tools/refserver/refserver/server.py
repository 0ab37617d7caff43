"""The HTTP(S) server, the UDP reachability answer and the RUFT inbox watcher."""

import http.server
import json
import os
import re
import shutil
import socket
import ssl
import threading
from xml.sax.saxutils import escape

from . import downloads, formats, loopback
from .faults import FaultBook
from .headers import HeaderError, read_headers
from .state import State, UploadRejected, read_json, replace_file, write_json
from .workers import WorkerPool

API_PREFIX = "/Dovrel/API/Transfer/"
API_NAMES = ("SetupTransfer", "CheckTransfer", "CompleteBlock", "CompleteTransfer",
             "CancelTransfer", "TransferError", "DLTransferBlock", "DLSeriesAction",
             "UpdateDLTransferBlock", "UpdateDLSeriesAction", "DLSeriesModifications")
UPLOAD_PATH = re.compile(r"^/(upl|trv)/([^/]+)/(\d+)/(\d+)-(\d+)(/DNS)?$")
UPGRADE_PATH = "/api/v1/halvyn/client/upgrade"
SOCKET_TIMEOUT = 120
DEFAULT_UPGRADE = {"status": "SUCCESS", "message": "Client is up to date",
                   "apiResult": {"upgradeAvailable": False, "upgradeUrl": "",
                                 "upgradeVersion": "", "upgradeNotes": ""}}
REASONS = http.server.BaseHTTPRequestHandler.responses



def rewrite_item(body, rule):
    """The standard download block `body` with item `rule["item"]` (counted from 0) changed: its
    metadata replaced by `rule["meta"]` when given ("" for none), its data cut to its first
    `rule["size"]` bytes when given; every item keeps an MD5 of its data."""
    entries = formats.parse_standard_block(body)
    index = int(rule.get("item", 0))
    data, meta = entries[index]
    if "meta" in rule:
        meta = rule["meta"]
    if "size" in rule:
        data = data[:int(rule["size"])]
    entries[index] = (data, meta)
    return formats.build_standard_block(entries)

class _Abort(Exception):
    """The connection is closed on purpose (a fault) or was lost."""


class FileBody:
    """A reply body sent from a file: read piece by piece into a reused buffer, never whole."""

    def __init__(self, path):
        self.path = path
        self.size = os.path.getsize(path)

    def __len__(self):
        return self.size

    def read(self):
        with open(self.path, "rb") as handle:
            return handle.read()


class BufferPool:
    """Send buffers reused across requests: a block sent through a fresh object each time costs
    the server a page fault per 4 KB, more than the sending itself."""

    SIZE = 256 * 1024

    def __init__(self):
        self.lock = threading.Lock()
        self.free = []

    def take(self):
        with self.lock:
            if self.free:
                return self.free.pop()
        return bytearray(self.SIZE)

    def give(self, buffer):
        with self.lock:
            self.free.append(buffer)


SEND_BUFFERS = BufferPool()


class Reply:
    def __init__(self, status, body=b"", content_type="text/xml", headers=None):
        self.status = status
        self.body = body.encode("latin-1") if isinstance(body, str) else body
        self.content_type = content_type
        self.headers = headers or {}


def _http_version(text):
    """(major, minor) of "HTTP/m.n", or None when it is not one."""
    if not text.startswith("HTTP/"):
        return None
    numbers = text[5:].split(".")
    if len(numbers) != 2 or not all(n.isdigit() and len(n) <= 10 for n in numbers):
        return None
    return int(numbers[0]), int(numbers[1])


def _header(headers, name):
    value = headers.get(name)
    if value is None:
        value = headers.get(name.lower(), "")
    return value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "refserver"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.settimeout(SOCKET_TIMEOUT)
        # The head and the body go out in writes of their own: none may wait for the peer to
        # acknowledge the one before.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_HEAD = lambda self: self.dispatch()

    def parse_request(self):
        """http.server's reading of the request line and headers, with the header lines read by
        read_headers: the same checks and answers, a fraction of the time."""
        self.command = None
        self.request_version = self.default_request_version
        self.close_connection = True
        self.requestline = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        words = self.requestline.split()
        if not words:
            return False
        if len(words) >= 3:
            version = words[-1]
            number = _http_version(version)
            if number is None:
                self.send_error(400, "Bad request version (%r)" % version)
                return False
            if number >= (2, 0):
                self.send_error(505, "Invalid HTTP version (%s)" % version[5:])
                return False
            self.close_connection = number < (1, 1)
            self.request_version = version
        if not 2 <= len(words) <= 3:
            self.send_error(400, "Bad request syntax (%r)" % self.requestline)
            return False
        self.command, self.path = words[:2]
        if len(words) == 2:
            self.close_connection = True
            if self.command != "GET":
                self.send_error(400, "Bad HTTP/0.9 request type (%r)" % self.command)
                return False
        if self.path.startswith("//"):
            self.path = "/" + self.path.lstrip("/")
        try:
            self.headers = read_headers(self.rfile)
        except HeaderError as error:
            self.send_error(error.status, error.reason, str(error))
            return False
        connection = self.headers.get("Connection", "").lower()
        if connection == "close":
            self.close_connection = True
        elif connection == "keep-alive":
            self.close_connection = False
        if (self.headers.get("Expect", "").lower() == "100-continue"
                and self.request_version >= "HTTP/1.1"):
            return self.handle_expect_100()
        return True

    # -- request plumbing ----------------------------------------------------------------------

    def dispatch(self):
        app = self.server.app
        self.close_connection = True
        self.__dict__.pop("_body", None)  # a kept connection's handler serves the next request too
        self.bytes_in = self.bytes_out = 0
        self.sent_status = 0
        self.logged = False
        target = self.path
        if "://" in target.split("?", 1)[0]:  # absolute form through an http proxy
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        path, _, query = target.partition("?")
        self.route_path, self.query = path, query
        kind, handler = self.route(path)
        self.route_kind = kind
        rule = None
        if kind != "control":
            rule = app.faults.take(kind, path)
            app.note_activity(kind, +1)
        self.rule = rule or {}
        action = self.rule.get("action", "")
        fault_text = ""
        if rule:
            fault_text = "fault=%s" % action
        self.fault_text = fault_text
        try:
            if action == "drop" and self.rule.get("phase", "before") == "before":
                raise _Abort()
            if action == "stall" and self.rule.get("phase", "before") == "before":
                self.rule["_released"].wait(float(self.rule.get("seconds", 30)))
            if action in ("status", "md5"):
                self.read_body()
                if action == "md5":
                    reply = Reply(500, "MD5 Exception: injected by the test")
                    match = UPLOAD_PATH.match(path)
                    if match:
                        app.state.note_md5_exception(match.group(2))
                else:
                    reply = Reply(int(self.rule.get("status", 500)),
                                  self.rule.get("body", "Injected fault"),
                                  headers=dict(self.rule.get("headers", {})))
            else:
                try:
                    reply = handler()
                except (_Abort, ConnectionError, socket.timeout, ssl.SSLError):
                    raise
                except Exception as error:  # a bug or bad input must not leave the client hanging
                    reply = Reply(500, "Server error: %s: %s" % (type(error).__name__, error),
                                  "text/plain")
            if action == "stall" and self.rule.get("phase") == "after":
                self.rule["_released"].wait(float(self.rule.get("seconds", 30)))
            if action == "drop":  # phase "after": the work is done, its answer is lost
                raise _Abort()
            self.close_connection = not self.may_keep_connection(action)
            self.send_reply(reply, action)
        except _Abort:
            self.abort()
        except (ConnectionError, socket.timeout, ssl.SSLError, OSError):
            self.abort()
        finally:
            self.log_once()
            if kind != "control":
                app.note_activity(kind, -1)

    def may_keep_connection(self, action):
        """Behind a proxy that keeps its connections (--keep-alive): a request answered without a
        fault, whose body was read whole, leaves the connection open for the next one."""
        if not self.server.app.keep_alive or action or self.request_version != "HTTP/1.1":
            return False
        if self.headers.get("Connection", "").lower() == "close":
            return False
        return hasattr(self, "_body") or int(self.headers.get("Content-Length") or 0) == 0

    def log_once(self):
        """Writes the request's line to requests.log, once. It is written before the last byte
        of the reply (or the close) leaves: a client that has its answer finds the line there."""
        if self.logged:
            return
        self.logged = True
        self.server.app.state.log_request(self.command, self.route_path, self.sent_status,
                                          self.bytes_in, self.bytes_out, self.route_kind,
                                          self.fault_text)

    def abort(self):
        self.log_once()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_body(self):
        if hasattr(self, "_body"):
            return self._body
        length = int(self.headers.get("Content-Length") or 0)
        cut = None
        if self.rule.get("action") == "close" and self.rule.get(
                "phase", "request" if self.command == "PUT" else "reply") == "request":
            cut = length // 2
        want = length if cut is None else cut
        chunks = []
        got = 0
        while got < want:
            chunk = self.rfile.read(min(1 << 20, want - got))
            if not chunk:
                raise _Abort()
            chunks.append(chunk)
            got += len(chunk)
        self.bytes_in = got
        if cut is not None:
            raise _Abort()
        self._body = b"".join(chunks)
        return self._body

    def fields(self):
        """Query fields, then form-body fields of a POST."""
        fields = formats.parse_form(self.query)
        if self.command == "POST":
            for name, value in formats.parse_form(self.read_body()).items():
                fields.setdefault(name, value)
        return fields

    def send_reply(self, reply, action):
        if action == "item" and reply.body and self.command != "HEAD":
            # The block as another fetch of it might bring it: one item's metadata or length
            # other than the server's own (its MD5 made to match), so the block reads sound.
            body = reply.body.read() if isinstance(reply.body, FileBody) else reply.body
            reply.body = rewrite_item(body, self.rule)
        chunked = action == "chunked" or bool(self.rule.get("chunked"))
        half = action == "close" and self.rule.get(
            "phase", "request" if self.command == "PUT" else "reply") == "reply"
        lines = ["HTTP/1.1 %d %s" % (reply.status, REASONS.get(reply.status, ("Status",))[0]),
                 "Server: refserver", "Content-Type: %s" % reply.content_type]
        for name, value in reply.headers.items():
            lines.append("%s: %s" % (name, value))
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        else:
            lines.append("Content-Length: %d" % len(reply.body))
        if self.close_connection:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        self.sent_status = reply.status
        body = reply.body if self.command != "HEAD" else b""
        if isinstance(body, FileBody):
            if not action and not chunked:
                self.send_file(head, body)
                return
            body = body.read()  # a fault changes the body or the way it goes: in memory
        if action == "damage" and body:
            # One bit changed on the way, as by a faulty proxy: the length stays right.
            damaged = bytearray(body)
            damaged[int(self.rule.get("at", len(body) // 2)) % len(body)] ^= 0x01
            body = bytes(damaged)
        if not half and not chunked:
            self.bytes_out = len(body)
            self.log_once()
            self.wfile.write(head)
            self.wfile.write(body)
            self.wfile.flush()
            return
        self.wfile.write(head)
        if half:
            piece = body[:len(body) // 2]
            if chunked:
                piece = b"%x\r\n" % len(body) + piece
            self.wfile.write(piece)
            self.wfile.flush()
            self.bytes_out = len(body) // 2
            raise _Abort()
        size = max(1, int(self.rule.get("chunk", 4096)))
        for start in range(0, len(body), size):
            piece = body[start:start + size]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        self.bytes_out = len(body)
        self.log_once()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def send_file(self, head, body):
        """The head, then the file's bytes as they are read into a reused buffer."""
        self.bytes_out = body.size
        self.log_once()
        self.wfile.write(head)
        buffer = SEND_BUFFERS.take()
        try:
            view = memoryview(buffer)
            with open(body.path, "rb", buffering=0) as handle:
                while True:
                    count = handle.readinto(buffer)
                    if not count:
                        break
                    self.wfile.write(view[:count])
            view.release()
        finally:
            SEND_BUFFERS.give(buffer)
        self.wfile.flush()

    # -- routing -------------------------------------------------------------------------------

    def route(self, path):
        command = self.command
        if path.startswith("/_ref/"):
            return "control", self.control
        if path.startswith(API_PREFIX):
            name = path[len(API_PREFIX):]
            if name in API_NAMES:
                return name, lambda: self.api(name)
            return "unknown", self.not_found
        match = UPLOAD_PATH.match(path)
        if match:
            if command == "PUT":
                return ("upload" if match.group(1) == "upl" else "tarvo-upload"), \
                    lambda: self.upload(match)
            return "upload-check", lambda: self.upload_check(match)
        parts = path.split("/")
        if len(parts) == 5 and parts[1] == "upl" and parts[2] in ("logs", "test") and command == "PUT":
            if parts[2] == "logs":
                return "logs", lambda: self.side_upload(parts[3], parts[4], True)
            return "selftest-upload", lambda: self.side_upload(parts[3], parts[4], False)
        if len(parts) == 4 and parts[1] in ("dl", "dlres", "tarvoDownloadSetup"):
            kind = {"dl": "dl", "dlres": "dl-resource", "tarvoDownloadSetup": "tarvo-setup"}[parts[1]]
            return kind, lambda: self.download_block(parts[1], parts[2], parts[3])
        if len(parts) == 3 and parts[1] in ("TarvoDownloadComplete", "TarvoDownloadCancelled"):
            kind = "tarvo-complete" if parts[1] == "TarvoDownloadComplete" else "tarvo-cancelled"
            return kind, lambda: self.tarvo_end(parts[1], parts[2])
        if path == UPGRADE_PATH:
            return "upgrade", self.upgrade
        if path == "/selftest/server":
            return "selftest", lambda: Reply(200, "OK", "text/plain")
        if path == "/selftest/download":
            return "selftest-download", self.selftest_download
        return "unknown", self.not_found

    def not_found(self):
        if self.command in ("POST", "PUT"):
            self.read_body()
        return Reply(404, "Not found", "text/plain")

    # -- transfer API --------------------------------------------------------------------------

    def api(self, name):
        app = self.server.app
        state = app.state
        fields = self.fields()
        if not state.check_user(fields):
            return Reply(401, "<error>Unauthorized</error>")
        code = fields.get("transfercode", "")
        if name == "SetupTransfer":
            record = state.new_transfer(fields.get("username", ""), fields.get("prepxml", ""))
            return Reply(200, app.setup_reply(record["code"], state.blocks_xml(record)))
        if name == "CheckTransfer":
            record = state.load_transfer(code)
            if record is not None:
                return Reply(200, app.setup_reply(code, state.blocks_xml(record)))
            if state.load_download(code) is not None:
                return Reply(200, app.setup_reply(code, ""))
            return Reply(404, "<error>Unknown transfer</error>")
        if name in ("CompleteTransfer", "CancelTransfer"):
            status = "complete" if name == "CompleteTransfer" else "cancelled"
            if self.rule.get("action") == "refuse-repeat":
                record = state.load_transfer(code) or state.load_download(code)
                if record is not None and record.get("status") == status:
                    return Reply(409, "<error>Transfer already %s</error>" % status)
            # Header files tvcp delivered before the completion belong to the transfer.
            app.run_tarvo_headers()
            if state.set_transfer_status(code, status) is None and state.set_download_status(
                    code, status) is None:
                return Reply(404, "<error>Unknown transfer</error>")
            return Reply(200, "<success/>")
        if name == "TransferError":
            message = fields.get("errmsg", "")
            if state.add_transfer_error(code, message) is None and state.add_download_error(
                    code, message) is None:
                return Reply(404, "<error>Unknown transfer</error>")
            return Reply(200, "<success/>")
        record = state.load_download(code)
        if record is None:
            return Reply(404, "<error>Unknown transfer</error>")
        if name in ("DLTransferBlock", "DLSeriesAction"):
            state.update_download(code, lambda r: r["reports"].append({"call": name}))
            return Reply(200, downloads.download_reply(record, app.public_url))
        block_id = fields.get("block_id", "")
        if name == "CompleteBlock":
            state.update_download(code, lambda r: r["completed_blocks"].__setitem__(
                block_id, fields.get("transfer_time_ms", "")))
            return Reply(200, "<success/>")
        if name in ("UpdateDLTransferBlock", "UpdateDLSeriesAction"):
            report = {key: value for key, value in fields.items()
                      if key not in ("username", "accesscode")}
            report["call"] = name
            state.update_download(code, lambda r: r["reports"].append(report))
            return Reply(200, "<success/>")
        # DLSeriesModifications
        changes = record.get("modifications", [])
        for block in record["blocks"]:
            if block["id"] == block_id and block.get("modifications") is not None:
                changes = block["modifications"]
        return Reply(200, formats.modifications_xml(changes))

    # -- uploads -------------------------------------------------------------------------------

    def upload(self, match):
        app = self.server.app
        prefix, code = match.group(1), match.group(2)
        number, part, count = int(match.group(3)), int(match.group(4)), int(match.group(5))
        manual = bool(match.group(6))
        headers = dict(self.headers.items())
        body = self.read_body()
        via = "stream"
        if prefix == "trv":
            body, error = app.take_tarvo_file(headers)
            if error:
                return Reply(404, error, "text/plain")
            via = "tarvo-data"
        try:
            app.state.receive_upload(code, number, part, count, manual, headers, body, via)
        except UploadRejected as rejected:
            if rejected.body.startswith("MD5 Exception"):
                app.state.note_md5_exception(code)
            return Reply(rejected.status, rejected.body, "text/plain")
        return Reply(200, "<success/>")

    def upload_check(self, match):
        record = self.server.app.state.load_transfer(match.group(2))
        number, part, count = int(match.group(3)), int(match.group(4)), int(match.group(5))
        key = "%d/%d" % (number, part) if count else "%d" % number
        if record is not None and key in record["blocks"]:
            return Reply(200, "<success/>")
        return Reply(200, "<incomplete/>")

    def side_upload(self, name, tick, is_log):
        state = self.server.app.state
        headers = dict(self.headers.items())
        body = self.read_body()
        try:
            data = state.check_and_uncompress(headers, body)
        except UploadRejected as rejected:
            return Reply(rejected.status, rejected.body, "text/plain")
        if is_log:
            state.store_log_bundle(name, tick, data)
        else:
            state.store_selftest(name, tick, data)
        return Reply(200, "<success/>")

    # -- downloads -----------------------------------------------------------------------------

    def download_block(self, kind, code, number_text):
        app = self.server.app
        if not number_text.isdigit():
            return Reply(404, "Not found", "text/plain")
        record, path = app.state.block_path(code, int(number_text))
        if path is None or not os.path.exists(path):
            return Reply(404, "<error>Unknown block</error>")
        block = next(b for b in record["blocks"] if b["number"] == int(number_text))
        if kind == "tarvoDownloadSetup":
            target = os.path.join(app.state.tarvo_dir, "%s.%s.dat" % (code, number_text))
            shutil.copyfile(path, target + ".tmp")
            os.replace(target + ".tmp", target)
            return Reply(200, "<success/>")
        return Reply(200, FileBody(path), "application/octet-stream",
                     {"ZTK-FileCount": str(block.get("file_count", 0))})

    def tarvo_end(self, which, code):
        status = "complete" if which == "TarvoDownloadComplete" else "cancelled"
        self.server.app.state.update_download(
            code, lambda r: r["reports"].append({"call": which, "status": status}))
        return Reply(200, "<success/>")

    # -- client API, self-test, control ---------------------------------------------------------

    def upgrade(self):
        setting = self.server.app.state.config().get("upgrade", {})
        status = int(setting.get("http_status", 200))
        if "raw" in setting:
            return Reply(status, setting["raw"], "application/json")
        return Reply(status, json.dumps(setting.get("json", DEFAULT_UPGRADE)), "application/json")

    def selftest_download(self):
        fields = formats.parse_form(self.query)
        size = int(fields.get("size", "100000") or 0)
        pattern = bytes(range(256))
        data = (pattern * (size // 256 + 1))[:size]
        return Reply(200, data, "application/octet-stream")

    def control(self):
        app = self.server.app
        name = self.route_path[len("/_ref/"):]
        if name == "health":
            return Reply(200, "OK", "text/plain")
        if name == "summary":
            return Reply(200, json.dumps(summary(app.state.root), indent=1), "application/json")
        if name == "faults" and self.command == "POST":
            app.faults.set_rules(json.loads(self.read_body() or b"[]"))
            return Reply(200, "OK", "text/plain")
        if name == "download" and self.command == "POST":
            spec = json.loads(self.read_body())
            record = app.add_download(spec)
            return Reply(200, json.dumps({"code": record["code"]}), "application/json")
        return self.not_found()


class HTTPServer(http.server.HTTPServer):
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, app, tls_context):
        self.app = app
        self.tls_context = tls_context
        # Each connection is served on a thread of its own, taken from the threads kept idle.
        self.workers = WorkerPool()
        super().__init__(address, Handler)

    def process_request(self, request, client_address):
        self.workers.submit(self.process_request_thread, request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)

    def server_close(self):
        super().server_close()
        self.workers.stop()

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            request.settimeout(SOCKET_TIMEOUT)
            try:
                tls = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                request.close()
                return
            try:
                super().finish_request(tls, client_address)
            finally:
                # End with close_notify (without waiting for the peer's), so the client sees a
                # clean end of a body that runs to the end of the connection. After a deliberate
                # abort the socket is shut down already and nothing more is sent.
                try:
                    tls.settimeout(0)
                    tls.unwrap()
                except (ssl.SSLError, OSError, ValueError):
                    pass
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass



class App:
    """One running reference server."""

    def __init__(self, state_dir, host="127.0.0.1", port=0, tls=False, cert_dir=None,
                 udp_port=31002, public_url=None, tarvo_dir=None, keep_alive=False):
        self.state = State(state_dir, tarvo_dir)
        # Connections stay open between requests (for a proxy in front); else one per request.
        self.keep_alive = keep_alive
        self.faults = FaultBook(os.path.join(self.state.root, "faults.json"))
        self.stop_event = threading.Event()
        self.tarvo_lock = threading.Lock()
        self.activity_lock = threading.Lock()
        self.activity_write_lock = threading.Lock()
        self.activity_generation = 0
        self.activity_written = 0
        self.in_flight = 0
        self.received = {}
        self.write_activity()
        context = None
        if tls:
            cert_dir = cert_dir or os.path.join(self.state.root, "certs")
            make_certs(cert_dir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(cert_dir, "server.pem"),
                                    os.path.join(cert_dir, "server.key"))
            self.ca_file = os.path.join(cert_dir, "ca.pem")
        else:
            self.ca_file = ""
        self.claim = None
        if host == "auto":
            # A loopback address of its own, where both the port and the UDP port are free.
            self.host, self.claim, (self.http, self.udp) = loopback.choose(
                lambda address: self._bind(address, port, context, udp_port, exact_udp_port=True))
        else:
            self.host = host
            self.http, self.udp = self._bind(host, port, context, udp_port, exact_udp_port=False)
        self.port = self.http.server_address[1]
        scheme = "https" if tls else "http"
        default_port = 443 if tls else 80
        self.url = "%s://%s%s" % (scheme, self.host, "" if self.port == default_port else ":%d" % self.port)
        self.public_url = public_url or self.url
        self.udp_port = None
        if self.udp is not None:
            self.udp.settimeout(0.3)
            self.udp_port = self.udp.getsockname()[1]
        self.threads = []

    def _bind(self, host, port, context, udp_port, exact_udp_port):
        """The HTTP server and the UDP socket (None when udp_port < 0) bound on `host`. The UDP
        port falls back to any free one unless `exact_udp_port`; OSError when a port is taken."""
        http = HTTPServer((host, port), self, context)
        if udp_port is None or udp_port < 0:
            return http, None
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            try:
                udp.bind((host, udp_port))
            except OSError:
                if exact_udp_port:
                    raise
                udp.bind((host, 0))
        except OSError:
            udp.close()
            http.server_close()
            raise
        return http, udp

    def note_activity(self, kind, change):
        """Counts a request of `kind` arriving (+1) or answered (-1); returns the generation of
        the counts. STATE/activity.json tells the requests being answered now (each until its
        line is in requests.log) and the requests received by kind since the start. The
        request's own thread writes it before it goes on: a request under way is counted there,
        and a client that has its answer finds its request counted."""
        with self.activity_lock:
            self.in_flight += change
            if change > 0:
                self.received[kind] = self.received.get(kind, 0) + 1
            self.activity_generation += 1
            generation = self.activity_generation
        self.write_activity_since(generation)
        return generation

    def write_activity_since(self, generation):
        """Makes activity.json hold the counts of `generation` or later: writes the counts as
        they are now unless a write since has done so already."""
        with self.activity_write_lock:
            if self.activity_written < generation:
                self.activity_written = self.write_activity()

    def write_activity(self):
        """Writes the counts once, as they are now; returns their generation."""
        with self.activity_lock:
            text = json.dumps({"in_flight": self.in_flight, "received": self.received},
                              sort_keys=True)
            generation = self.activity_generation
        path = os.path.join(self.state.root, "activity.json")
        replace_file(path, text.encode())
        return generation

    def listening_line(self):
        line = "refserver: listening %s" % self.url
        if self.udp_port is not None:
            line += " udp %s:%d" % (self.host, self.udp_port)
        if self.ca_file:
            line += " ca %s" % self.ca_file
        return line

    def start(self):
        write_json(os.path.join(self.state.root, "server.json"),
                   {"url": self.url, "public_url": self.public_url, "port": self.port,
                    "udp_port": self.udp_port, "ca": self.ca_file, "pid": os.getpid(),
                    "tarvo_dir": self.state.tarvo_dir})
        for target in (lambda: self.http.serve_forever(poll_interval=0.1), self._udp_loop,
                       self._tarvo_loop):
            thread = threading.Thread(target=target, daemon=True)
            thread.start()
            self.threads.append(thread)

    def stop(self):
        self.stop_event.set()
        self.faults.release_stalls()
        self.http.shutdown()
        self.http.server_close()
        for thread in self.threads:
            thread.join(timeout=5)
        if self.udp is not None:
            self.udp.close()

    # -- set-up reply --------------------------------------------------------------------------

    def setup_reply(self, code, blocks_xml):
        setup = {"environment": "vrk", "blocksize": "", "concurrents": "1", "compression": "BZ2",
                 "filebuffersize": "", "inetbuffersize": "", "blockingTimeout": "",
                 "accessurl": "pri=%s" % self.public_url, "extra_xml": ""}
        setup.update(self.state.config().get("setup", {}))
        parts = ["<transferid>%s</transferid>" % code, "<blocks>%s</blocks>" % blocks_xml]
        for name in ("environment", "accessurl", "blockingTimeout", "blocksize", "concurrents",
                     "filebuffersize", "inetbuffersize", "compression"):
            if str(setup.get(name, "")) != "":
                parts.append("<%s>%s</%s>" % (name, setup[name], name))
        parts.append(setup.get("extra_xml", ""))
        ruft = self.state.config().get("ruft")
        if ruft:
            parts.append(self.ruft_xml(ruft))
        return "<setup>%s</setup>\n" % "".join(parts)

    def ruft_xml(self, ruft):
        """The RUFT parameters of the set-up reply: RUFT on for the modules named, tvcp's server
        (the --host that tvcp.conf maps to this server's tarvo folder) and the UDP test's time-out."""
        values = [("tarvo.enabled", "true"), ("tarvo.modules", ruft.get("modules", "*")),
                  ("tarvo.accessurl", "pri=%s" % self.public_url),
                  ("tarvo.server.address", ruft.get("address", self.host)),
                  ("tarvo.server.username", ruft.get("user", "")),
                  ("tarvo.server.password", ruft.get("password", "")),
                  ("tarvo.target.rate", ruft.get("target_rate", 100000)),
                  ("tarvo.minimum.rate", ruft.get("min_rate", 5000)),
                  ("tarvo.transfer.policy", ruft.get("policy", "fair")),
                  ("tarvo.encryption.method", ruft.get("encryption", "none"))]
        text = "<tarvoparameters>%s</tarvoparameters>" % "".join(
            "<%s>%s</%s>" % (name, escape(str(value)), name) for name, value in values)
        if ruft.get("udp_timeout") is not None:
            text += "<UdpTest><UdpTest.Timeout>%d</UdpTest.Timeout></UdpTest>" % int(ruft["udp_timeout"])
        return text

    # -- downloads -----------------------------------------------------------------------------

    def add_download(self, spec):
        return add_download(self.state, spec, self.public_url)

    # -- UDP reachability ----------------------------------------------------------------------

    def _udp_loop(self):
        while self.udp is not None and not self.stop_event.is_set():
            try:
                data, peer = self.udp.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            rule = self.faults.take("portcheck") if data.startswith(b"PORTCHECK") else None
            answer = b"SUCCESS\r\n"
            if not data.startswith(b"PORTCHECK"):
                answer = b"UNKNOWN\r\n"
            if rule:
                if rule.get("action") == "stall":
                    rule["_released"].wait(float(rule.get("seconds", 30)))
                elif rule.get("reply") is not None:
                    answer = rule["reply"].encode("latin-1")
                else:
                    answer = None
            if answer is not None:
                try:
                    self.udp.sendto(answer, peer)
                except OSError:
                    pass
            self.state.log_request("UDP", data[:16].decode("latin-1", "replace"),
                                   0 if answer is None else 200, len(data),
                                   0 if answer is None else len(answer), "portcheck",
                                   "fault=%s" % rule.get("action", "refuse") if rule else "")

    # -- RUFT inbox ----------------------------------------------------------------------------

    def take_tarvo_file(self, headers):
        """The data file tvcp delivered for a headers-only upload: (bytes, error text)."""
        name = _header(headers, "tarvo-file-name").replace("\\", "/").rsplit("/", 1)[-1]
        if not name or name in (".", ".."):
            return None, "no tarvo-file-name"
        path = os.path.join(self.state.tarvo_dir, name)
        if not os.path.exists(path):
            return None, "tarvo file %s has not arrived" % name
        with open(path, "rb") as handle:
            data = handle.read()
        expected = _header(headers, "tarvo-content-length")
        if expected.isdigit() and int(expected) != len(data):
            return None, "tarvo file %s has %d bytes, expected %s" % (name, len(data), expected)
        os.remove(path)
        return data, ""

    def _tarvo_loop(self):
        """Runs the header files of "Tarvo-Everything" uploads once their data file is there."""
        while not self.stop_event.wait(0.3):
            self.run_tarvo_headers()

    def run_tarvo_headers(self):
        """One pass over the header files in the RUFT folder (one pass at a time)."""
        with self.tarvo_lock:
            try:
                names = sorted(os.listdir(self.state.tarvo_dir))
            except OSError:
                return
            for name in names:
                if name.endswith(".hdr"):
                    self._run_header_file(os.path.join(self.state.tarvo_dir, name))

    def _run_header_file(self, path):
        try:
            with open(path, "rb") as handle:
                text = handle.read().decode("latin-1")
        except OSError:
            return
        headers = {}
        for line in text.split("\r\n"):
            name, sep, value = line.partition(": ")
            if sep:
                headers[name] = value
        uri = _header(headers, "ZTK-URI")
        match = UPLOAD_PATH.match(uri)
        data, error = self.take_tarvo_file(headers)
        if data is None and "has not arrived" in error:
            return
        status = 200
        if match and data is not None:
            try:
                self.state.receive_upload(match.group(2), int(match.group(3)),
                                          int(match.group(4)), int(match.group(5)),
                                          bool(match.group(6)), headers, data, "tarvo-everything")
            except UploadRejected as rejected:
                status = rejected.status
        else:
            status = 400
        os.remove(path)
        self.state.log_request("TARVO", uri or os.path.basename(path), status,
                               len(data or b""), 0, "tarvo-everything")


def add_download(state, spec, public_url):
    """Adds a download offer from a JSON-like spec:
    {"code", "folder" | "upload", "layout", "block_size", "localstorage", "dlloc", "reply": {},
     "modifications": [[tag, value], ...], "names": true, "offer": "all" | "incomplete"}"""
    if spec.get("upload"):
        files = [(name, path) for name, path in state.transfer_files(spec["upload"])]
        if not files:
            raise ValueError("upload %s has no files" % spec["upload"])
    else:
        # A folder that is not there (a typo in a recipe's path) would offer a download of no
        # files, which an agent fetches as a success of nothing.
        folder = spec.get("folder")
        if not folder or not os.path.isdir(folder):
            raise ValueError("the folder %r does not exist (or is no folder): no download was added" % folder)
        files = downloads.collect_folder(folder)
    return downloads.create_download(
        state, files, code=spec.get("code"), layout=spec.get("layout", "standard"),
        block_size=int(spec.get("block_size", downloads.DEFAULT_BLOCK_SIZE)),
        localstorage=spec.get("localstorage", ""), dlloc=spec.get("dlloc", "{localstorage}"),
        reply=spec.get("reply"), modifications=spec.get("modifications"),
        public_url=public_url, names=spec.get("names", True), keep=spec.get("keep", False),
        offer=spec.get("offer", "all"))


def make_certs(out_dir):
    import subprocess
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          "make-certs.sh")
    subprocess.run(["bash", script, out_dir], check=True)
    return os.path.join(out_dir, "ca.pem")


def summary(root):
    """What the server received, read from the state folder alone."""
    result = {"transfers": {}, "downloads": {}, "logs": [], "selftest": [], "requests": {}}
    base = os.path.join(root, "transfers")
    for code in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        record = read_json(os.path.join(base, code, "transfer.json"), {}) or {}
        manifest = read_json(os.path.join(base, code, "manifest.json"), {}) or {}
        result["transfers"][code] = {
            "status": record.get("status"), "user": record.get("user"),
            "expected_dicom_files": record.get("expected_dicom_files"),
            "expected_manual_files": record.get("expected_manual_files"),
            "blocks": sorted(record.get("blocks", {})), "errors": record.get("errors", []),
            "problems": record.get("problems", []),
            "md5_exceptions": record.get("md5_exceptions", 0),
            "files": {name: {"size": entry.get("size"), "md5": entry.get("md5"),
                             "md5_ok": entry.get("md5_ok")} for name, entry in manifest.items()}}
    base = os.path.join(root, "downloads")
    for code in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        record = read_json(os.path.join(base, code, "download.json"), {}) or {}
        result["downloads"][code] = {
            "status": record.get("status"), "blocks": len(record.get("blocks", [])),
            "completed_blocks": record.get("completed_blocks", {}),
            "errors": record.get("errors", []), "reports": record.get("reports", [])}
    for sub in ("logs", "selftest"):
        folder = os.path.join(root, sub)
        if os.path.isdir(folder):
            result[sub] = sorted(os.listdir(folder))
    try:
        with open(os.path.join(root, "requests.log")) as handle:
            for line in handle:
                words = line.split()
                if len(words) >= 7:
                    key = "%s %s" % (words[6], words[3])
                    result["requests"][key] = result["requests"].get(key, 0) + 1
    except OSError:
        pass
    return result
