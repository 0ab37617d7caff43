"""Starts a reference server in a child process and talks to it with curl."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
RUN = os.path.join(TOP, "run")
sys.path.insert(0, TOP)

from refserver import formats  # noqa: E402,F401

# How long a test waits for the server or curl: a guard against hanging only.
GUARD_S = 300


def wait_until(condition, every=0.02):
    """Polls `condition` until it holds or the guard runs out; whether it held."""
    deadline = time.monotonic() + GUARD_S
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(every)
    return True


class ServerProcess:
    def __init__(self, state, tls=True, host="127.0.0.1", extra=()):
        self.state = state
        command = [sys.executable, RUN, "--state", state, "--host", host, "--port", "0",
                   "--udp-port", "0"] + list(extra)
        if tls:
            command.append("--tls")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline().split()
        # refserver: listening URL udp HOST:PORT [ca PATH]
        if len(line) < 3 or line[1] != "listening":
            raise RuntimeError("server did not start: %s %s" % (line, self.process.stderr.read()))
        self.url = line[2]
        self.udp_host, self.udp_port = line[4].rsplit(":", 1)
        self.udp_port = int(self.udp_port)
        self.ca = line[6] if len(line) > 6 else ""

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, _ = self.process.communicate(timeout=GUARD_S)
        return self.process.returncode, out


class ServerCase(unittest.TestCase):
    """One server (with TLS) per test class, in a temporary state folder."""
    tls = True

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="refserver-test-")
        cls.state = os.path.join(cls.temp, "state")
        cls.server = ServerProcess(cls.state, tls=cls.tls)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            shutil.rmtree(cls.temp, ignore_errors=True)

    def curl_command(self, method, path, files, has_data=False, headers=(), extra=()):
        command = ["curl", "-sS", "-X", method] + list(files) + ["-w", "%{http_code}",
                                                                 "--max-time", str(GUARD_S)]
        if self.server.ca:
            command += ["--cacert", self.server.ca]
        for header in headers:
            command += ["-H", header]
        if has_data:
            command += ["--data-binary", "@-"]
        return command + list(extra) + [self.server.url + path]

    def curl_in_background(self, method, path, data, headers=()):
        """A request under way while the test goes on; its reply is thrown away."""
        process = subprocess.Popen(
            self.curl_command(method, path, ["-o", os.devnull], True, headers),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        process.stdin.write(data)
        process.stdin.close()
        return process

    def curl(self, method, path, data=None, headers=(), output=None, extra=()):
        """Returns (curl exit code, HTTP status, body bytes, response headers text)."""
        # Files of this call alone: a test may run requests from two threads at once.
        files = tempfile.mkdtemp(prefix="curl-", dir=self.temp)
        out = output or os.path.join(files, "body")
        head = os.path.join(files, "head")
        command = self.curl_command(method, path, ["-o", out, "-D", head], data is not None,
                                    headers, extra)
        result = subprocess.run(command, input=data, capture_output=True)
        body = b""
        if os.path.exists(out) and output is None:
            with open(out, "rb") as handle:
                body = handle.read()
        head_text = ""
        if os.path.exists(head):
            with open(head, "rb") as handle:
                head_text = handle.read().decode("latin-1")
        shutil.rmtree(files)
        status = int(result.stdout or b"0")
        return result.returncode, status, body, head_text

    def api(self, name, fields, post=True):
        body = "&".join("%s=%s" % (k, v) for k, v in fields.items()).encode("latin-1")
        if post:
            return self.curl("POST", "/Dovrel/API/Transfer/" + name, data=body,
                             headers=["Content-Type: application/x-www-form-urlencoded"])
        return self.curl("GET", "/Dovrel/API/Transfer/%s?%s" % (name, body.decode("latin-1")))

    def put_block(self, path, data, state="NONE", bad_md5=False):
        body = formats.compress(state, data)
        original_md5 = formats.md5_hex(data) if not bad_md5 else "0" * 32
        headers = ["Content-Type: application/octet-stream", "Compression-State: " + state,
                   "Original-MD5: " + original_md5, "Original-Length: %d" % len(data),
                   "ZTK-User: tester"]
        if state in ("BZ2", "ZLIB"):
            headers.append("Compression-MD5: " + formats.md5_hex(body))
        return self.curl("PUT", path, data=body, headers=headers)
