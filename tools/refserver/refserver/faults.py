"""Fault rules, set per run by STATE/faults.json or by POST /_ref/faults.

The file holds a list of rules (or {"rules": [...]}); each rule:
  kind     request kind it applies to ("upload", "SetupTransfer", "dl", "portcheck", ... or "*")
  path     optional: the rule applies only to requests for this path (without the query; one
           block: "/dl/CODE/3"); such a rule counts its own requests
  nth      the first request of that kind (1-based, counted since the rules were set) it hits;
           default 1
  times    how many requests from the nth on it hits; 0 = every one; default 1
  action   "status"  reply `status` (default 500) with `body` (and the header lines of
                     `headers`, an object: {"Location": "http://..."} makes a redirect)
           "md5"     reply 500 "MD5 Exception" (uploads: the body is read and not stored)
           "close"   close the connection in the middle of a body: `phase` "request" reads half
                     the request body and closes (default for uploads), "reply" sends the head
                     and half the reply body and closes
           "drop"    close the connection without reading the body or answering; `phase`
                     "after": do the work (a completion is taken), then close without answering
           "refuse-repeat"  CompleteTransfer / CancelTransfer of a transfer that has that end
                     already: 409 "<error>Transfer already complete</error>" (or "cancelled");
                     the first one is taken as usual
           "stall"   wait `seconds` (default 30) `phase` "before" (default) or "after" the work,
                     then go on; a stall ends early once the rules are replaced (or the
                     server stops), so a test holds a request exactly as long as it needs
           "chunked" send the reply with chunked transfer coding (`chunk` bytes per chunk)
           "damage"  change one bit of the reply body at byte `at` (default: its middle)
           "item"    a standard download block with item `item` (from 0) changed as another
                     fetch might bring it: its metadata replaced by `meta` ("" for none) and/or
                     its data cut to the first `size` bytes, its MD5 made to match
           "refuse"  PORTCHECK: no answer; with `reply` set, answer that text instead
"""

import json
import os
import threading
import time


class FaultBook:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.rules = []
        self.counts = {}
        self.stamp = None
        # Set when the rules in force are replaced: the stalls they began end then.
        self.released = threading.Event()

    def release_stalls(self):
        """Ends every stall under way (the server stops)."""
        with self.lock:
            self.released.set()

    def set_rules(self, rules):
        """Replaces the rules and writes them to the file, so that they last for the run."""
        with self.lock:
            tmp = self.path + ".tmp"
            with open(tmp, "w") as handle:
                json.dump(rules, handle)
            os.replace(tmp, self.path)
            self._set(rules)
            self.stamp = os.stat(self.path).st_mtime_ns

    def _set(self, rules):
        if isinstance(rules, dict):
            rules = rules.get("rules", [])
        self.rules = [dict(rule) for rule in rules or []]
        self.counts = {}
        self.released.set()
        self.released = threading.Event()

    def _reload(self):
        try:
            stamp = os.stat(self.path).st_mtime_ns
        except OSError:
            if self.stamp is not None:
                self._set([])
                self.stamp = None
            return
        if stamp != self.stamp:
            try:
                with open(self.path) as handle:
                    rules = json.load(handle)
            except (OSError, ValueError):
                rules = []
            self._set(rules)
            self.stamp = stamp

    def take(self, kind, path=""):
        """Counts one request of `kind` (to `path`) and returns the rule that hits it, or None.
        The rule returned carries "_released", the event that ends its stall."""
        with self.lock:
            self._reload()
            kind_count = self.counts[kind] = self.counts.get(kind, 0) + 1
            hit = None
            for index, rule in enumerate(self.rules):
                if rule.get("kind", "*") not in (kind, "*"):
                    continue
                count = kind_count
                if rule.get("path"):
                    if rule["path"] != path:
                        continue
                    key = (index, "path")
                    count = self.counts[key] = self.counts.get(key, 0) + 1
                if hit is not None:
                    continue  # counted for later, but the first rule that hits wins
                nth = int(rule.get("nth", 1))
                times = int(rule.get("times", 1))
                if count >= nth and (times == 0 or count < nth + times):
                    hit = dict(rule, _released=_Release(self, self.released))
            return hit


class _Release:
    """What ends a stall: its time, or the rules it came from being replaced. The rules are
    replaced by another process (`run faults`) writing the file, so a stall looks at the file while
    it waits: it ends then, not only when the next request happens to read the new rules."""

    POLL_S = 0.1

    def __init__(self, book, event):
        self.book = book
        self.event = event

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.event.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if self.event.wait(min(left, self.POLL_S)):
                break
            with self.book.lock:
                self.book._reload()
        return True
