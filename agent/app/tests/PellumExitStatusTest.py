#!/usr/bin/env python3
"""Pellum as a program: its exit status for each kind of failure, Ctrl-C on a pseudo-terminal
while it waits on a stalled server, and the end of a download without anybody to read its dialog.

Real peers only: the reference server over TLS on its own loopback address (with fault rules for a
refused set-up and a stalled reply), an address where nothing listens, a listener whose accept
queue is full (a connect that never completes), and a CA that did not sign the server; the two
other addresses are this test's own too. Waits have limits of minutes, as guards only: a stall
lasts an hour, so that a run that ends at all was ended by Ctrl-C.
"""

import glob
import importlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from urllib.parse import urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pellum_terminal  # noqa: E402

SAMPLES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
# pyte and pydicom come from Debian's packages (tools/install-deps.sh): reachable also when another
# Python runs the tests, after that Python's own modules.
if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")
CONFIG = {}
# How long a run may take before the test gives up on it: a guard against hanging only.
GUARD_S = 240
# A stall the server holds: longer than any guard.
STALL_S = 3600

# The exit statuses README lists.
SUCCESS, BAD_ARGUMENTS, UNREACHABLE, CERTIFICATE, REFUSED, FAILED, INTERRUPTED = 0, 2, 3, 4, 5, 6, 130

# The start of the next step a failure box gives, by exit status (README's "When it fails").
NEXT_STEP = {
    UNREACHABLE: "check the server's name, the network and the proxy",
    CERTIFICATE: "check the machine's date and the server's name",
    REFUSED: "ask the server's web page for a new transfer",
    FAILED: "mend the cause the message names",
}


class PellumExitStatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The reference server's way of taking loopback addresses of one's own.
        sys.path.insert(0, os.path.dirname(CONFIG["refserver"]))
        cls.loopback = importlib.import_module("refserver.loopback")
        cls.state = CONFIG["state"]
        with open(os.path.join(cls.state, "server.json")) as handle:
            server = json.load(handle)
        cls.host = urlparse(server["url"]).hostname
        cls.ca = server["ca"]

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pellum-exit-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.addCleanup(self.faults, [])
        for sub in ("registry", "tmp", "source/series1", "out"):
            os.makedirs(os.path.join(self.work, sub))
        for name in ("CT_small.dcm", "MR_small.dcm"):
            shutil.copy(os.path.join(SAMPLES, name), os.path.join(self.work, "source/series1"))
        self.faults([])

    def refserver(self, *arguments):
        return subprocess.run([sys.executable, CONFIG["refserver"], *arguments, "--state", self.state],
                              check=True, capture_output=True, text=True).stdout.strip()

    def faults(self, rules):
        self.refserver("faults", json.dumps(rules))

    def download_code(self):
        return self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                              "--localstorage", os.path.join(self.work, "out", "folder"),
                              "--dlloc", "{localstorage}")

    def wait_listening(self, process, port):
        """Waits until `process` listens on 127.0.0.1:`port`; fails when it ends first."""
        while True:
            self.assertIsNone(process.poll(), "%s did not start" % process.args[0])
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                return
            except ConnectionRefusedError:
                time.sleep(0.05)

    def environment(self, ca=None):
        env = dict(os.environ)
        env.update(SSL_CERT_FILE=ca or self.ca, PEROVEX_REGISTRY_DIR=os.path.join(self.work, "registry"),
                   TMPDIR=os.path.join(self.work, "tmp"), TERM="dumb")
        return env

    def run_plain(self, arguments, ca=None):
        """Runs Pellum as a script would: no terminal, nobody to answer. Nobody can read the dialog,
        so the run ends as soon as its work has ended, not when the finished dialog would close by
        itself five minutes later."""
        try:
            return subprocess.run([CONFIG["pellum"], *arguments], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, env=self.environment(ca), timeout=GUARD_S)
        except subprocess.TimeoutExpired as expired:
            self.fail("Pellum did not end by itself:\n%s" % str(expired.stderr)[-2000:])

    def test_each_kind_of_failure_has_its_own_exit_status(self):
        untrusted = os.path.join(self.work, "other-ca.pem")
        shutil.copy("/etc/ssl/certs/ca-certificates.crt", untrusted)
        nothing, held = self.loopback.refusing(443)  # a connection there is refused
        self.addCleanup(lambda: [held_socket.close() for held_socket in held])
        cases = [
            ("no task on the command line", [], None, [], BAD_ARGUMENTS),
            ("a download line without its code", ["-download", self.host, "443"], None, [], BAD_ARGUMENTS),
            ("a transfer file that is not there", ["-file", os.path.join(self.work, "gone.vrk")], None, [],
             BAD_ARGUMENTS),
            ("nothing listening", ["-download", nothing, "443", "{unknown}", "jane"], None, [], UNREACHABLE),
            ("a certificate no trusted CA signed", ["-download", self.host, "443", "{code}", "jane"],
             untrusted, [], CERTIFICATE),
            ("the server refuses the set-up", ["-download", self.host, "443", "{code}", "jane"], None,
             [{"kind": "CheckTransfer", "times": 0, "action": "status", "status": 401, "body": "no"}],
             REFUSED),
            ("a download whose folder the agent refuses",
             ["-download", self.host, "443", "{unsafe}", "jane"], None, [], FAILED),
            ("a download that arrives", ["-download", self.host, "443", "{code}", "jane"], None, [], SUCCESS),
            # The study is here but the server never confirms the end: not a success.
            ("a download whose completion the server never takes",
             ["-download", self.host, "443", "{code}", "jane"], None,
             [{"kind": "CompleteTransfer", "times": 0, "action": "status", "status": 500, "body": "no"}], FAILED),
            ("a download whose completion the server refuses once",
             ["-download", self.host, "443", "{code}", "jane"], None,
             [{"kind": "CompleteTransfer", "action": "status", "status": 500, "body": "no"}], SUCCESS),
            # A completion taken whose answer was lost, its repeat refused: whatever the refusal's
            # words, the state of the transfer cannot be learned from the server, so no success.
            *[("a download whose completion's repeat is refused: %s" % words,
               ["-download", self.host, "443", "{code}", "jane"], None,
               [{"kind": "CompleteTransfer", "action": "drop", "phase": "after"}, repeat], FAILED)
              for words, repeat in (
                  ("as repeated", {"kind": "CompleteTransfer", "nth": 2, "times": 0, "action": "refuse-repeat"}),
                  *[("%d %s" % (status, body),
                     {"kind": "CompleteTransfer", "nth": 2, "times": 0, "action": "status", "status": status,
                      "body": body})
                    for status, body in ((409, "<error>Transfer has already been completed</error>"),
                                         (400, "Transfer is complete"),
                                         (409, '{"error":"already_complete"}'),
                                         (409, "<error>Transfer is not complete and so not already complete</error>"))])],
            # A completion refused for a reason of the server's own: its words quoted (markup left out, a
            # code masked, controls as signs, cut), its next step the server's page or an administrator.
            *[("a completion refused for a reason of the server's: %s" % name,
               ["-download", self.host, "443", "{code}", "jane"], None,
               [{"kind": "CompleteTransfer", "times": 0, "action": "status", "status": status, "body": body}],
               FAILED)
              for name, status, body in (
                  ("locked", 409, "<error>Transfer is locked by the administrator</error>"),
                  ("naming its code", 403, "<error>Transfer {code} is closed\x1b[2J</error>"),
                  ("at length", 410, "<error>" + "gone " * 100 + "</error>"))],
            # Study data only over TLS: a plain address for the blocks is refused before any request.
            ("a download reply naming a plain address", ["-download", self.host, "443", "{plain}", "jane"], None,
             [], REFUSED),
            ("a download whose blocks have plain addresses",
             ["-download", self.host, "443", "{plain_blocks}", "jane"], None, [], REFUSED),
            # A redirect is never followed, nor asked again without end: the block fails, in words.
            ("a block answered with a redirect", ["-download", self.host, "443", "{code}", "jane"], None,
             [{"kind": "dl", "times": 0, "action": "status", "status": 302, "body": "moved"}], FAILED),
            # A redirect to a plain address: the block cannot be fetched from there, a refusal.
            ("a block redirected to a plain address", ["-download", self.host, "443", "{code}", "jane"], None,
             [{"kind": "dl", "times": 0, "action": "status", "status": 302, "body": "moved",
               "headers": {"Location": "http://%s:8080/dl/x/1" % self.host}}], REFUSED),
            ("a block of a transfer file redirected to a plain address", ["-noupgrade", "-file", "{code_file}"],
             None,
             [{"kind": "dl", "times": 0, "action": "status", "status": 302, "body": "moved",
               "headers": {"Location": "http://%s:8080/dl/x/1" % self.host}}], REFUSED),
            ("a transfer file whose blocks have plain addresses", ["-noupgrade", "-file", "{plain_blocks_file}"],
             None, [], REFUSED),
            ("a transfer file whose reply names a plain backup", ["-noupgrade", "-file", "{plain_backup_file}"],
             None, [], SUCCESS),
            # A plain backup beside the https primary is dropped: the download uses the primary.
            ("a download reply naming a plain backup",
             ["-download", self.host, "443", "{plain_backup}", "jane"], None, [], SUCCESS),
            # Plain primaries beside an https backup: the backup serves as the primary, never an
            # empty host.
            ("a download reply naming plain primaries and an https backup",
             ["-download", self.host, "443", "{plain_primary}", "jane"], None, [], SUCCESS),
            ("a transfer file whose reply names plain primaries and an https backup",
             ["-noupgrade", "-file", "{plain_primary_file}"], None, [], SUCCESS),
            # A list that names no address: nothing to connect to, refused before any request.
            ("a download reply naming no address", ["-download", self.host, "443", "{nowhere}", "jane"], None,
             [], REFUSED),
            # An address without a host is no address: the backup serves; with none left, refused.
            *[("a download reply naming %s" % lists, ["-download", self.host, "443", "{%s}" % key, "jane"], None,
               [], expected)
              for key, lists, expected in (
                  ("hostless_primary", "a primary without a host and an https backup", SUCCESS),
                  ("hostless_slash", "a primary of a slash alone and an https backup", SUCCESS),
                  ("hostless_only", "addresses without a host alone", REFUSED),
                  ("hostless_plain", "one address without a host", REFUSED))],
        ]
        # Where the plain block addresses point: a listener that must never see a connection.
        listener, plain_url = self.unvisited_listener()
        gone = os.path.join(self.work, "gone.vrk")
        screen = {
            "a transfer file that is not there": [
                "The transfer file <%s> cannot be used: it cannot be opened (No such file or directory)" % gone],
            # The cause names the server it is about.
            "nothing listening": ["Reason: Connection refused (server %s, port 443)" % nothing],
            "the server refuses the set-up": ["Reason: the server answered 401 (Unauthorized)"],
            "a download reply naming a plain address": ["not secured (not https)"],
            "a download whose blocks have plain addresses": ["not secured (not https)"],
            "a block answered with a redirect": ["HTTP status 302 after 1 attempt(s)"],
            "a block redirected to a plain address": [
                "the server sent it (HTTP status 302) to an address that is not secured (not https)"],
            "a block of a transfer file redirected to a plain address": [
                "the server sent it (HTTP status 302) to an address that is not secured (not https)"],
            "a transfer file whose blocks have plain addresses": ["not secured (not https)"],
            "a download reply naming no address": ["Reason: the server's reply names no address for the study data"],
            "a download reply naming addresses without a host alone": [
                "Reason: the server's reply names no address for the study data"],
            "a download reply naming one address without a host": [
                "Reason: the server's reply names no address for the study data"],
            "a download whose completion the server never takes": [
                'the server did not confirm the completion of the transfer (the server answered 500 (Internal '
                'Server Error): "no")'],
            "a completion refused for a reason of the server's: locked": [
                'the server refused the completion of the transfer (the server answered 409 (Conflict): "Transfer '
                'is locked by the administrator")'],
            "a completion refused for a reason of the server's: naming its code": [
                'the server refused the completion of the transfer (the server answered 403 (Forbidden): "Transfer '
                '**** is closed'],
            "a completion refused for a reason of the server's: at length": [
                'the server refused the completion of the transfer (the server answered 410 (Gone): "gone gone'],
        }
        hostless_lists = {"hostless_primary": "pri=https://,bu=https://%s" % self.host,
                          "hostless_slash": "pri=https:///,bu=https://%s" % self.host,
                          "hostless_only": "pri=https://,bu=https:///", "hostless_plain": "https:///"}
        for name, arguments, ca, rules, expected in cases:
            with self.subTest(name):
                self.faults(rules)
                code = self.download_code()
                if any("{code}" in rule.get("body", "") for rule in rules):
                    self.faults([dict(rule, body=rule["body"].replace("{code}", code)) for rule in rules])
                unsafe = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                        "--localstorage", "/tmp/../..", "--dlloc", "{localstorage}")
                plain = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                       "--localstorage", os.path.join(self.work, "out", "plain"),
                                       "--dlloc", "{localstorage}", "--reply",
                                       "accessurl=pri=http://%s:8080" % self.host)
                # A code of this run alone: one agent at a time runs a transfer, and a copy of the
                # suite beside this one may be running a transfer of another made-up code.
                unknown = "CODE-" + uuid.uuid4().hex[:12].upper()
                plain_blocks = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                              "--localstorage", os.path.join(self.work, "out", "plain-blocks"),
                                              "--dlloc", "{localstorage}", "--layout", "df",
                                              "--public-url", plain_url)
                plain_backup = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                              "--localstorage", os.path.join(self.work, "out", "plain-backup"),
                                              "--dlloc", "{localstorage}", "--reply",
                                              "accessurl=pri=https://%s,bu=%s" % (self.host, plain_url))
                plain_primary = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                               "--localstorage", os.path.join(self.work, "out", "plain-primary"),
                                               "--dlloc", "{localstorage}", "--reply",
                                               "accessurl=pri=%s,pri=%s,bu=https://%s" % (plain_url, plain_url,
                                                                                          self.host))
                nowhere = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                         "--localstorage", os.path.join(self.work, "out", "nowhere"),
                                         "--dlloc", "{localstorage}", "--reply", "accessurl=pri=,bu=")
                hostless = {key: self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                                "--localstorage", os.path.join(self.work, "out", key),
                                                "--dlloc", "{localstorage}", "--reply", "accessurl=" + value)
                            for key, value in hostless_lists.items() if "{%s}" % key in arguments}
                files = {}
                for file_name, of in (("code_file", code), ("plain_blocks_file", plain_blocks),
                                 ("plain_backup_file", plain_backup), ("plain_primary_file", plain_primary)):
                    # (Not `name`: the case's name is read again below.)
                    files[file_name] = os.path.join(self.work, "%s.vrk" % file_name)
                    if "{%s}" % file_name in arguments:
                        self.refserver("transfer-file", "--action", "download", "--server", self.host,
                                       "--port", "443", "--code", of, "--user", "jane", "--out",
                                       files[file_name])
                arguments = [a.format(code=code, unsafe=unsafe, unknown=unknown, plain=plain,
                                      plain_blocks=plain_blocks, plain_backup=plain_backup,
                                      plain_primary=plain_primary, nowhere=nowhere, **hostless, **files)
                             for a in arguments]
                result = self.run_plain(arguments, ca)
                self.assertEqual(expected, result.returncode, result.stderr[-2000:])
                with self.assertRaises(BlockingIOError, msg="a block was asked for in clear"):
                    listener.accept()
                # The screen names the cause in words, and its box the next step.
                for words in screen.get(name, []):
                    self.assertIn(words, result.stderr, result.stderr[-2000:])
                if name.startswith("a completion refused for a reason of the server's"):
                    self.assertNotIn(code, result.stderr)
                    self.assertNotIn("\x1b", result.stderr)
                    self.assertNotIn("did not confirm", result.stderr)
                    self.assertNotIn("<error>", result.stderr)
                    self.assertIn("What to do next: every file is in place, but the server refused to complete the "
                                  "transfer for the reason it gives: see the transfer on the server's web page, or "
                                  "ask the site's administrator.", result.stderr, result.stderr[-2000:])
                    self.assertNotIn("mend the cause", result.stderr)
                elif name.startswith("a download whose completion's repeat is refused"):
                    self.assertIn("after an earlier completion got no answer", result.stderr, result.stderr[-2000:])
                    self.assertEqual("complete", self.download_status(code))
                    # Every file is in place and a run again cannot learn more: the box says where
                    # to look, never that running it again resumes.
                    self.assertIn("What to do next: every file is in place; the server may have the transfer "
                                  "complete: see the transfer on the server's web page. Running the same "
                                  "transfer again cannot learn more", result.stderr, result.stderr[-2000:])
                    self.assertNotIn("it resumes", result.stderr)
                elif expected in NEXT_STEP:
                    self.assertIn("What to do next: " + NEXT_STEP[expected], result.stderr, result.stderr[-2000:])

    def test_the_options_that_name_no_transfer(self):
        self.site_server()
        options = ["-file", "-download", "-transfer", "-xhwnd", "-filestatus", "-finder", "-findersend",
                   "-debugTransfer", "-settings", "-upgrade", "-noupgrade", "-onetime", "-dicomdir", "-test",
                   "/RegServer", "--help"]
        # (arguments, status, usage on standard output, usage on standard error)
        cases = [
            (["-h"], SUCCESS, True, False),
            (["--help"], SUCCESS, True, False),
            (["-bogus"], BAD_ARGUMENTS, False, True),
            ([], BAD_ARGUMENTS, False, True),
            (["-noupgrade"], BAD_ARGUMENTS, False, True),
            # Without its folder "-dicomdir" reads and writes nothing.
            (["-dicomdir"], BAD_ARGUMENTS, False, True),
            (["-dicomdir", os.path.join(self.work, "nowhere")], BAD_ARGUMENTS, False, True),
            # What the user typed is echoed, but nothing in it drives the terminal.
            (["-bogus\x1b]0;PWNED\x07"], BAD_ARGUMENTS, False, True),
            (["-dicomdir", os.path.join(self.work, "no\x1b[2Jwhere")], BAD_ARGUMENTS, False, True),
            (["-test"], SUCCESS, False, False),
            (["-upgrade"], SUCCESS, False, False),
            (["--version"], SUCCESS, False, False),
            # A mistyped option is named and runs nothing, wherever it stands.
            (["--parms"], BAD_ARGUMENTS, False, True),
            (["-settings", "--parms"], BAD_ARGUMENTS, False, True),
            (["-h", "--parms"], BAD_ARGUMENTS, False, True),
            (["-noupgrade", "-finder", "--parms"], BAD_ARGUMENTS, False, True),
            (["-settingsx"], BAD_ARGUMENTS, False, True),
            (["-filex"], BAD_ARGUMENTS, False, True),
            (["-download", self.host, "443", "CODE", "jane", "--parms"], BAD_ARGUMENTS, False, True),
            # One reading for every task: case never changes what an option does, the upgrade
            # option goes before or after any task, a message quotes what was typed.
            (["--VERSION"], SUCCESS, False, False),
            (["--HELP"], SUCCESS, True, False),
            (["-test", "-upgrade"], SUCCESS, False, False),
            (["-noupgrade", "-TEST"], SUCCESS, False, False),
            (["-NOUPGRADE"], BAD_ARGUMENTS, False, True),
            (["-noupgrade", "-dicomdir", os.path.join(self.work, "nowhere")], BAD_ARGUMENTS, False, True),
            (["-dicomdir", os.path.join(self.work, "nowhere"), "-upgrade"], BAD_ARGUMENTS, False, True),
        ]
        for arguments, status, usage_out, usage_err in cases:
            with self.subTest(arguments=arguments):
                result = self.run_plain(arguments)
                self.assertEqual(status, result.returncode, result.stderr[-2000:])
                self.assertEqual(usage_out, "Usage: Pellum" in result.stdout, result.stdout[-2000:])
                self.assertEqual(usage_err, "Usage: Pellum" in result.stderr, result.stderr[-2000:])
                for control in ("\x1b", "\x07"):
                    self.assertNotIn(control, result.stderr)
                if any("\x1b" in argument for argument in arguments):
                    self.assertIn("\u241b", result.stderr, result.stderr[-2000:])
                usage = result.stdout if usage_out else result.stderr
                for option in options if usage_out or usage_err else []:
                    self.assertIn(option, usage)
                for line in result.stdout.splitlines() if usage_out else []:  # fits an 80-column terminal
                    self.assertLessEqual(len(line), 79, line)
                if arguments == ["-test"]:
                    self.assertEqual("", result.stderr)
                if arguments == ["-noupgrade"]:
                    self.assertIn("Pellum: <-noupgrade> names no task on its own", result.stderr)
                if arguments in (["-bogus"], ["--parms"]):  # one wording for every unknown option
                    self.assertIn("Pellum: unknown option <%s>; nothing was done." % arguments[0], result.stderr)
                if arguments == ["-upgrade"]:  # the check asked the site's server
                    self.assertIn("<Upgrade Status> <Product is up-to-date!>", result.stderr)
                if arguments in (["--version"], ["--VERSION"]):
                    self.assertRegex(result.stdout, r"^Pellum \d+(\.\d+)+\n$")
                if arguments == ["-NOUPGRADE"]:
                    self.assertIn("Pellum: <-NOUPGRADE> names no task on its own", result.stderr)
                if "-dicomdir" in arguments and any(word.endswith("/nowhere") for word in arguments):
                    self.assertIn("the folder <%s> does not exist" % os.path.join(self.work, "nowhere"),
                                  result.stderr)
                mistyped = [word for word in arguments if word in ("--parms", "-settingsx", "-filex")]
                if mistyped:
                    self.assertIn("Pellum: unknown option <%s>" % mistyped[0], result.stderr)
                    self.assertNotIn("Application Settings", result.stderr)
                    self.assertNotIn("message box", result.stderr)

    def test_a_user_name_with_a_blank_downloads_on_every_road(self):
        # One argument holding a blank, the words typed without quotes, a transfer file's userName,
        # and no user name at all: each downloads the whole transfer; an argument holding
        # " -upgrade" asks for nothing. A line without a field names the one that is missing.
        self.site_server()
        cases = [
            (["{code}", "Jane Doe"], SUCCESS, None),
            (["{code}", "Jane", "Doe"], SUCCESS, None),
            (["{code}", "jane -upgrade"], SUCCESS, None),
            (["{code}"], SUCCESS, None),
            ("file", SUCCESS, None),
        ]
        for fields, status, words in cases:
            with self.subTest(fields=fields):
                code = self.download_code()
                if fields == "file":
                    path = os.path.join(self.work, "jane.vrk")
                    self.refserver("transfer-file", "--action", "download", "--server", self.host,
                                   "--port", "443", "--code", code, "--user", "Jane Doe", "--out", path)
                    arguments = ["-file", path]
                else:
                    arguments = ["-download", self.host, "443"] + [f.format(code=code) for f in fields]
                result = self.run_plain(["-noupgrade"] + arguments)
                self.assertEqual(status, result.returncode, result.stderr[-2000:])
                self.assertEqual("complete", self.download_status(code))
                self.assertNotIn("Upgrade Status", result.stderr)
        for arguments, words in ((["-noupgrade", "-download"], "the server host is missing"),
                                 (["-download", self.host, "-noupgrade"], "the server port is missing")):
            with self.subTest(arguments=arguments):
                result = self.run_plain(arguments)
                self.assertEqual(BAD_ARGUMENTS, result.returncode, result.stderr[-2000:])
                self.assertIn(words, result.stderr)

    def test_a_missing_temporary_folder_fails_the_set_up_naming_it(self):
        # A local cause before the transfer starts: the bad-arguments status, the folder named, and
        # nothing asked of the server; on the command line and through a transfer file.
        self.site_server()
        missing = os.path.join(self.work, "no-such-tmp")
        for road in ("command line", "transfer file"):
            with self.subTest(road):
                code = self.download_code()
                arguments = self.download_arguments(road, code, os.path.join(self.work, "missing-tmp.vrk"))
                env = self.environment()
                env["TMPDIR"] = missing
                result = subprocess.run([CONFIG["pellum"], *arguments], stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, env=env, timeout=GUARD_S)
                self.assertEqual(BAD_ARGUMENTS, result.returncode, result.stderr[-2000:])
                self.assertIn("The temporary folder %s does not exist" % missing, result.stderr)
                # That box is the one: no second one without the reason.
                self.assertNotIn("There was an Error setting up", result.stderr)
                self.assertEqual("open", self.download_status(code))
                self.assertFalse(os.path.exists(missing))

    def test_the_console_log_stays_off_the_terminal_that_shows_the_progress(self):
        # Standard output on the terminal, as a shell leaves it: the log stays in the log files.
        self.site_server()
        code = self.download_code()
        for arguments, seen in ((["-h"], "Usage: Pellum"),
                                (["-download", self.host, "443", code, "jane"], "FINISHED!")):
            with self.subTest(arguments=arguments[0]):
                result = pellum_terminal.run([CONFIG["pellum"], *arguments], env=self.environment(),
                                             console_log=None, timeout=GUARD_S)
                text = result.text()
                self.assertFalse(result.timed_out, text[-3000:])
                self.assertIn(seen, text)
                self.assertNotIn(" | info ", text, text[-3000:])
        # Standard output on a terminal of its own (another window's): it is no terminal that shows
        # the progress, and the log reaches it.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        received = []
        reader = threading.Thread(target=self.read_until_closed, args=(master, received))
        reader.start()
        try:
            result = pellum_terminal.run([CONFIG["pellum"], "-download", self.host, "443", self.download_code(),
                                          "jane"], env=self.environment(), console_log=os.ttyname(slave),
                                         timeout=GUARD_S)
        finally:
            os.close(slave)
            reader.join()
        text = result.text()
        self.assertFalse(result.timed_out, text[-3000:])
        self.assertIn("FINISHED!", text)
        self.assertNotIn(" | info ", text, text[-3000:])
        self.assertIn(" | info ", b"".join(received).decode("utf-8", "replace"))
        # Redirected, the log is written as before; the usage alone is what "-h" writes there.
        self.assertIn(" | info ", self.run_plain(["-download", self.host, "443", self.download_code(),
                                                  "jane"]).stdout)
        self.assertTrue(self.run_plain(["-h"]).stdout.startswith("Usage: Pellum"))

    @staticmethod
    def read_until_closed(fd, into):
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:  # the terminal's last writer has closed it
                return
            if not data:
                return
            into.append(data)

    def test_a_dicomdir_that_leaves_images_out_says_how_many_and_why(self):
        # 81 images, 50 of which the profile refuses (their file names are too long for it), and
        # two files that are no images: each DICOMDIR stands, and its end line counts them.
        folder = os.path.join(self.work, "dicomdirtests")
        shutil.copytree(os.path.join(SAMPLES, "dicomdirtests"), folder)
        result = self.run_plain(["-dicomdir", folder])
        self.assertEqual(SUCCESS, result.returncode, result.stderr[-2000:])
        for name in ("DICOMDIR.STD", "DICOMDIR.OPT"):
            self.assertIn("%s: 31 of 81 images; 50 refused by the General Purpose DVD (JPEG) profile; "
                          "2 other files not added, see the log\n" % name, result.stderr)
        # A DICOMDIR that holds every image says nothing more.
        whole = os.path.join(self.work, "source")
        result = self.run_plain(["-dicomdir", whole])
        self.assertEqual(SUCCESS, result.returncode, result.stderr[-2000:])
        self.assertNotIn("images;", result.stderr)
        # The whole sample folder: files whose names cannot be file IDs (a part of 33 characters and
        # more) are left out and counted, never renamed; each DICOMDIR and its dump read back whole.
        samples = os.path.join(self.work, "all-samples")
        shutil.copytree(SAMPLES, samples)
        result = self.run_plain(["-dicomdir", samples])
        self.assertEqual(SUCCESS, result.returncode, result.stderr[-2000:])
        self.assertTrue(os.path.exists(os.path.join(samples, "JPEG2000-embedded-sequence-delimiter.dcm")))
        for name in ("DICOMDIR.STD", "DICOMDIR.OPT"):
            self.assertRegex(result.stderr, r"%s: \d+ of \d+ images;.* files whose names cannot be file IDs left "
                                            r"out \(the first: " % name)
            dump = subprocess.run(["dcmdump", "+L", os.path.join(samples, name)], capture_output=True, text=True)
            self.assertEqual(0, dump.returncode, dump.stderr[-2000:])
            self.assertTrue(os.path.exists(os.path.join(samples, name + ".txt")))

    def test_a_disc_download_without_a_drive_says_so_and_how_to_name_one(self):
        # No drive to write in: the failure names that cause and the way to name a drive, not only
        # that the disc was not written; on a terminal and without one.
        if glob.glob("/dev/sr[0-9]*"):
            self.skipTest("this machine has a disc drive")
        env = dict(self.environment())
        env.pop("PEROVEX_DISC_DRIVE", None)
        for terminal in (True, False):
            with self.subTest(terminal=terminal):
                code = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                      "--localstorage", "CDROM", "--dlloc", "{localstorage}")
                arguments = [CONFIG["pellum"], "-noupgrade", "-download", self.host, "443", code, "jane"]
                if terminal:
                    result = pellum_terminal.run(arguments, env=env, answers=[""] * 8,
                                                 console_log=os.path.join(self.work, "console.log"),
                                                 timeout=GUARD_S)
                    self.assertFalse(result.timed_out, result.text()[-3000:])
                    returncode, text = result.returncode, result.text()
                else:
                    plain = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                           timeout=GUARD_S, env=env)
                    returncode, text = plain.returncode, plain.stderr
                self.assertEqual(FAILED, returncode, text[-3000:])
                self.assertIn("no writable disc drive was found", text, text[-3000:])
                self.assertIn("PEROVEX_DISC_DRIVE=stdio:", text)
                self.assertNotIn("the disc was not written completely", text)

    def test_a_download_whose_dicomdir_leaves_images_out_ends_with_their_count(self):
        # The 81 images of the disc layout without its own DICOMDIR, downloaded with a DICOMDIR
        # written beside them (into the folder, and onto a disc image): the download is whole and
        # ends 0, and under its finished line a line of its own says what the DICOMDIR holds.
        source = os.path.join(self.work, "dicomdirtests")
        shutil.copytree(os.path.join(SAMPLES, "dicomdirtests"), source, ignore=shutil.ignore_patterns("DICOMDIR"))
        folder = os.path.join(self.work, "out", "dicomdir")
        # The note may be broken at its blanks to the terminal's width.
        end = re.compile(r"FINISHED! [^\r\n]*\[100%\] *\r?\n(?:\d\d:\d\d:\d\d )?DICOMDIR:\s+31\s+of\s+81\s+images;\s+50\s+"
                         r"refused\s+by\s+the\s+General\s+Purpose[^;]*\s+profile(;\s+\d+\s+other\s+files?\s+not\s+added)?,"
                         r"\s+see\s+the\s+log\r?\n")
        outputs = {"folder": (["--localstorage", folder, "--dlloc", "{localstorage}", "--reply", "dicomdir=true"],
                              {}),
                   "disc": (["--localstorage", "CDROM", "--dlloc", "{localstorage}"],
                            {"PEROVEX_DISC_DRIVE": "stdio:" + os.path.join(self.work, "disc.iso")})}
        for output, (reply, extra) in outputs.items():
            for terminal in (True, False):
                with self.subTest(output=output, terminal=terminal):
                    code = self.refserver("add-download", "--folder", source, *reply)
                    arguments = ["-download", self.host, "443", code, "jane"]
                    if terminal:
                        result = pellum_terminal.run([CONFIG["pellum"], *arguments],
                                                     env=dict(self.environment(), **extra),
                                                     console_log=os.path.join(self.work, "console.log"),
                                                     timeout=GUARD_S, columns=80,
                                                     # Closed once the note is shown: a Ctrl-C typed
                                                     # at "FINISHED!" may echo before it.
                                                     interrupt_on=b", see the log\r\n")
                        self.assertFalse(result.timed_out, result.text()[-3000:])
                        returncode, text = result.returncode, result.text()
                    else:
                        plain = subprocess.run([CONFIG["pellum"], *arguments], stdin=subprocess.DEVNULL,
                                               capture_output=True, text=True, timeout=GUARD_S,
                                               env=dict(self.environment(), **extra))
                        returncode, text = plain.returncode, plain.stderr
                    self.assertEqual(SUCCESS, returncode, text[-3000:])
                    self.assertRegex(text, end)
                    # Every line has its title, the first one too.
                    self.assertNotIn("[] ", text)
                    self.assertEqual("complete", self.download_status(code))
                    if output == "folder":
                        with open(os.path.join(folder, "DICOMDIR"), "rb") as handle:
                            self.assertEqual(b"DICM", handle.read(132)[128:])
                        shutil.rmtree(folder)  # the next run's DICOMDIR counts its own images only
        # A DICOMDIR that holds every image says nothing more.
        folder = os.path.join(self.work, "out", "whole")
        result = self.run_plain(["-download", self.host, "443",
                                 self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                                "--localstorage", folder, "--dlloc", "{localstorage}",
                                                "--reply", "dicomdir=true"), "jane"])
        self.assertEqual(SUCCESS, result.returncode, result.stderr[-3000:])
        self.assertTrue(os.path.exists(os.path.join(folder, "DICOMDIR")))
        self.assertNotIn("DICOMDIR:", result.stderr)

    def test_two_files_of_one_image_get_a_dicomdir_that_names_the_copy(self):
        # pydicom's two French samples hold one SOP instance: the DICOMDIR references it once and
        # its count line names the copy, from the start-up option and from downloads of each
        # layout into a folder with a DICOMDIR and onto a disc; each run ends 0.
        source = os.path.join(self.work, "copies")
        os.makedirs(source)
        for name in ("chrFren.dcm", "chrFrenMulti.dcm"):
            shutil.copy(os.path.join(os.path.dirname(SAMPLES), "charset_files", name), source)
        shutil.copy(os.path.join(SAMPLES, "MR_small.dcm"), source)
        # (a download puts them into folders of its own)
        copy = (r": 2 of 3 images; 1 copy of an image it holds left out \((\S+/)?chrFrenMulti\.dcm is the same "
                r"image as (\S+/)?chrFren\.dcm\), see the log\r?\n")
        result = self.run_plain(["-dicomdir", source])
        self.assertEqual(SUCCESS, result.returncode, result.stderr[-2000:])
        for name in ("DICOMDIR.STD", "DICOMDIR.OPT"):
            self.assertRegex(result.stderr, name + copy)
        for name in os.listdir(source):
            if name.startswith("DICOMDIR"):
                os.remove(os.path.join(source, name))
        layouts = {"standard": [], "df": ["--layout", "df"], "split": ["--block-size", "4000"],
                   "compressed": ["--reply", "compression=ZLIB"]}
        for layout, extra in layouts.items():
            for output in ("folder", "disc"):
                with self.subTest(layout=layout, output=output):
                    folder = os.path.join(self.work, "out", "copies-" + layout)
                    environment = self.environment()
                    if output == "folder":
                        reply = ["--localstorage", folder, "--dlloc", "{localstorage}", "--reply", "dicomdir=true"]
                    else:
                        reply = ["--localstorage", "CDROM", "--dlloc", "{localstorage}"]
                        environment["PEROVEX_DISC_DRIVE"] = "stdio:" + os.path.join(self.work, layout + ".iso")
                    code = self.refserver("add-download", "--folder", source, *reply, *extra)
                    result = subprocess.run([CONFIG["pellum"], "-download", self.host, "443", code, "jane"],
                                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                            errors="replace", timeout=GUARD_S, env=environment)
                    self.assertEqual(SUCCESS, result.returncode, result.stderr[-3000:])
                    self.assertRegex(result.stderr, "DICOMDIR" + copy)
                    self.assertEqual("complete", self.download_status(code))
                    if output == "folder":
                        dump = subprocess.run(["dcmdump", os.path.join(folder, "DICOMDIR")], capture_output=True,
                                              text=True, errors="replace", check=True).stdout
                        self.assertEqual(2, dump.count("ReferencedSOPInstanceUIDInFile"), dump[-3000:])

    def test_a_folder_under_a_file_is_told_as_not_a_directory(self):
        # The download's folder lies below a regular file: each layout fails naming that file as no
        # directory, not as a path that cannot be found.
        blocker = os.path.join(self.work, "out", "a-file")
        with open(blocker, "w") as handle:
            handle.write("not a folder\n")
        layouts = {"standard": [], "df": ["--layout", "df"],
                   "split": ["--block-size", "4000"], "compressed": ["--reply", "compression=ZLIB"]}
        for name, extra in layouts.items():
            with self.subTest(layout=name):
                code = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                      "--localstorage", os.path.join(blocker, "study"), "--dlloc", "{localstorage}",
                                      *extra)
                result = self.run_plain(["-download", self.host, "443", code, "jane"])
                self.assertEqual(FAILED, result.returncode, result.stderr[-3000:])
                self.assertIn("%s is not a directory" % blocker, result.stderr)
                self.assertNotIn("cannot find the path", result.stderr)
                with open(blocker) as handle:
                    self.assertEqual("not a folder\n", handle.read())

    def test_dicomdir_says_why_it_wrote_nothing_and_never_reads_its_own_files(self):
        # (what the folder holds, status, files left in it after each of two runs)
        images = ["CT_small.dcm", "MR_small.dcm"]
        written = sorted(images + ["DICOMDIR.OPT", "DICOMDIR.OPT.txt", "DICOMDIR.STD", "DICOMDIR.STD.txt"])
        cases = [("no images", ["notes.txt"], FAILED, ["notes.txt"]),
                 ("nothing", [], FAILED, []),
                 ("images", images, SUCCESS, written)]
        for name, files, status, left in cases:
            with self.subTest(name):
                folder = os.path.join(self.work, "dicomdir-" + name.replace(" ", "-"))
                os.makedirs(folder)
                for file in files:
                    if file.endswith(".dcm"):
                        shutil.copy(os.path.join(SAMPLES, file), folder)
                    else:
                        with open(os.path.join(folder, file), "w") as handle:
                            handle.write("not a DICOM file\n")
                processed = []
                for run in (1, 2):
                    result = self.run_plain(["-dicomdir", folder])
                    self.assertEqual(status, result.returncode, result.stderr[-2000:])
                    self.assertEqual(left, sorted(os.listdir(folder)), "run %d" % run)
                    if status != SUCCESS:
                        self.assertIn("no DICOMDIR was written: no DICOM file of <%s/> could be added" % folder,
                                      result.stderr)
                    else:
                        self.assertEqual("", result.stderr)
                    # The second run reads what the first did, not the files the first wrote.
                    processed.append(len(re.findall(r"Process <\d+> of <(\d+)>", result.stdout)))
                self.assertEqual(processed[0], processed[1], "the second run read its own files")

    def site_server(self):
        with open(os.path.join(self.work, "registry", "HKLM.reg"), "w") as handle:
            handle.write('[Software\\Perovex\\Zantro]\n"RemoteHost"="%s"\n' % self.host)

    def unvisited_listener(self):
        """A listener on loopback that must never see a connection (its accept() raises
        BlockingIOError while none came), and its plain address "http://127.0.0.1:<port>"."""
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listener.setblocking(False)
        return listener, "http://127.0.0.1:%d" % listener.getsockname()[1]

    def wait_while_running(self, run, condition, never, ended):
        """Waits until `condition()` holds while Pellum runs: `never` fails a wait past the guard,
        `ended` a Pellum that ended first."""
        deadline = time.monotonic() + GUARD_S  # a guard only
        while not condition():
            self.assertLess(time.monotonic(), deadline, never)
            self.assertIsNone(run.poll(), ended)
            time.sleep(0.05)

    def stop_within_two_seconds(self, run, number):
        """Sends signal `number` to Pellum, which must end within 2 seconds."""
        run.send_signal(number)
        stopped = time.monotonic()
        while run.poll() is None:
            self.assertLess(time.monotonic() - stopped, GUARD_S, "Pellum did not end")
            time.sleep(0.01)
        self.assertLess(time.monotonic() - stopped, 2.0, "the stop took longer than 2 seconds")

    def download_arguments(self, road, code, path):
        # Pellum's arguments for jane's download of `code`: on the command line, or (any other road)
        # through a transfer file written at `path`.
        if road == "command line":
            return ["-noupgrade", "-download", self.host, "443", code, "jane"]
        self.refserver("transfer-file", "--action", "download", "--server", self.host,
                       "--port", "443", "--code", code, "--user", "jane", "--out", path)
        return ["-noupgrade", "-file", path]

    def download_status(self, code):
        return json.loads(self.refserver("summary", "--json"))["downloads"].get(code, {}).get("status")

    def completions_received(self):
        try:
            with open(os.path.join(self.state, "activity.json")) as handle:
                return json.load(handle)["received"].get("CompleteTransfer", 0)
        except (OSError, ValueError):
            return 0

    def test_the_block_list_is_asked_again_after_a_passing_fault_and_a_refusal_ends_the_download(self):
        # The list of a transfer's blocks (DLSeriesAction, or DLTransferBlock for a "blk-" code), on
        # the command line and through a transfer file: a passing fault is asked again and the
        # download arrives; a refusal ends it as a refused set-up, naming it, and no completion goes
        # for a list never read.
        listener, plain_url = self.unvisited_listener()
        plain_url += "/Dovrel/API/Transfer/DLSeriesAction"
        refused = "the server refused the list of the transfer's blocks: "
        faults = [
            ("500 once", {"action": "status", "status": 500, "body": "busy"}, SUCCESS, []),
            ("a dropped connection", {"action": "drop"}, SUCCESS, []),
            ("404", {"times": 0, "action": "status", "status": 404, "body": "<error>Unknown transfer</error>"},
             REFUSED, [refused + 'the server answered 404 (Not Found): "Unknown transfer"']),
            ("302 to http", {"times": 0, "action": "status", "status": 302, "body": "moved",
                             "headers": {"Location": plain_url}},
             REFUSED, [refused + "the server answered 302 (Found)",
                       "sending it to <%s>, which is never followed" % plain_url]),
        ]
        for request, prefix in (("DLSeriesAction", "SER-"), ("DLTransferBlock", "blk-")):
            for caller in ("command line", "transfer file"):
                for name, fault, expected, words in faults:
                    with self.subTest(request=request, caller=caller, fault=name):
                        code = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                              "--localstorage", os.path.join(self.work, "out", uuid.uuid4().hex),
                                              "--dlloc", "{localstorage}",
                                              "--code", prefix + uuid.uuid4().hex[:12].upper())
                        self.faults([dict(fault, kind=request)])
                        arguments = self.download_arguments(caller, code, os.path.join(self.work, "%s.vrk" % code))
                        completions = self.completions_received()
                        result = self.run_plain(arguments)
                        self.assertEqual(expected, result.returncode, result.stderr[-2000:])
                        for text in words:
                            self.assertIn(text, result.stderr, result.stderr[-2000:])
                        if expected == SUCCESS:
                            self.assertEqual("complete", self.download_status(code))
                            self.assertIn("retrying in 5 s... #1", result.stderr, result.stderr[-2000:])
                        else:
                            self.assertIn("What to do next: " + NEXT_STEP[REFUSED], result.stderr)
                            self.assertEqual(completions, self.completions_received(), "a completion was sent")
                            self.assertNotEqual("complete", self.download_status(code))
                        with self.assertRaises(BlockingIOError, msg="a redirect to a plain address was followed"):
                            listener.accept()

    def test_a_refused_set_up_shows_the_servers_own_words(self):
        # Bounded and made visible as a name is, on every road; the access code never shows.
        long_words = "x" * 400
        cases = [
            ("<error>Access code expired</error>", 403, 'the server answered 403 (Forbidden): "Access code expired"'),
            ("Evil \x1b[2J words for {code}", 401,
             'the server answered 401 (Unauthorized): "Evil \u241b[2J words for ****"'),
            (long_words, 403, 'the server answered 403 (Forbidden): "%s..."' % ("x" * 160)),
        ]
        for body, status, words in cases:
            for road in ("command line", "transfer file", "finder upload"):
                with self.subTest(road=road, body=body[:40]):
                    code = self.download_code()
                    self.faults([{"kind": "*", "times": 0, "action": "status", "status": status,
                                  "body": body.format(code=code)}])
                    path = ""
                    if road == "command line":
                        result = self.run_plain(["-noupgrade", "-download", self.host, "443", code, "jane"])
                        text, status_seen = result.stderr, result.returncode
                    elif road == "transfer file":
                        path = os.path.join(self.work, "refused.vrk")
                        self.refserver("transfer-file", "--action", "download", "--server", self.host,
                                       "--port", "443", "--code", code, "--user", "jane", "--out", path)
                        result = self.run_plain(["-noupgrade", "-file", path])
                        text, status_seen = result.stderr, result.returncode
                    else:
                        path = os.path.join(self.work, "finder.vrk")
                        self.refserver("transfer-file", "--action", "finder", "--server", self.host,
                                       "--port", "443", "--code", code, "--user", "jane",
                                       "--send-to", "Reference server", "--out", path)
                        # A wide terminal: the box's reason stays on one line. The failure box is
                        # answered, and the window that stays open is closed with Ctrl-C.
                        result = pellum_terminal.run(
                            [CONFIG["pellum"], "-noupgrade", "-file", path],
                            [os.path.join(self.work, "source"), "y", ""], env=self.environment(),
                            console_log=os.path.join(self.work, "console.log"), timeout=GUARD_S,
                            columns=400, interrupt_on=b"Press Ctrl-C to close")
                        self.assertFalse(result.timed_out, result.text()[-3000:])
                        text, status_seen = " ".join(result.text().split()), result.returncode
                    self.assertEqual(REFUSED, status_seen, text[-3000:])
                    self.assertIn("Reason: " + words, text, text[-3000:])
                    self.assertNotIn(code, text.replace(path, "") if path else text)
                    self.assertNotIn("\x1b[2J", text)

    def test_a_stop_during_the_completion_ends_at_once_and_the_next_run_completes(self):
        # The server holds the completion before taking it, or takes it and holds its answer; each
        # stop signal comes while it is held: the run ends within 2 seconds, stopped by it, and the
        # next run completes when the server takes its completion. A server that refuses it after
        # taking the first is no success: which it took cannot be learned from its answers.
        for phase in ("before", "after"):
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                with self.subTest(phase=phase, signal=number):
                    code = self.download_code()
                    completions = self.completions_received()
                    if phase == "before":
                        def held():
                            return self.completions_received() > completions
                    else:
                        def held():
                            return self.download_status(code) == "complete"
                    self.faults([{"kind": "CompleteTransfer", "action": "stall", "seconds": STALL_S,
                                  "phase": phase}])
                    run = subprocess.Popen([CONFIG["pellum"], "-download", self.host, "443", code, "jane"],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, env=self.environment())
                    self.addCleanup(run.wait)
                    self.addCleanup(lambda: run.poll() is None and run.kill())
                    self.wait_while_running(run, held, "the server never held the completion",
                                            "Pellum ended before the completion was held")
                    self.stop_within_two_seconds(run, number)
                    self.assertIn(run.returncode, (-number, 128 + number))
                    self.assertEqual("open" if phase == "before" else "complete", self.download_status(code))

                    if phase == "after":
                        self.faults([{"kind": "CompleteTransfer", "times": 0, "action": "refuse-repeat"}])
                        result = self.run_plain(["-download", self.host, "443", code, "jane"])
                        self.assertEqual(FAILED, result.returncode, result.stderr[-2000:])
                        self.assertIn('the server refused the completion of the transfer (the server answered 409 '
                                      '(Conflict): "Transfer already complete")', result.stderr)
                    self.faults([])
                    result = self.run_plain(["-download", self.host, "443", code, "jane"])
                    self.assertEqual(SUCCESS, result.returncode, result.stderr[-2000:])
                    self.assertEqual("complete", self.download_status(code))

    def test_an_upgrade_check_answered_404_is_a_failed_check(self):
        self.site_server()
        self.faults([{"kind": "upgrade", "times": 0, "action": "status", "status": 404, "body": "no"}])
        result = self.run_plain(["-upgrade"])
        self.assertEqual(UNREACHABLE, result.returncode, result.stderr[-2000:])
        self.assertIn("The upgrade check failed: the server answered it with HTTP status 404", result.stderr)

    def name_server(self, answers):
        """A name server of this test's own: port 53 of a loopback address it claims. With `answers`
        it answers every question "no such name"; without, nothing listens there, so that no name
        server answers. Its address."""
        if answers:
            def bind(address):
                server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    server.bind((address, 53))
                except OSError:
                    server.close()
                    raise
                return server
            address, holder, server = self.loopback.choose(bind)
            thread = threading.Thread(target=answer_no_such_name, args=(server,))
            thread.start()

            def stop():
                try:
                    # Wakes the thread's receive; an unconnected socket says so, but is shut down.
                    server.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                thread.join()
                server.close()
            self.addCleanup(stop)
        else:
            address, holder, _ = self.loopback.choose(lambda address: None)
        self.addCleanup(holder.close)
        return address

    def resolving_through(self, name_server):
        """The command that runs a program with this test's own name resolution, whatever this
        machine's holds: in a mount namespace of its own, /etc/resolv.conf names only `name_server`
        (one attempt of one second) and /etc/nsswitch.conf looks names up in /etc/hosts, then there."""
        if os.geteuid() != 0:
            self.skipTest("the name resolution of the test's own needs a mount namespace (root)")
        resolv = os.path.join(self.work, "resolv-%s.conf" % name_server)
        with open(resolv, "w") as handle:
            handle.write("nameserver %s\noptions timeout:1 attempts:1\n" % name_server)
        nsswitch = os.path.join(self.work, "nsswitch.conf")
        with open(nsswitch, "w") as handle:
            handle.write("hosts: files dns\n")
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/nsswitch.conf && shift 2 && '
                'exec "$@"', "sh", resolv, nsswitch]

    def test_a_name_that_cannot_be_looked_up_says_why_and_ends_as_readme_says(self):
        # The same host name with a name server that knows no such host, and with none answering,
        # both of the test's own: never this machine's. A host unknown ends the run with status 3
        # and the reason in words; no name server answering is a passing failure, retried (each
        # wait longer) until one answers or Ctrl-C ends the run, the status line saying why.
        host = "no-such-host.invalid"
        unknown = "the server's name could not be looked up: no such host is known (server %s, port 443)" % host
        unanswered = "the server's name could not be looked up: no name server answered"
        nothing, held = self.loopback.refusing(443)
        self.addCleanup(lambda: [held_socket.close() for held_socket in held])
        # (name, site server, arguments, a name server answers, status, words on the screen)
        cases = [
            ("an upgrade check of a server where nothing listens", nothing, ["-upgrade"], True, UNREACHABLE,
             "Reason: Connection refused (server %s, port 443)" % nothing),
            ("an upgrade check of a host unknown", host, ["-upgrade"], True, UNREACHABLE, "Reason: " + unknown),
            ("an upgrade check with no name server", host, ["-upgrade"], False, UNREACHABLE,
             "Reason: %s (server %s, port 443)" % (unanswered, host)),
            ("a download from a host unknown", None, ["-noupgrade", "-download", host, "443", "CODE", "jane"], True,
             UNREACHABLE, "Reason: " + unknown),
            ("a download with no name server", None, ["-noupgrade", "-download", host, "443", "CODE", "jane"],
             False, INTERRUPTED, unanswered[0].upper() + unanswered[1:] + ", retrying in 5 s... #1"),
        ]
        for name, site, arguments, answers, expected, words in cases:
            with self.subTest(name):
                if site:
                    with open(os.path.join(self.work, "registry", "HKLM.reg"), "w") as handle:
                        handle.write('[Software\\Perovex\\Zantro]\n"RemoteHost"="%s"\n' % site)
                command = self.resolving_through(self.name_server(answers)) + [CONFIG["pellum"], *arguments]
                if expected != INTERRUPTED:
                    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                            env=self.environment(), timeout=GUARD_S)
                    self.assertEqual(expected, result.returncode, result.stderr[-2000:])
                    self.assertIn(words, result.stderr)
                    if "-upgrade" not in arguments:
                        self.assertIn("What to do next: " + NEXT_STEP[UNREACHABLE], result.stderr)
                    self.assertNotIn("Non-authoritative", result.stderr)
                    continue
                # Retried without end: the status line says why; Ctrl-C ends it within 2 seconds.
                run = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=self.environment())
                self.addCleanup(run.wait)
                self.addCleanup(lambda: run.poll() is None and run.kill())
                screen = b""
                while words.encode() not in screen:
                    line = run.stderr.readline()
                    self.assertTrue(line, "Pellum ended without the retry:\n%s" % screen.decode(errors="replace"))
                    screen += line
                self.stop_within_two_seconds(run, signal.SIGINT)
                screen += run.stderr.read()
                run.stderr.close()
                self.assertEqual(expected, run.returncode, screen[-2000:])
                self.assertNotIn(b"Non-authoritative", screen)

    def test_a_pacs_that_is_down_is_named_once_with_the_blocks_and_images_it_stopped(self):
        # A PACS that refuses the connection, and one (DCMTK's storescp) that rejects the
        # association: the box names the called AE title and what the PACS did in words, the
        # toolkit's codes stay in the log.
        refusing, held = self.loopback.refusing(11112)
        self.addCleanup(lambda: [held_socket.close() for held_socket in held])
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        scp = subprocess.Popen(["storescp", "--refuse", "-aet", "PACS", str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(scp.wait)
        self.addCleanup(scp.terminate)
        self.wait_listening(scp, port)
        source = os.path.join(self.work, "three-series")
        for series in ("a", "b", "c"):
            os.makedirs(os.path.join(source, series))
            shutil.copy(os.path.join(SAMPLES, "CT_small.dcm"), os.path.join(source, series))
        for host, pacs_port, words in ((refusing, 11112, "refused the connection"),
                                       ("127.0.0.1", port, "rejected the association without a reason")):
            with self.subTest(words=words):
                code = self.refserver("add-download", "--folder", source, "--reply", "callingae=PEROVEX",
                                      "--reply", "calledae=PACS", "--reply", "remotehost=" + host,
                                      "--reply", "remoteport=%d" % pacs_port, "--reply", "pacsprofile=test")
                result = self.run_plain(["-download", self.host, "443", code, "jane"])
                self.assertEqual(FAILED, result.returncode, result.stderr[-2000:])
                box = [line for line in result.stderr.splitlines()
                       if "message box <Download Failed To Finish>" in line]
                self.assertEqual(1, len(box), result.stderr[-3000:])
                cause = 'the PACS "PACS" at %s port %d %s (3 blocks, 3 images)]' % (host, pacs_port, words)
                self.assertEqual(1, box[0].count(cause), box[0])
                self.assertNotIn("[45", box[0])
                self.assertIn("[45", result.stdout)  # the codes are in the log

    def pacs_download(self, host, port, series):
        """A download of `series` series (a block each, one image each) into the PACS at host:port."""
        source = os.path.join(self.work, "pacs-%d" % series)
        if not os.path.isdir(source):
            for index in range(series):
                os.makedirs(os.path.join(source, "s%02d" % index))
                shutil.copy(os.path.join(SAMPLES, "CT_small.dcm"), os.path.join(source, "s%02d" % index))
        return self.refserver("add-download", "--folder", source, "--reply", "callingae=PEROVEX",
                              "--reply", "calledae=PACS", "--reply", "remotehost=" + host,
                              "--reply", "remoteport=%d" % port, "--reply", "pacsprofile=test")

    def silent_pacs(self, accepts):
        """A PACS on 127.0.0.1 that never answers: one that accepts each connection and says nothing
        on it, or one whose accept queue is full (a connect to it never completes). Its port, and the
        connections it accepted."""
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        accepted = []
        if accepts:
            listener.listen(16)

            def accept():
                while True:
                    try:
                        connection, _ = listener.accept()
                    except OSError:  # closed
                        return
                    accepted.append(connection)
                    self.addCleanup(connection.close)
            threading.Thread(target=accept, daemon=True).start()
            # The accepting thread ends with the listener.
            self.addCleanup(lambda: listener.shutdown(socket.SHUT_RDWR))
        else:
            listener.listen(0)
            fillers = []
            for _ in range(4):
                filler = socket.socket()
                self.addCleanup(filler.close)
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", port))
                fillers.append(filler)
            deadline = time.monotonic() + GUARD_S
            while not select.select([], fillers, [], 0.05)[1]:
                self.assertLess(time.monotonic(), deadline, "no filler connected")
        return port, accepted

    def held_storescp(self):
        """A storescp that takes the association and holds each C-STORE's response for an hour. Its
        port, and the path of its log."""
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        folder = tempfile.mkdtemp(prefix="held-scp-", dir=self.work)
        log = os.path.join(folder, "storescp.log")
        with open(log, "w") as handle:
            scp = subprocess.Popen(["storescp", "-v", "-aet", "PACS", "-od", folder, "--sleep-during", str(STALL_S),
                                    str(port)], stdout=handle, stderr=subprocess.STDOUT)
        self.addCleanup(scp.wait)
        self.addCleanup(scp.terminate)
        self.wait_listening(scp, port)
        return port, log

    def test_a_stop_ends_a_store_to_a_pacs_at_every_moment(self):
        # Each stop signal while the store of a block waits for the PACS: at the connect (its
        # accept queue is full), for the answer to the association request (it accepted and stays
        # silent), for the response to a C-STORE (storescp holds it). The run ends within 2 seconds
        # as the signal asks, and the transfer stays open for the next run.
        def never_accepting():
            port, _ = self.silent_pacs(accepts=False)
            return port, lambda output: "Starting C-STORE" in output
        def never_answering():
            port, accepted = self.silent_pacs(accepts=True)
            return port, lambda output: len(accepted) > 0
        def holding_its_response():
            port, log = self.held_storescp()
            def received(output):
                with open(log, errors="replace") as handle:
                    return "Received Store Request" in handle.read()
            return port, received
        moments = {"connect": never_accepting, "association": never_answering, "C-STORE": holding_its_response}
        for moment, make_peer in moments.items():
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(moment=moment, signal=number):
                    port, reached = make_peer()  # a peer of its own: it has seen nothing yet
                    code = self.pacs_download("127.0.0.1", port, 2)
                    run = subprocess.Popen([CONFIG["pellum"], "-download", self.host, "443", code, "jane"],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, env=self.environment())
                    self.addCleanup(run.wait)
                    self.addCleanup(lambda: run.poll() is None and run.kill())
                    output = []
                    reader = threading.Thread(target=self.read_until_closed, args=(run.stdout.fileno(), output),
                                              daemon=True)
                    reader.start()
                    self.wait_while_running(run, lambda: reached(b"".join(output).decode(errors="replace")),
                                            "the store never reached the PACS",
                                            "Pellum ended before its store reached the PACS")
                    self.stop_within_two_seconds(run, number)
                    self.assertEqual(128 + number, run.returncode)
                    self.assertEqual("open", self.download_status(code))

    def test_a_pacs_that_does_not_answer_is_waited_for_once(self):
        # A PACS that accepts the connection and stays silent, and one whose accept queue is full:
        # the first block's store waits out its 30 s time-out, the other eleven blocks' stores do
        # not ask the PACS again, and the run ends 6 naming the PACS and what it did.
        for accepts, words in ((True, "accepted the connection but did not answer within 30 s"),
                               (False, "did not answer within 30 s")):
            with self.subTest(words=words):
                port, accepted = self.silent_pacs(accepts)
                started = time.monotonic()
                result = self.run_plain(["-download", self.host, "443", self.pacs_download("127.0.0.1", port, 12),
                                         "jane"])
                elapsed = time.monotonic() - started
                self.assertEqual(FAILED, result.returncode, result.stderr[-2000:])
                box = [line for line in result.stderr.splitlines()
                       if "message box <Download Failed To Finish>" in line]
                self.assertEqual(1, len(box), result.stderr[-3000:])
                cause = 'the PACS "PACS" at 127.0.0.1 port %d %s (12 blocks, 12 images)]' % (port, words)
                self.assertEqual(1, box[0].count(cause), box[0])
                if accepts:
                    self.assertEqual(1, len(accepted))
                # A guard against waiting block by block (twelve time-outs would take six minutes).
                self.assertLess(elapsed, 75)

    def patient_names(self, folder):
        """The Patient Name of each DICOM file below a folder."""
        import pydicom
        names = []
        for base, _, files in os.walk(folder):
            for name in files:
                try:
                    names.append(str(pydicom.dcmread(os.path.join(base, name), stop_before_pixels=True).PatientName))
                except pydicom.errors.InvalidDicomError:
                    pass
        return names

    def storescp(self, folder):
        """A storescp writing into `folder`; its port."""
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        scp = subprocess.Popen(["storescp", "-aet", "PACS", "-od", folder, str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(scp.wait)
        self.addCleanup(scp.terminate)
        self.wait_listening(scp, port)
        return port

    def changed_download(self, output, target):
        """A download of the two images with the server's change of their patient's name, into a
        folder or the PACS listening at `target` (a port)."""
        arguments = ["add-download", "--folder", os.path.join(self.work, "source"),
                     "--modify", "PatientName=Changed^Name"]
        if output == "folder":
            arguments += ["--localstorage", target, "--dlloc", "{localstorage}"]
        else:
            arguments += ["--reply", "callingae=PEROVEX", "--reply", "calledae=PACS", "--reply",
                          "remotehost=127.0.0.1", "--reply", "remoteport=%d" % target]
        return self.refserver(*arguments)

    def test_the_servers_changes_are_asked_again_and_a_refusal_delivers_no_image(self):
        # The request for the server's changes to the images (here the patient's name), on the
        # command line and through a transfer file, into a folder and a PACS: answered 500 once or
        # dropped once, it is asked again (the wait shown) and every image arrives changed; answered
        # 404, the run ends 6 naming the request, and no image arrives unchanged.
        kind = {"kind": "DLSeriesModifications"}
        faults = [
            ("500 once", dict(kind, action="status", status=500, body="busy"), SUCCESS,
             "Server error 500, retrying in 5 s... #1"),
            ("dropped once", dict(kind, action="drop"), SUCCESS, "retrying in 5 s... #1"),
            ("404", dict(kind, times=0, action="status", status=404, body="<error>No series</error>"), FAILED,
             "DLSeriesModifications"),
        ]
        for caller in ("command line", "transfer file"):
            for output in ("folder", "PACS"):
                for name, fault, expected, words in faults:
                    with self.subTest(caller=caller, output=output, fault=name):
                        place = tempfile.mkdtemp(prefix="changes-", dir=self.work)
                        code = self.changed_download(output, place if output == "folder" else self.storescp(place))
                        self.faults([fault])
                        arguments = self.download_arguments(caller, code, os.path.join(self.work, "%s.vrk" % code))
                        result = self.run_plain(arguments)
                        self.assertEqual(expected, result.returncode, result.stderr[-2000:])
                        self.assertIn(words, result.stderr, result.stderr[-2000:])
                        names = self.patient_names(place)
                        self.assertEqual([], [n for n in names if n != "Changed^Name"], "an image arrived unchanged")
                        if expected == SUCCESS:
                            self.assertEqual(2, len(names))
                            self.assertEqual("complete", self.download_status(code))
                        else:
                            self.assertIn("404", result.stderr)
                            self.assertNotEqual("complete", self.download_status(code))

    def test_ctrl_c_ends_the_wait_before_the_changes_are_asked_again(self):
        self.faults([{"kind": "DLSeriesModifications", "times": 0, "action": "status", "status": 503,
                      "body": "busy"}])
        place = os.path.join(self.work, "out", "changes")
        result = self.run_on_terminal(["-download", self.host, "443", self.changed_download("folder", place), "jane"],
                                      b"Server error 503, retrying in 5 s... #1")
        self.assert_stopped_by_ctrl_c(result)
        self.assertEqual([], [n for n in self.patient_names(place) if n != "Changed^Name"],
                         "an image arrived unchanged")

    def test_a_failed_run_names_its_first_failure(self):
        # The server refuses the reports on the blocks, then (as a server that has noted the
        # failure may) the completion: the box names the refused report first.
        self.faults([{"kind": "UpdateDLSeriesAction", "times": 0, "action": "status", "status": 500, "body": "no"},
                     {"kind": "CompleteTransfer", "times": 0, "action": "status", "status": 404, "body": "no"}])
        result = self.run_plain(["-download", self.host, "443", self.download_code(), "jane"])
        self.assertEqual(FAILED, result.returncode, result.stderr[-2000:])
        box = [line for line in result.stderr.splitlines() if "message box <Download Failed To Finish>" in line]
        self.assertEqual(1, len(box), result.stderr[-3000:])
        first = box[0].find("the server did not take the report on block ****-B0 (HTTP status 500)")
        then = box[0].find('the server refused the completion of the transfer (the server answered 404 (Not Found): '
                           '"no")')
        self.assertGreater(first, 0, box[0])
        self.assertGreater(then, first, box[0])

    def test_a_file_that_cannot_be_used_is_named_with_what_is_wrong(self):
        program = os.path.realpath(CONFIG["pellum"])
        cases = [
            (["-transfer", "/nonexistent.dat"],
             "The tracking file </nonexistent.dat> cannot be used: it cannot be opened (No such file or directory)"),
            (["-transfer", self.work], "The tracking file <%s> cannot be used: it is a folder, not a file" % self.work),
            (["-file"], "Pellum: -file needs its TRANSFER-FILE"),
            (["-transfer"], "Pellum: -transfer needs its TRACKING-FILE"),
            (["-onetime"], "The program file <%s> holds no one-time code" % program),
            (["-file", "{expired}"], "The transfer file <{expired}> has expired"),
        ]
        expired = os.path.join(self.work, "expired.vrk")
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                if "{expired}" in arguments:
                    self.refserver("transfer-file", "--action", "download", "--server", "h", "--port", "443",
                                   "--code", "C", "--user", "u", "--expiration", "1000", "--out", expired)
                arguments = [argument.format(expired=expired) for argument in arguments]
                result = self.run_plain(arguments)
                self.assertEqual(BAD_ARGUMENTS, result.returncode, result.stderr[-2000:])
                self.assertIn(words.format(expired=expired), result.stderr)
                self.assertNotIn("Code: >", result.stderr)

    def finder_file(self):
        path = os.path.join(self.work, "finder.vrk")
        self.refserver("transfer-file", "--action", "finder", "--server", self.host, "--port", "443",
                       "--user", "jane@example.test", "--code", "FINDERCODE", "--out", path)
        return path

    def test_a_download_line_that_cannot_be_used_is_refused_before_anything_is_asked(self):
        # No site server: an upgrade check would ask the default server. A line that cannot be used
        # ends before that check, and before the agent connects anywhere.
        cases = [
            ("the server port is missing", ["-download", self.host], "the server port is missing"),
            ("the transfer code is missing", ["-download", self.host, "443"], "the transfer code is missing"),
            ("the transfer code is missing, the upgrade option first", ["-noupgrade", "-download", self.host, "443"],
             "the transfer code is missing"),
            ("the transfer code is missing, the upgrade option last", ["-download", self.host, "443", "-noupgrade"],
             "the transfer code is missing"),
            ("a port other than 443", ["-download", self.host, "8443", "CODE", "jane"],
             "The server <%s> port <8443> is not secured" % self.host),
            ("a port other than 443 and the upgrade option first",
             ["-noupgrade", "-download", self.host, "8443", "CODE", "jane"],
             "The server <%s> port <8443> is not secured" % self.host),
            # A code is one word: one holding a blank is never cut into another code and a user.
            ("a code holding a blank", ["-download", self.host, "443", "CL26 X", "jd"],
             "the transfer code holds a blank"),
        ]
        for name, arguments, words in cases:
            with self.subTest(name):
                result = self.run_plain(arguments)
                self.assertEqual(BAD_ARGUMENTS, result.returncode, result.stderr[-2000:])
                self.assertIn(words, result.stderr)
                # The box says what to do: the user's own command to mend, not support to call.
                self.assertIn("What to do next: give ", result.stderr)
                self.assertNotIn("Perovex Support", result.stderr)
                self.assertNotIn("CL26", result.stderr + result.stdout)
                self.assertNotIn("Upgrade Status", result.stderr)
                self.assertNotIn("Preparing...", result.stderr)

    def test_a_file_or_folder_that_cannot_be_used_ends_with_the_next_step(self):
        # README's promise: every failure box ends with "What to do next:", the boxes of a transfer
        # file that cannot be used and of a temporary folder that is not there too.
        no_code = os.path.join(self.work, "no-code.vrk")
        self.refserver("transfer-file", "--action", "download", "--server", self.host, "--port", "443",
                       "--code", "", "--user", "jane", "--out", no_code)
        missing_tmp = os.path.join(self.work, "no-such-tmp")
        new_file = "What to do next: download a new transfer file from the server's web page and open it"
        # (name, arguments, TMPDIR, the cause, the next step)
        cases = [
            ("a transfer file without its code", ["-noupgrade", "-file", no_code], None,
             "its download names no transferCode", new_file),
            ("a transfer file that is not there", ["-noupgrade", "-file", os.path.join(self.work, "gone.vrk")],
             None, "it cannot be opened", new_file),
            ("a temporary folder that is not there", ["-noupgrade", "-download", self.host, "443", "CODE", "jane"],
             missing_tmp, "The temporary folder %s does not exist" % missing_tmp,
             "What to do next: make it, or choose another temporary folder"),
        ]
        for name, arguments, tmp, cause, step in cases:
            with self.subTest(name):
                env = self.environment()
                if tmp:
                    env["TMPDIR"] = tmp
                result = subprocess.run([CONFIG["pellum"], *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                                        text=True, env=env, timeout=GUARD_S)
                self.assertEqual(BAD_ARGUMENTS, result.returncode, result.stderr[-2000:])
                box = " ".join(result.stderr.split())
                self.assertIn(cause, box)
                self.assertIn(step, box)
                self.assertNotIn("Please ", box)

    def test_a_finder_file_naming_another_port_is_refused_before_the_finder_asks(self):
        path = os.path.join(self.work, "finder-8443.vrk")
        self.refserver("transfer-file", "--action", "finder", "--server", self.host, "--port", "8443",
                       "--user", "jane@example.test", "--code", "FINDER8443", "--out", path)
        result = pellum_terminal.run([CONFIG["pellum"], "-file", path], answers=[""],
                                     env=self.environment(), console_log=os.path.join(self.work, "console.log"),
                                     timeout=GUARD_S)
        text = result.text()
        self.assertFalse(result.timed_out, text[-3000:])
        self.assertEqual(["box"], [question.kind for question in result.questions], text[-3000:])
        self.assertIn("port <8443>", result.questions[0].text)
        self.assertEqual(BAD_ARGUMENTS, result.returncode, text[-3000:])

    def test_a_finder_file_without_a_terminal_is_refused_and_kept(self):
        path = self.finder_file()
        result = self.run_plain(["-file", path])
        self.assertEqual(BAD_ARGUMENTS, result.returncode, result.stderr[-2000:])
        self.assertIn("starts the finder, which asks on a terminal", result.stderr)
        self.assertTrue(os.path.exists(path), "the transfer file was deleted")

    def test_a_transfer_file_that_is_a_folder_says_so(self):
        path = os.path.join(self.work, "folder.vrk")
        os.mkdir(path)
        result = self.run_plain(["-file", path])
        self.assertEqual(BAD_ARGUMENTS, result.returncode, result.stderr[-2000:])
        self.assertIn("cannot be used: it is a folder, not a file", result.stderr)
        self.assertNotIn("shorter", result.stderr)

    def test_the_finders_folder_prompt_names_a_folder_that_does_not_exist(self):
        missing = os.path.join(self.work, "no-such-folder")
        result = pellum_terminal.run([CONFIG["pellum"], "-finder"], answers=[missing, ""],
                                     env=self.environment(), console_log=os.path.join(self.work, "console.log"),
                                     timeout=GUARD_S)
        text = result.text()
        self.assertFalse(result.timed_out, text[-3000:])
        self.assertEqual(["folder", "folder"], [question.kind for question in result.questions], text[-3000:])
        # Said between the answer and the prompt that asks again.
        after = text.split(missing, 1)[1]
        self.assertIn("There is no folder %s: it does not exist." % missing, after.split("Folder (", 1)[0])
        self.assertEqual(7, result.returncode, text[-3000:])  # the empty answer cancels
        self.assertIn("The finder was cancelled: nothing was sent.", text.split("Folder (")[-1])

    def latin1_locales(self):
        """A folder holding the locale en_US.ISO-8859-1 (for LOCPATH), made with localedef."""
        folder = os.path.join(self.work, "locales")
        if os.path.isdir(os.path.join(folder, "en_US.ISO-8859-1")):
            return folder
        os.makedirs(folder, exist_ok=True)
        made = subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1",
                               os.path.join(folder, "en_US.ISO-8859-1")], capture_output=True, text=True)
        if not os.path.isdir(os.path.join(folder, "en_US.ISO-8859-1")):
            self.skipTest("localedef made no Latin-1 locale (package locales): " + made.stderr[-500:])
        return folder

    # The terminals a person may run the agent on: (LANG, the encoding its terminal shows).
    TERMINAL_LOCALES = (("C.UTF-8", "utf-8"), ("en_US.ISO-8859-1", "latin-1"))

    def run_in_locale(self, arguments, answers, lang, columns, redirected, interrupt_on=pellum_terminal.FINISHED):
        """Pellum on a terminal of `columns` columns in the locale `lang`; with `redirected`, its
        standard error goes to the file self.work/err.log ("2>err.log"). Ctrl-C is typed once
        `interrupt_on` has been shown."""
        env = dict(self.environment(), LANG=lang, LOCPATH=self.latin1_locales())
        for variable in ("LC_ALL", "LC_CTYPE"):
            env.pop(variable, None)
        result = pellum_terminal.run([CONFIG["pellum"], *arguments], answers=answers, env=env, columns=columns,
                                     console_log=os.path.join(self.work, "console.log"), timeout=GUARD_S,
                                     error_log=os.path.join(self.work, "err.log") if redirected else None,
                                     interrupt_on=interrupt_on)
        self.assertFalse(result.timed_out, bytes(result.transcript)[-3000:])
        return result

    def error_log(self):
        with open(os.path.join(self.work, "err.log"), encoding="utf-8") as handle:
            return handle.read()

    def terminal_rows(self, raw, codec, columns):
        """The rows a terminal of `columns` columns showing `codec` has after `raw`, which holds
        nothing such a terminal would obey: no escape (TERM is dumb), no C1 control."""
        import pyte
        self.assertNotIn(b"\x1b", raw)
        text = raw.decode(codec, "replace")
        self.assertEqual([], [hex(ord(c)) for c in text if 0x80 <= ord(c) <= 0x9F])
        screen = pyte.Screen(columns, 400)
        pyte.Stream(screen).feed(text)
        return [row.rstrip() for row in screen.display]

    def assert_rows_fit(self, rows, columns):
        """No row reaches the last column, where many terminals wrap."""
        from wcwidth import wcswidth
        self.assertEqual([], [row for row in rows if wcswidth(row) >= columns], "\n".join(rows))

    def test_the_finders_box_on_narrow_terminals_in_utf8_and_latin1(self):
        # Names in character sets with code extensions, a name forging a row with a line feed and one
        # holding escape sequences: on terminals of 40 and 80 columns in UTF-8 and in Latin-1 each
        # study is one row of the box, lines break at blanks only, and a Latin-1 terminal gets Latin-1
        # and no byte it would take as a C1 control. With standard error redirected the questions are
        # shown on the terminal just the same; the file keeps its UTF-8 lines.
        try:
            import pyte  # noqa: F401
            import pydicom
        except ImportError as missing:
            self.skipTest("%s (python3-pyte, python3-pydicom)" % missing)
        folder = os.path.join(self.work, "names")
        os.makedirs(folder)
        names = [("ISO 2022 IR 100", b"M\xfcller^J\xfcrgen", "Müller^Jürgen"),
                 ("ISO 2022 IR 100\\ISO 2022 IR 87", b"Sch\xf6n=\x1b$B;3ED\x1b(B", "Schön=山田"),
                 ("ISO_IR 192", b"Real^Patient | e+1 | 01 19, 2004\n  Fake^Person", None),
                 ("ISO_IR 100", b"Evil\x1b[2J\x1b]0;pwned\x07^Name", None)]
        for index, (character_set, name, _) in enumerate(names):
            data = pydicom.dcmread(os.path.join(SAMPLES, "CT_small.dcm"))
            data.SpecificCharacterSet = character_set
            data.StudyInstanceUID = "1.2.826.0.1.3680043.2.1125.62.%d" % index
            data[0x00100010] = pydicom.DataElement(0x00100010, "PN", name)
            data.StudyDescription = "head and neck with transfer of the server's images"
            data.save_as(os.path.join(folder, "study%d.dcm" % index), write_like_original=True)
        cancelled = ("The finder was cancelled: nothing was sent. What to do next: run the same command again "
                     "to start over.")
        boxes = {}  # (lang, columns) -> the box's rows with standard error on the terminal
        for lang, codec in self.TERMINAL_LOCALES:
            for columns in (40, 80):
                for redirected in (False, True):
                    with self.subTest(lang=lang, columns=columns, stderr="2>err.log" if redirected else "terminal"):
                        result = self.run_in_locale(["-finder"], [folder, "c"], lang, columns, redirected)
                        raw = bytes(result.transcript)
                        self.assertEqual(7, result.returncode, raw[-3000:])
                        rows = self.terminal_rows(raw, codec, columns)
                        shown = "\n".join(rows)
                        for _, _, readable in names:
                            if readable and codec == "utf-8":
                                self.assertIn(readable, shown)
                        if codec == "latin-1":
                            self.assertIn(b"M\xfcller^J\xfcrgen", raw)
                            self.assertIn(b"Sch\xf6n=??", raw)
                            if columns == 80:  # a word longer than the line is cut by columns
                                self.assertIn(b"Evil<U+001B>[2J<U+001B>]0;pwned<U+0007>^Name", raw)
                        # Four studies, four rows: the forged name's line feed is a sign on its row.
                        self.assertEqual([], [row for row in rows if row.startswith("  Fake^Person")], shown)
                        self.assertIn("4 studies to send", shown)
                        # No word of the box or of the last line is cut at the edge.
                        for word in ("transfer", "server's", "Cancel:"):
                            self.assertTrue(any(word in row for row in rows), "%s\n%s" % (word, shown))
                        box = shown.split("== Send Images - Halvyn ==", 1)[1].split("[Yes/No/Cancel]", 1)[0]
                        self.assert_rows_fit(box.split("\n"), columns)
                        # Every row of the screen, the tray lines around the box too; not the folder
                        # the user typed after the prompt, which the terminal echoes as it comes.
                        self.assert_rows_fit([row for row in rows if not row.startswith("Folder (")], columns)
                        if not redirected:
                            self.assertTrue(any("cancelled:" in row for row in rows), shown)
                            boxes[lang, columns] = box
                            continue
                        # The question on the process's own terminal as it would be on standard error.
                        self.assertEqual(boxes[lang, columns], box)
                        errors = self.error_log()
                        self.assertIn("\n" + cancelled + "\n", errors)
                        self.assertNotIn("== Send Images", errors)

    def test_the_end_of_a_run_reaches_the_terminal_and_every_line_fits_it(self):
        # A download on terminals of 40 and 80 columns in UTF-8, Latin-1 and C locales, standard error
        # on the terminal and redirected ("2>err.log"): the terminal shows the end (FINISHED!, after
        # which Ctrl-C closes the window) either way, so the person there is never left before a
        # silent command, and
        # no row is wider than the terminal. The redirected file keeps its own lines. "Pellum -h" on the
        # terminal fits it too.
        try:
            import pyte  # noqa: F401
        except ImportError as missing:
            self.skipTest("%s (python3-pyte)" % missing)
        for lang, codec in self.TERMINAL_LOCALES + (("C", "ascii"),):
            for columns in (40, 80):
                with self.subTest(lang=lang, columns=columns, run="-h"):
                    env = dict(self.environment(), LANG=lang, LOCPATH=self.latin1_locales())
                    for variable in ("LC_ALL", "LC_CTYPE"):
                        env.pop(variable, None)
                    result = pellum_terminal.run([CONFIG["pellum"], "-h"], env=env, columns=columns,
                                                 console_log=None, timeout=GUARD_S)
                    self.assertEqual(SUCCESS, result.returncode)
                    rows = self.terminal_rows(bytes(result.transcript), codec, columns)
                    self.assertIn("Exit status:", "\n".join(rows))
                    self.assert_rows_fit(rows, columns)
                for redirected in (False, True):
                    with self.subTest(lang=lang, columns=columns, stderr="2>err.log" if redirected else "terminal"):
                        arguments = ["-noupgrade", "-download", self.host, "443", self.download_code(), "jane"]
                        result = self.run_in_locale(arguments, [], lang, columns, redirected)
                        raw = bytes(result.transcript)
                        self.assertEqual(SUCCESS, result.returncode, raw[-3000:])
                        rows = self.terminal_rows(raw, codec, columns)
                        shown = " ".join("\n".join(rows).split())
                        self.assertIn("FINISHED!", shown)
                        self.assert_rows_fit(rows, columns)
                        if redirected:
                            self.assertIn("FINISHED!", self.error_log())

    def test_a_refused_option_is_shown_in_the_terminals_encoding_whatever_is_redirected(self):
        # An unknown option holding a Latin letter, an escape sequence and ideographs: on a terminal of
        # 40 or 80 columns, in UTF-8 or Latin-1, the refusal and the usage are in the terminal's
        # encoding, the escape a sign, every word whole; with standard error redirected the file gets
        # the same text as UTF-8, one line per message, and the terminal nothing.
        try:
            import pyte  # noqa: F401
        except ImportError as missing:
            self.skipTest("%s (python3-pyte)" % missing)
        usage = subprocess.run([CONFIG["pellum"], "-h"], capture_output=True, text=True, env=self.environment(),
                               timeout=GUARD_S).stdout
        self.assertIn("Exit status:", usage)
        option = "-M\u00fcller\x1b[2J\u5c71\u7530"
        refusal = "Pellum: unknown option <%s>; nothing was done.\n"
        shown = {"utf-8": "-M\u00fcller\u241b[2J\u5c71\u7530", "latin-1": "-M\u00fcller<U+001B>[2J??"}
        for lang, codec in self.TERMINAL_LOCALES:
            for columns in (40, 80):
                for redirected in (False, True):
                    with self.subTest(lang=lang, columns=columns, stderr="2>err.log" if redirected else "terminal"):
                        result = self.run_in_locale([option], [], lang, columns, redirected)
                        raw = bytes(result.transcript)
                        self.assertEqual(BAD_ARGUMENTS, result.returncode, raw[-3000:])
                        rows = self.terminal_rows(raw, codec, columns)
                        if redirected:
                            self.assertEqual([], [row for row in rows if row])
                            self.assertEqual(refusal % shown["utf-8"] + usage, self.error_log())
                            continue
                        self.assertEqual((refusal % shown[codec] + usage).split(), "\n".join(rows).split())
                        self.assert_rows_fit(rows, columns)

    def test_ctrl_c_and_ctrl_d_at_each_question_end_the_run_on_a_line_of_their_own(self):
        folder = os.path.join(self.work, "source", "series1")
        stopped = "%s was stopped by Ctrl-C (SIGINT): nothing was %s."
        # The finder's next step fits how it was started: its transfer file was deleted once read.
        again = " What to do next: run the same command again to choose the folders."
        new_file = (" What to do next: download a new transfer file from the server's web page and open it (a "
                    "transfer file is deleted once read) to choose the folders.")
        # (arguments, answers typed first, the question's index, the key, status, the end line)
        cases = [
            (["-finder"], [], 0, b"\x03", INTERRUPTED, stopped % ("The finder", "sent") + again),
            (["-finder"], [folder], 1, b"\x03", INTERRUPTED, stopped % ("The finder", "sent") + again),
            (["-file", "{finder}"], [], 0, b"\x03", INTERRUPTED, stopped % ("The finder", "sent") + new_file),
            (["-settings"], [], 0, b"\x03", INTERRUPTED, stopped % ("The settings dialog", "stored")),
            (["-settings"], ["n"], 1, b"\x03", INTERRUPTED, stopped % ("The settings dialog", "stored")),
            (["-finder"], [], 0, b"\x04", 7, "The finder was cancelled: nothing was sent. What to do next: run "
             "the same command again to start over."),
            (["-file", "{finder}"], [], 0, b"\x04", 7, "The finder was cancelled: nothing was sent. What to do "
             "next: download a new transfer file from the server's web page and open it (a transfer file is "
             "deleted once read) to start over."),
        ]
        # A stop that races the program's threads shows only now and then: each case runs a few
        # times.
        for arguments, answers, at, key, status, end in cases:
            for attempt in range(3):
                with self.subTest(arguments=arguments, question=at, key=key, attempt=attempt):
                    # A transfer file is deleted once read: each run has a new one.
                    line = [word.format(finder=self.finder_file()) if word == "{finder}" else word
                            for word in arguments]
                    result = pellum_terminal.run(
                        [CONFIG["pellum"], *line], answers, env=self.environment(),
                        console_log=os.path.join(self.work, "console.log"), timeout=GUARD_S,
                        interrupt_at=at, interrupt_key=key)
                    text = result.text()
                    self.assertFalse(result.timed_out, "Pellum did not end:\n" + text[-3000:])
                    self.assertEqual(at + 1, len(result.questions), text[-3000:])
                    self.assertEqual(status, result.shell_status(), text[-3000:])
                    # The question's line ends where the key was typed (its echo, if any), and
                    # the end line is the screen's last, on a line of its own.
                    question_end = "): ^C" if key == b"\x03" else "): "
                    self.assertTrue(text.endswith(question_end + "\r\n" + end + "\r\n"), repr(text[-400:]))

    def test_a_question_goes_to_the_terminal_when_standard_error_is_redirected(self):
        # "Pellum ... 2>err.log" from a terminal: each question is asked on the terminal and
        # answered there; the file keeps the run's lines, not the questions.
        folder = os.path.join(self.work, "source", "series1")
        cases = [
            # (arguments, answers, the kinds of question, status)
            (["-finder"], [folder, "c"], ["folder", "box"], 7),
            (["-file", "{finder}"], [folder, "c"], ["folder", "box"], 7),
            (["-noupgrade", "-download", self.host, "8443", "CODE", "jane"], [""], ["box"], BAD_ARGUMENTS),
        ]
        for arguments, answers, kinds, status in cases:
            with self.subTest(arguments=arguments):
                line = [self.finder_file() if word == "{finder}" else word for word in arguments]
                errors = os.path.join(self.work, "err.log")
                result = pellum_terminal.run([CONFIG["pellum"], *line], answers, env=self.environment(),
                                             console_log=os.path.join(self.work, "console.log"),
                                             timeout=GUARD_S, error_log=errors)
                text = result.text()
                self.assertFalse(result.timed_out, "Pellum did not end:\n" + text[-3000:])
                self.assertEqual(kinds, [question.kind for question in result.questions], text[-3000:])
                self.assertEqual(status, result.shell_status(), text[-3000:])
                with open(errors, encoding="utf-8", errors="replace") as handle:
                    logged = handle.read()
                for question in ("Folder (", "(default "):
                    self.assertNotIn(question, logged)

    def run_on_terminal(self, arguments, interrupt_on, columns=None, stop_signal=None):
        result = pellum_terminal.run([CONFIG["pellum"], *arguments], env=self.environment(),
                                     console_log=os.path.join(self.work, "console.log"), timeout=GUARD_S,
                                     interrupt_on=interrupt_on, columns=columns, stop_signal=stop_signal)
        self.assertFalse(result.timed_out, "Pellum did not end:\n" + result.text()[-3000:])
        return result

    def assert_stopped_by_ctrl_c(self, result):
        text = result.text()[-3000:]
        self.assertTrue(result.closed_by_ctrl_c, text)
        self.assertEqual(INTERRUPTED, result.returncode, text)
        self.assertIn("Stopping...", text)
        # The screen ends on what ended, not on "Stopping...".
        self.assertIn("The download was stopped by Ctrl-C (SIGINT) before it ended; running the same "
                      "transfer again resumes it.", text.split("Stopping...")[-1])

    def test_each_stop_signal_ends_the_screen_with_what_ended(self):
        self.faults([{"kind": "dl", "action": "stall", "seconds": STALL_S, "phase": "before"}])
        for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGHUP, "SIGHUP"), (signal.SIGQUIT, "SIGQUIT")):
            with self.subTest(name):
                result = self.run_on_terminal(["-download", self.host, "443", self.download_code(), "jane"],
                                              b"remaining", stop_signal=number)
                text = result.text()[-3000:]
                self.assertEqual(128 + number, result.returncode, text)
                self.assertIn("The download was stopped by %s before it ended; running the same transfer "
                              "again resumes it.\r\n" % name, text.split("Stopping...")[-1])

    def test_ctrl_c_ends_a_connect_that_never_completes(self):
        # A listener that never accepts, its queue filled: a further connect is never answered.
        def listen(address):
            listener = socket.socket()
            try:
                listener.bind((address, 443))
            except OSError:
                listener.close()
                raise
            return listener
        address, claim, listener = self.loopback.choose(listen)
        self.addCleanup(claim.close)
        self.addCleanup(listener.close)
        listener.listen(0)
        fillers = []
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex((address, 443))
            fillers.append(filler)
            self.addCleanup(filler.close)
        # The queue is full once a filler's handshake has completed.
        deadline = time.monotonic() + GUARD_S
        while not select.select([], fillers, [], 0.05)[1]:
            self.assertLess(time.monotonic(), deadline, "no filler connected")
        result = self.run_on_terminal(["-download", address, "443", "CODE-" + uuid.uuid4().hex[:12].upper(),
                                       "jane"], b"Preparing...")
        self.assert_stopped_by_ctrl_c(result)

    def test_ctrl_c_ends_a_wait_for_a_stalled_reply(self):
        self.faults([{"kind": "CheckTransfer", "action": "stall", "seconds": STALL_S, "phase": "before"}])
        result = self.run_on_terminal(["-download", self.host, "443", self.download_code(), "jane"],
                                      b"Preparing...")
        self.assert_stopped_by_ctrl_c(result)

    def test_ctrl_c_at_the_upgrade_box_ends_a_wait_for_a_stalled_reply(self):
        # No site server is set, so the first run's upgrade check fails and its box opens while the
        # download waits on the stalled reply; Ctrl-C is pressed at the box.
        self.faults([{"kind": "CheckTransfer", "action": "stall", "seconds": STALL_S, "phase": "before"}])
        result = self.run_on_terminal(["-download", self.host, "443", self.download_code(), "jane"],
                                      b"(default OK): ")
        self.assert_stopped_by_ctrl_c(result)

    def test_ctrl_c_ends_a_stalled_block_download(self):
        self.faults([{"kind": "dl", "action": "stall", "seconds": STALL_S, "phase": "before"}])
        result = self.run_on_terminal(["-download", self.host, "443", self.download_code(), "jane"],
                                      b"remaining")
        self.assert_stopped_by_ctrl_c(result)

    def test_ctrl_c_ends_a_report_to_a_control_window_that_never_answers(self):
        # The control's window takes the upload window's first report and never answers it.
        # The peer runs with the agent's environment: a published window is found in the run
        # files' folder, which follows TMPDIR.
        peer = subprocess.Popen([CONFIG["peer"], "--silent"], stdout=subprocess.PIPE, text=True,
                                env=self.environment())
        self.addCleanup(peer.wait)
        self.addCleanup(peer.kill)
        window = peer.stdout.readline().strip()
        agent = subprocess.Popen([CONFIG["pellum"], "-transfer", os.path.join(self.work, "tracking.xml"),
                                  "-xhwnd", window, "-noupgrade"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 env=self.environment())
        self.addCleanup(agent.stderr.close)
        self.addCleanup(lambda: agent.poll() is None and (agent.kill(), agent.wait()))
        # A guard only: the report comes as soon as the upload window opens.
        ready, _, _ = select.select([peer.stdout], [], [], GUARD_S)
        self.assertTrue(ready, "the control's window got no report")
        self.assertEqual("1 2", peer.stdout.readline().strip(), "the control's window got no report")
        agent.send_signal(signal.SIGINT)
        try:
            status = agent.wait(timeout=120)  # a guard only: the wait ends with the agent
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
            self.fail("Ctrl-C did not end the agent waiting on the control's window")
        self.assertEqual(INTERRUPTED, status, agent.stderr.read()[-2000:])

    def test_a_block_that_keeps_failing_shows_its_retries_with_the_cause(self):
        self.faults([{"kind": "dl", "times": 0, "action": "status", "status": 500, "body": "no"}])
        result = self.run_on_terminal(["-download", self.host, "443", self.download_code(), "jane"],
                                      b"Server error 500, retrying... #1")
        self.assert_stopped_by_ctrl_c(result)

    def test_ctrl_c_ends_the_wait_before_the_block_list_is_asked_again(self):
        self.faults([{"kind": "DLSeriesAction", "times": 0, "action": "status", "status": 503, "body": "busy"}])
        result = self.run_on_terminal(["-download", self.host, "443", self.download_code(), "jane"],
                                      b"Server error 503, retrying in 5 s... #1")
        self.assert_stopped_by_ctrl_c(result)

    def test_a_setup_that_keeps_failing_shows_its_retries_with_the_cause_and_wait(self):
        # The set-up is tried until it is answered; the screen tells each retry.
        self.faults([{"kind": "CheckTransfer", "times": 0, "action": "status", "status": 503, "body": "busy"}])
        result = self.run_on_terminal(["-download", self.host, "443", self.download_code(), "jane"],
                                      b"Server error 503, retrying in 5 s... #1")
        self.assert_stopped_by_ctrl_c(result)

    def test_a_finished_download_ends_at_once_and_fits_narrow_terminals(self):
        for columns in (80, 40):
            with self.subTest(columns=columns):
                result = self.run_on_terminal(["-download", self.host, "443", self.download_code(), "jane"],
                                              pellum_terminal.FINISHED, columns=columns)
                text = result.text()
                # Ctrl-C on the finished dialog: the task's own status.
                self.assertEqual(SUCCESS, result.returncode, text[-3000:])
                self.assertIn("FINISHED! 48 KB", text)
                self.assertIn("[100%]", text.split("FINISHED!")[-1])
                # Every redraw of the progress line stays on one row of the terminal.
                for row in result.transcript.split(pellum_terminal.REDRAW)[1:]:
                    line = row.split(b"\n")[0].rstrip(b"\r")
                    self.assertLess(len(line.decode("utf-8", "replace")), columns, line)

    def test_a_run_keeps_what_it_makes_in_its_own_folders_and_leaves_no_lock(self):
        # The start-up entry is written once; a run that finds its settings right rewrites no
        # settings file. A disc download lets go of its drive's lock file, which it shares with the
        # other processes of its user in the runtime folder.
        settings = os.path.join(self.work, "registry", "HKCU.reg")
        self.assertEqual(SUCCESS, self.run_plain(["-h"]).returncode)
        with open(settings) as handle:
            self.assertIn('"PerovexTransfer"="%s"' % os.path.realpath(CONFIG["pellum"]), handle.read())
        written = os.stat(settings)
        self.assertEqual(SUCCESS, self.run_plain(["-h"]).returncode)
        self.assertEqual((written.st_ino, written.st_mtime_ns), (os.stat(settings).st_ino, os.stat(settings).st_mtime_ns))

        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime)
        env = dict(self.environment(), PEROVEX_DISC_DRIVE="stdio:" + os.path.join(self.work, "disc.iso"),
                   XDG_RUNTIME_DIR=runtime)
        code = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                              "--localstorage", "CDROM", "--dlloc", "{localstorage}")
        result = subprocess.run([CONFIG["pellum"], "-download", self.host, "443", code, "jane"],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=GUARD_S)
        self.assertEqual(SUCCESS, result.returncode, result.stderr[-3000:])
        shared = os.path.join(runtime, "perovex-%d" % os.getuid())
        self.assertTrue(os.path.isdir(shared))
        self.assertEqual([], [name for name in os.listdir(shared) if name.startswith("disc-")])

    def test_every_file_of_a_block_is_placed_or_named_on_each_road(self):
        # A whole file its block's first fetch brought otherwise (as a part of another file where
        # that file's own part lies, or as a 100-byte part of itself) is delivered from the block
        # fetched again; a note sent whole with the offset 0 is delivered as it came; a block that
        # stays damaged names every file of it, none is delivered, and the run ends 6 without
        # "FINISHED!" and leaves the transfer open. From a command line and from a transfer file.
        source = os.path.join(self.work, "source", "series1")
        shutil.copy(os.path.join(SAMPLES, "rtplan.dcm"), source)
        with open(os.path.join(source, "note.txt"), "w") as handle:
            handle.write("a note of 33 bytes beside images.")

        def item(number, meta, times, size=None):
            rule = {"kind": "dl", "action": "item", "item": number, "meta": meta, "times": times}
            if size is not None:
                rule["size"] = size
            return rule

        cases = [
            ("rtplan.dcm first as a part of CT_small.dcm",
             item(2, "<meta><fileName>series1\\CT_small.dcm</fileName><offset>32000</offset></meta>", 1), True),
            ("rtplan.dcm first as a 100-byte part of itself",
             item(2, "<meta><fileName>series1\\rtplan.dcm</fileName><offset>0</offset></meta>", 1, 100), True),
            ("note.txt sent whole with the offset 0",
             item(1, "<meta><fileName>series1\\note.txt</fileName><offset>0</offset></meta>", 0), True),
            ("a block that stays damaged", {"kind": "dl", "action": "damage", "at": 4000, "times": 0}, False),
        ]
        expected = {}
        for name in sorted(os.listdir(source)):
            with open(os.path.join(source, name), "rb") as handle:
                expected[name] = handle.read()
        for road in ("command line", "transfer file"):
            for case, rule, delivered in cases:
                with self.subTest(road=road, case=case):
                    out = os.path.join(self.work, "out", "accounted")
                    shutil.rmtree(out, ignore_errors=True)
                    code = self.refserver("add-download", "--folder", os.path.join(self.work, "source"),
                                          "--localstorage", out, "--dlloc", "{localstorage}",
                                          "--block-size", "16000")
                    blocks = json.loads(self.refserver("summary", "--json"))["downloads"][code]
                    self.faults([dict(rule, path="/dl/%s/3" % code)])
                    arguments = self.download_arguments(road, code, os.path.join(self.work, "accounted.vrk"))
                    result = self.run_plain(arguments)
                    self.faults([])
                    text = result.stdout + result.stderr
                    received = {}
                    if os.path.isdir(os.path.join(out, "series1")):
                        for name in os.listdir(os.path.join(out, "series1")):
                            with open(os.path.join(out, "series1", name), "rb") as handle:
                                received[name] = handle.read()
                    if delivered:
                        self.assertEqual(SUCCESS, result.returncode, text[-3000:])
                        self.assertIn("FINISHED!", text)
                        self.assertEqual("complete", self.download_status(code))
                        self.assertEqual(expected, received, blocks)
                        continue
                    self.assertEqual(FAILED, result.returncode, text[-3000:])
                    self.assertNotIn("FINISHED!", text)
                    self.assertEqual("open", self.download_status(code))
                    for name in ("MR_small.dcm", "note.txt", "rtplan.dcm"):
                        self.assertIn(name, result.stderr)
                        self.assertNotIn(name, received)
                    self.assertEqual(expected["CT_small.dcm"], received.get("CT_small.dcm"))


def answer_no_such_name(server):
    """Answers each question that reaches the UDP socket `server` "no such name" (the question
    repeated, no answer records), until the socket is shut down."""
    while True:
        try:
            query, peer = server.recvfrom(512)
        except OSError:
            return
        if not query:
            return  # shut down
        if len(query) < 12:
            continue  # too short to be a question
        end = 12
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        question = query[12:end + 5]
        flags = 0x8000 | (int.from_bytes(query[2:4], "big") & 0x7900) | 0x0080 | 3  # reply, RD kept, RA, NXDOMAIN
        server.sendto(query[:2] + flags.to_bytes(2, "big") + b"\x00\x01\x00\x00\x00\x00\x00\x00" + question, peer)


def main():
    pellum_terminal.run_test_program(CONFIG, "pellum", "refserver", "state", "peer")


if __name__ == "__main__":
    main()
