"""The header lines of a request, read without the email package: http.server's parser builds a
whole email message per request, a large part of the server's time for a short request. The
result is the same: names as sent, values with leading blanks and the line end taken off, and the
first of repeated names wins a lookup."""

import re

MAX_LINE = 65536
MAX_HEADERS = 100
# A header line as the email parser takes it: a name of visible characters other than ":", then ":".
HEADER_LINE = re.compile(r"[\041-\071\073-\176]*:")


class HeaderError(Exception):
    """A header line too long, or too many lines: answered `status` with `reason`."""

    status = 431

    def __init__(self, reason, detail):
        super().__init__(detail)
        self.reason = reason


class RequestHeaders:
    """Header lines in the order sent; looked up by name regardless of case."""

    def __init__(self, pairs):
        self._pairs = pairs
        self._first = {}
        for name, value in pairs:
            self._first.setdefault(name.lower(), value)

    def get(self, name, default=None):
        return self._first.get(name.lower(), default)

    def __getitem__(self, name):
        return self._first.get(name.lower())

    def __contains__(self, name):
        return name.lower() in self._first

    def items(self):
        return list(self._pairs)

    def keys(self):
        return [name for name, _ in self._pairs]

    def __len__(self):
        return len(self._pairs)

    def __str__(self):
        return "".join("%s: %s\n" % pair for pair in self._pairs) + "\n"


def read_headers(stream):
    """Reads header lines from `stream` up to the empty line (or the end). Raises HeaderError."""
    pairs = []
    count = 0
    ended = False
    last = None
    while True:
        line = stream.readline(MAX_LINE + 1)
        if len(line) > MAX_LINE:
            raise HeaderError("Line too long",
                              "got more than %d bytes when reading header line" % MAX_LINE)
        count += 1  # the empty line counts too, as http.server counts it
        if count > MAX_HEADERS:
            raise HeaderError("Too many headers", "got more than %d headers" % MAX_HEADERS)
        if line in (b"\r\n", b"\n", b""):
            break
        if ended:
            continue
        text = line.decode("iso-8859-1")
        if text[0] in " \t":  # a folded line continues the value before it, line end and all
            if last is not None:
                last[1] += text
            continue
        if not HEADER_LINE.match(text):
            ended = True  # as the email parser: what follows a line that is no header is body
            continue
        name, _, value = text.partition(":")
        last = None  # a line with no name is dropped with its folds, as the email parser does
        if name:
            last = [name, value.lstrip(" \t")]
            pairs.append(last)
    return RequestHeaders([(name, value.rstrip("\r\n")) for name, value in pairs])
