"""The server's reading of request header lines gives what http.server's own parser gives."""

import http.client
import io
import random
import socket
import unittest
from urllib.parse import urlparse

import support  # noqa: F401 (puts the server's package on the path)
from refserver.headers import MAX_HEADERS, MAX_LINE, HeaderError, read_headers


def both(block):
    """(ours, http.client's) for the header block `block`, each read from a stream that goes on
    with a body, and what each left unread."""
    ours_stream, theirs_stream = io.BytesIO(block + b"BODY"), io.BytesIO(block + b"BODY")
    ours = read_headers(ours_stream)
    theirs = http.client.parse_headers(theirs_stream)
    return ours, theirs, ours_stream.read(), theirs_stream.read()


class Headers(unittest.TestCase):
    def assert_same(self, block, names=()):
        ours, theirs, ours_rest, theirs_rest = both(block)
        self.assertEqual(ours.items(), theirs.items(), block)
        self.assertEqual(ours_rest, theirs_rest, block)
        for name in set(names) | {n for n, _ in theirs.items()}:
            for variant in (name, name.lower(), name.upper()):
                self.assertEqual(ours.get(variant), theirs.get(variant), (block, variant))
                self.assertEqual(ours.get(variant, "-"), theirs.get(variant, "-"), (block, variant))
                self.assertEqual(ours[variant], theirs[variant], (block, variant))
                self.assertEqual(variant in ours, variant in theirs, (block, variant))

    def test_cases(self):
        cases = [
            b"\r\n",
            b"Host: a\r\nContent-Length: 12\r\n\r\n",
            b"content-length:7\r\nCONNECTION:   close  \r\n\r\n",  # blanks before go, after stay
            b"X-A: 1\r\nx-a: 2\r\nX-A: 3\r\n\r\n",  # the first of a repeated name wins
            b"X-A: one\r\n  two\r\n\tthree\r\nX-B: b\r\n\r\n",  # folded lines
            b"  leading fold\r\nX-A: 1\r\n\r\n",  # a fold with nothing before it is dropped
            b"X-A: 1\r\nno colon here\r\nX-B: 2\r\n\r\n",  # the rest after a non-header
            b"X-A: 1\r\nBad Name: 2\r\nX-B: 3\r\n\r\n",
            b": empty name\r\nX-A:\r\nX-B: \r\n\r\n",
            b"X-A: a:b: c\r\nX-Latin: caf\xe9\r\n\r\n",
            b"Unix: 1\nX-A: lf only\n\n",
            b"X-A: no end",  # the stream ends before the empty line
        ]
        for block in cases:
            with self.subTest(block=block):
                self.assert_same(block, names=("X-A", "Missing"))

    def test_random_blocks(self):
        chooser = random.Random(20261215)
        names = ["Host", "Content-Length", "Connection", "Expect", "X-A", "x-a", "Compression-MD5",
                 "", "Bad Name", "tarvo-file-name"]
        value_chars = [chr(c) for c in range(0x20, 0x7f)] + ["\t", "\xe9", "\xff"]
        for _ in range(500):
            lines = []
            for _ in range(chooser.randrange(0, 12)):
                shape = chooser.random()
                value = "".join(chooser.choice(value_chars) for _ in range(chooser.randrange(0, 20)))
                if shape < 0.1:
                    lines.append(chooser.choice(" \t") + value)
                elif shape < 0.15:
                    lines.append(value.replace(":", ""))
                else:
                    lines.append("%s:%s%s" % (chooser.choice(names), chooser.choice(["", " ", "\t "]),
                                              value))
            end = chooser.choice(["\r\n", "\n"])
            block = "".join(line + end for line in lines).encode("latin-1") + end.encode()
            with self.subTest(block=block):
                if block.startswith(b"From "):
                    continue  # a mailbox "From " line means something to the email parser only
                self.assert_same(block)

    def test_limits(self):
        too_long = b"X-A: " + b"v" * MAX_LINE + b"\r\n\r\n"
        longest = b"X-A: " + b"v" * (MAX_LINE - 7) + b"\r\n\r\n"
        # (block, the error http.client raises or None); the empty line counts as a line.
        cases = [(b"".join(b"X-%d: v\r\n" % n for n in range(count)) + b"\r\n",
                  http.client.HTTPException if count >= MAX_HEADERS else None)
                 for count in (MAX_HEADERS - 1, MAX_HEADERS, MAX_HEADERS + 1)]
        cases += [(too_long, http.client.LineTooLong), (longest, None)]
        for block, error in cases:
            with self.subTest(block=block[:20], size=len(block)):
                if error is None:
                    self.assert_same(block)
                    continue
                with self.assertRaises(HeaderError) as caught:
                    read_headers(io.BytesIO(block))
                self.assertEqual(caught.exception.status, 431)
                with self.assertRaises(error) as expected:
                    http.client.parse_headers(io.BytesIO(block))
                self.assertEqual(str(caught.exception), str(expected.exception))


class Answers(support.ServerCase):
    """What the server answers a request line or header block it refuses, as http.server does."""
    tls = False

    def exchange(self, request):
        """The reply's first line and the rest, read until the server closes."""
        address = urlparse(self.server.url)
        with socket.create_connection((address.hostname, address.port), timeout=support.GUARD_S) as s:
            s.sendall(request)
            reply = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                reply += piece
                if request.startswith(b"PUT") and b"100 Continue" in reply:
                    s.sendall(b"abc")
                    request = b""
        return reply.split(b"\r\n", 1)[0].decode("latin-1"), reply

    def test_refusals_and_continue(self):
        many = b"".join(b"X-%d: v\r\n" % n for n in range(MAX_HEADERS))
        # (request, the reply's first line); a request line that names no usable version is
        # answered as HTTP/0.9, with the error page alone.
        cases = [
            (b"GET /_ref/health HTTP/1.1\r\nHost: a\r\nconnection: CLOSE\r\n\r\n", "HTTP/1.1 200 OK"),
            (b"GET /_ref/health\r\n\r\n", "HTTP/1.1 200 OK"),
            (b"GET /_ref/health HTTP/1.1\r\n" + many + b"\r\n", "HTTP/1.1 431 Too many headers"),
            (b"GET /_ref/health HTTP/1.1\r\nX: " + b"v" * MAX_LINE + b"\r\n\r\n",
             "HTTP/1.1 431 Line too long"),
            (b"GET /_ref/health a HTTP/1.1\r\n\r\n",
             "HTTP/1.1 400 Bad request syntax ('GET /_ref/health a HTTP/1.1')"),
            (b"GET /_ref/health HTTP/x.1\r\n\r\n", "<!DOCTYPE HTML>"),
            (b"GET /_ref/health HTTP/2.0\r\n\r\n", "<!DOCTYPE HTML>"),
            (b"PUT /_ref/health\r\n\r\n", "<!DOCTYPE HTML>"),
        ]
        for request, first in cases:
            with self.subTest(request=request[:40]):
                self.assertEqual(self.exchange(request)[0].split("\n")[0], first)
        for request, code in ((cases[-3][0], 400), (cases[-2][0], 505), (cases[-1][0], 400)):
            self.assertIn(b"Error code: %d" % code, self.exchange(request)[1])
        # A body announced with "Expect: 100-continue" is asked for, then answered.
        first, reply = self.exchange(b"PUT /upl/test/name/1 HTTP/1.1\r\nContent-Length: 3\r\n"
                                     b"Expect: 100-continue\r\nConnection: close\r\n\r\n")
        self.assertEqual(first, "HTTP/1.1 100 Continue")
        self.assertIn(b"\r\n\r\nHTTP/1.1 200 OK\r\n", reply)


if __name__ == "__main__":
    unittest.main()
