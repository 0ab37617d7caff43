#!/usr/bin/env python3
"""End to end: the agent program uploads studies picked in its finder to the reference server.

The reference server (started by the CTest fixture, over TLS on 127.0.0.N:443) writes a "finder"
transfer file and opens the upload it names; `Pellum -file F` runs on a pseudo-terminal, is given
folders of Debian's pydicom samples at its prompts, sends them, and the server's rebuilt files are
compared byte for byte with the samples.

    UploadEndToEndTest.py --pellum PATH --refserver tools/refserver/run --state STATE [unittest args]
"""

import hashlib
import json
import os
import re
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "tools", "testsupport"))
from tree_contents import contents_below  # noqa: E402

SAMPLES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
CHARSET_SAMPLES = "/usr/lib/python3/dist-packages/pydicom/data/charset_files"
FINDER_CAPTION = "Send Images - Halvyn"
CANCELLED = 7  # the exit status of a run the user cancelled
CONFIG = {}


class UploadEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(SAMPLES):
            raise unittest.SkipTest("pydicom's sample files are not installed")
        cls.state = CONFIG["state"]
        with open(os.path.join(cls.state, "server.json")) as handle:
            server = json.load(handle)
        cls.host = urlparse(server["url"]).hostname
        cls.port = server["port"]
        cls.ca = server["ca"]

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pellum-e2e-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        for sub in ("registry", "tmp"):
            os.makedirs(os.path.join(self.work, sub))
        self.code = "E2E-" + uuid.uuid4().hex[:12].upper()
        # Folder one: loose files, and a text file that is no DICOM.
        self.single = os.path.join(self.work, "single files")
        os.makedirs(self.single)
        for name in ("CT_small.dcm", "MR_small.dcm", "rtplan.dcm"):
            shutil.copy(os.path.join(SAMPLES, name), self.single)
        with open(os.path.join(self.single, "notes.txt"), "w") as handle:
            handle.write("not a DICOM file\n")
        # Folder two: a disc layout with its DICOMDIR, and a link back up the tree.
        self.disc = os.path.join(self.work, "disc")
        os.makedirs(self.disc)
        source = os.path.join(SAMPLES, "dicomdirtests")
        shutil.copy(os.path.join(source, "DICOMDIR"), self.disc)
        for patient in ("77654033", "98892001", "98892003"):
            shutil.copytree(os.path.join(source, patient), os.path.join(self.disc, patient))
        os.symlink("..", os.path.join(self.disc, "98892001", "up"))

    def tracker_name(self):
        """The name of the transfer's block tracker: a digest of the code, never the code."""
        return hashlib.sha256(self.code.encode()).hexdigest()[:32] + ".trk"

    def assert_no_name_holds_the_code(self, folder):
        self.assertEqual([], [name for name in os.listdir(folder) if self.code in name])

    def assert_logs_hide_the_code(self):
        """Neither the agent's logs nor the terminal's log hold the transfer code in clear."""
        tmp = os.path.join(self.work, "tmp")
        logs = [os.path.join(tmp, name) for name in os.listdir(tmp) if name.endswith(".log")]
        self.assertTrue(logs, "no log was written")
        for path in logs + [os.path.join(self.work, "console.log")]:
            with open(path, "rb") as handle:
                self.assertNotIn(self.code.encode(), handle.read(), path)

    def transfer_file(self):
        path = os.path.join(self.work, "finder.vrk")
        subprocess.run(
            [sys.executable, CONFIG["refserver"], "transfer-file", "--action", "finder", "--server",
             self.host, "--port", str(self.port), "--user", "e2e@perovex.test", "--code", self.code,
             "--send-to", "Reference server", "--state", self.state, "--out", path],
            check=True, stdout=subprocess.DEVNULL)
        return path

    def environment(self, proxy_env=None):
        registry = os.path.join(self.work, "registry")
        os.makedirs(registry, exist_ok=True)
        # The site's server is the reference server: the upload window's upgrade check asks it.
        with open(os.path.join(registry, "HKLM.reg"), "w") as handle:
            handle.write('[Software\\Perovex\\Zantro]\n"RemoteHost"="%s"\n' % self.host)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("https_proxy", "http_proxy", "no_proxy")}
        env.update(proxy_env or {})
        env.update(SSL_CERT_FILE=self.ca, PEROVEX_REGISTRY_DIR=registry,
                   TMPDIR=os.path.join(self.work, "tmp"), TERM="dumb")
        return env

    def run_pellum(self, transfer_file, answers, proxy_env=None):
        result = pellum_terminal.run([CONFIG["pellum"], "-file", transfer_file], answers,
                                     env=self.environment(proxy_env),
                                     console_log=os.path.join(self.work, "console.log"), timeout=240)
        self.assertFalse(result.timed_out, "Pellum did not end:\n" + result.text()[-3000:])
        return result

    def server_transfer(self):
        summary = subprocess.run([sys.executable, CONFIG["refserver"], "summary", "--json", "--state", self.state],
                                 check=True, capture_output=True, text=True).stdout
        return json.loads(summary)["transfers"].get(self.code)

    def upload_requests(self):
        path = os.path.join(self.state, "requests.log")
        if not os.path.exists(path):  # no request reached the server yet
            return []
        with open(path) as handle:
            return [line for line in handle if "/upl/%s/" % self.code in line]

    def assert_bar_agrees_with_text(self, log):
        shown = 0
        for line in re.split(r"[\r\n]", log):
            bar = re.search(r"\[\s*(\d+)%\]\s*$", line)
            text = re.search(r"(\d+(?:\.\d+)?)% (?:complete|- Verifying)", line)
            if bar and text:
                shown += 1
                self.assertEqual(int(float(text.group(1))), int(bar.group(1)), repr(line))
        self.assertGreater(shown, 0, "no progress line told a percentage:\n" + log[-3000:])

    def test_two_folders_picked_at_the_prompt_arrive_byte_for_byte(self):
        transfer_file = self.transfer_file()
        result = self.run_pellum(transfer_file, [self.single, "n", self.disc, "y"])
        log = result.text()

        self.assertEqual(0, result.returncode, log[-3000:])
        self.assertTrue(result.closed_by_ctrl_c, "the upload never showed FINISHED!:\n" + log[-3000:])
        self.assertEqual(["folder", "box", "folder", "box", "box"], [q.kind for q in result.questions],
                         log[-3000:])
        first, second, upgrade = result.questions[1], result.questions[3], result.questions[4]
        self.assertEqual(("Upgrade Status", "Product is up-to-date!"), (upgrade.caption, upgrade.text),
                         "the upload window checks for a newer agent on its first run")
        self.assertEqual(FINDER_CAPTION, first.caption)
        self.assertIn("studies to send to Reference server", first.text)
        self.assertIn("CompressedSamples^CT1", first.text)
        self.assertIn("CompressedSamples^CT1", second.text, "studies of the first folder are kept")
        self.assertIn("Doe^Archibald", second.text)
        self.assertNotIn("Doe^Archibald", first.text)
        self.assertFalse(os.path.exists(transfer_file), "a transfer file is deleted once read")

        transfer = self.server_transfer()
        self.assertIsNotNone(transfer, "the server knows no transfer " + self.code)
        self.assertEqual("complete", transfer["status"], json.dumps(transfer, indent=1)[:3000])
        self.assertEqual([], transfer["errors"])
        self.assertEqual([], transfer["problems"])

        def is_image(path):
            name = os.path.basename(path)
            return not name.startswith("DICOMDIR") and name != "notes.txt"

        sent = contents_below(self.single, is_image) + contents_below(self.disc, is_image)
        received = contents_below(os.path.join(self.state, "transfers", self.code, "files"))
        self.assertEqual(34, sum(sent.values()))
        self.assertEqual(sent, received, "the server's rebuilt files differ from the samples")
        self.assertIn("FINISHED!", log)
        # The terminal is a dumb one: no escape sequences; and wherever a line tells a percentage,
        # its bar shows the same one.
        self.assertNotIn("\x1b", log)
        self.assert_bar_agrees_with_text(log)
        # DCMTK's complaints about the odd sample files are in the log, not on the terminal.
        self.assertNotIn("DcmElement", log)

        # A good upload leaves its logs alone: the finder's tracking file, the blocks, their
        # compressed copies and the tracker are gone. The logs are their owner's alone, and neither
        # they nor the terminal show the transfer code.
        tmp = os.path.join(self.work, "tmp")
        # The scratch files lived in the user's private folder, which only its owner can list.
        private = "perovex-%d" % os.getuid()
        self.assertEqual(0o700, os.lstat(os.path.join(tmp, private)).st_mode & 0o7777)
        self.assertEqual([], os.listdir(os.path.join(tmp, private)))
        left = sorted(name for name in os.listdir(tmp) if name != private)
        self.assertTrue(left, "no log was written")
        self.assertEqual([], [name for name in left if not name.endswith(".log")])
        for name in left:
            self.assertEqual(0o600, os.stat(os.path.join(tmp, name)).st_mode & 0o7777, name)
        self.assert_logs_hide_the_code()
        self.assertNotIn(self.code, log)

    def start_tinyproxy(self):
        """tinyproxy on a free loopback port, tunnelling to the server's port only."""
        if not shutil.which("tinyproxy"):
            self.skipTest("tinyproxy is not installed")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        log = os.path.join(self.work, "tinyproxy.log")
        config = os.path.join(self.work, "tinyproxy.conf")
        with open(config, "w") as handle:
            handle.write("Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                         "ConnectPort %d\nLogFile \"%s\"\nLogLevel Info\n" % (port, self.port, log))
        proxy = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(proxy.wait)
        self.addCleanup(proxy.terminate)
        deadline = time.monotonic() + 120  # a guard only: the wait ends when the port answers
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                break
            except OSError:
                self.assertIsNone(proxy.poll(), "tinyproxy ended at once")
                self.assertLess(time.monotonic(), deadline, "tinyproxy never answered")
                time.sleep(0.05)
        return port, log

    def test_the_environments_https_proxy_carries_the_upload(self):
        port, proxy_log = self.start_tinyproxy()
        transfer_file = self.transfer_file()
        # Only the environment names the proxy: the settings hold no ProxyServer.
        result = self.run_pellum(transfer_file, [self.single, "y"],
                                 proxy_env={"https_proxy": "http://127.0.0.1:%d/" % port,
                                            "no_proxy": "localhost,example.invalid"})
        log = result.text()
        self.assertEqual(0, result.returncode, log[-3000:])
        console = os.path.join(self.work, "console.log")
        with open(console) as handle:
            first_run = handle.read()
        self.assertIn("Connecting to Proxy Host <127.0.0.1> on TCP Port <%d>" % port, first_run)
        with open(proxy_log) as handle:
            tunnels = [line for line in handle if "CONNECT" in line and "%s:%d" % (self.host, self.port) in line]
        uploads = self.upload_requests()
        self.assertTrue(uploads, "no block reached the server")
        self.assertGreaterEqual(len(tunnels), len(uploads) + 1, "every request goes through the proxy")
        transfer = self.server_transfer()
        self.assertEqual("complete", transfer and transfer["status"], json.dumps(transfer, indent=1)[:3000])
        sent = contents_below(self.single, lambda path: not path.endswith("notes.txt"))
        received = contents_below(os.path.join(self.state, "transfers", self.code, "files"))
        self.assertEqual(sent, received)

        # no_proxy naming the server's address sends the next upload straight to it.
        self.code = "E2E-" + uuid.uuid4().hex[:12].upper()
        with open(proxy_log) as handle:
            before = len(handle.readlines())
        result = self.run_pellum(self.transfer_file(), [self.single, "y"],
                                 proxy_env={"https_proxy": "http://127.0.0.1:%d/" % port, "no_proxy": self.host})
        self.assertEqual(0, result.returncode, result.text()[-3000:])
        with open(console) as handle:
            self.assertNotIn("Connecting to Proxy Host", handle.read()[len(first_run):])
        with open(proxy_log) as handle:
            self.assertEqual([], [line for line in handle.readlines()[before:] if "CONNECT" in line])

    def test_a_temporary_folder_whose_path_holds_option_words_keeps_its_path(self):
        # The finder's tracking file lies in the temporary folder: its path is the upload's whatever
        # words it holds.
        for folder in ("a -upgrade b", "a -filestatus b", "a -xhwnd 5 b"):
            with self.subTest(folder=folder):
                self.code = "E2E-" + uuid.uuid4().hex[:12].upper()
                tmp = os.path.join(self.work, folder)
                os.makedirs(tmp)
                env = self.environment()
                env["TMPDIR"] = tmp
                result = pellum_terminal.run([CONFIG["pellum"], "-file", self.transfer_file()], [self.single, "y"],
                                             env=env, console_log=os.path.join(self.work, "console.log"),
                                             timeout=240)
                self.assertFalse(result.timed_out, "Pellum did not end:\n" + result.text()[-3000:])
                self.assertEqual(0, result.returncode, result.text()[-3000:])
                self.assertEqual("complete", self.server_transfer()["status"])

    def test_cancel_in_the_finder_sends_nothing(self):
        transfer_file = self.transfer_file()
        result = self.run_pellum(transfer_file, [self.single, "c"])

        self.assertEqual(CANCELLED, result.returncode, result.text()[-3000:])
        self.assertEqual(["folder", "box"], [q.kind for q in result.questions])
        self.assertFalse(result.closed_by_ctrl_c)
        self.assertEqual([], self.upload_requests())
        transfer = self.server_transfer()
        self.assertNotEqual("complete", transfer and transfer["status"])

    def faults(self, rules):
        subprocess.run([sys.executable, CONFIG["refserver"], "faults", json.dumps(rules), "--state", self.state],
                       check=True, stdout=subprocess.DEVNULL)

    def test_ctrl_c_at_any_question_sends_nothing_more_and_ends_the_run_as_interrupted(self):
        # The uploads stall, so that the run still works when the upgrade box shows.
        self.faults([{"kind": "upload", "action": "stall", "seconds": 60, "phase": "before", "times": 0}])
        self.addCleanup(self.faults, [])
        # (answers typed before the Ctrl-C, index of the question Ctrl-C answers, what it was)
        cases = [([], 0, ("folder", "")), ([self.single], 1, ("box", FINDER_CAPTION)),
                 ([self.single, "y"], 2, ("box", "Upgrade Status"))]
        for answers, at, question in cases:
            with self.subTest(question=question):
                transfer_file = self.transfer_file()
                result = pellum_terminal.run(
                    [CONFIG["pellum"], "-file", transfer_file], answers, env=self.environment(),
                    console_log=os.path.join(self.work, "console.log"), timeout=120, interrupt_at=at)
                text = result.text()[-3000:]
                self.assertFalse(result.timed_out, "Pellum did not end:\n" + text)
                self.assertTrue(result.closed_by_ctrl_c, text)
                self.assertEqual(question, (result.questions[-1].kind, result.questions[-1].caption), text)
                self.assertEqual(130, result.shell_status(), text)
                if question[0] == "folder" or question[1] == FINDER_CAPTION:
                    self.assertEqual([], self.upload_requests())
                transfer = self.server_transfer()
                self.assertNotEqual("complete", transfer and transfer["status"])

    def test_a_failed_uploads_window_says_how_to_close_it(self):
        # The check of the transfer that the run makes before it sends (its second set-up) is
        # refused: the upload fails, and its window stays open on the terminal.
        self.faults([{"kind": "CheckTransfer", "nth": 2, "action": "status", "status": 401, "body": "no"}])
        self.addCleanup(self.faults, [])
        result = pellum_terminal.run([CONFIG["pellum"], "-file", self.transfer_file()], [self.single, "y"],
                                     env=self.environment(), console_log=os.path.join(self.work, "console.log"),
                                     timeout=240, interrupt_on=b"Press Ctrl-C to close this window")
        text = result.text()[-3000:]
        self.assertFalse(result.timed_out, "the failed window did not say how to close it:\n" + text)
        self.assertTrue(result.closed_by_ctrl_c, text)
        # Ctrl-C on a window that shows the end: the task's own status, the refused set-up's.
        self.assertEqual(5, result.returncode, text)
        self.assertIn("Upload encountered an Error", text)

    def puts(self):
        return [line for line in self.upload_requests() if " PUT " in line]

    def received(self, kind):
        try:
            with open(os.path.join(self.state, "activity.json")) as handle:
                return json.load(handle)["received"].get(kind, 0)
        except (OSError, ValueError):
            return 0

    def test_a_completion_the_server_never_takes_ends_6_and_the_next_run_only_completes(self):
        self.faults([{"kind": "CompleteTransfer", "times": 0, "action": "status", "status": 500, "body": "no"}])
        self.addCleanup(self.faults, [])
        result = pellum_terminal.run([CONFIG["pellum"], "-file", self.transfer_file()], [self.single, "y"],
                                     env=self.environment(), console_log=os.path.join(self.work, "console.log"),
                                     timeout=240, interrupt_on=b"Press Ctrl-C to close this window")
        text = result.text()
        self.assertFalse(result.timed_out, "Pellum did not end:\n" + text[-3000:])
        self.assertEqual(6, result.returncode, text[-3000:])
        self.assertNotIn("FINISHED!", text)
        self.assertIn("Server error 500, retrying in", text, "the completion's retries are not shown")
        # The window says why, once, and its last status does not read as a whole transfer.
        self.assertIn("the server did not confirm the completion of the transfer", text)
        self.assertEqual(1, text.count("Press Ctrl-C to close this window"), text[-3000:])
        ended = [line for line in re.split(r"[\r\n]", text) if "Upload encountered an Error" in line]
        self.assertTrue(ended, text[-3000:])
        self.assertNotIn("[100%]", ended[-1])
        self.assertEqual("open", self.server_transfer()["status"])
        sent = self.puts()
        self.assertTrue(sent)
        private = os.path.join(self.work, "tmp", "perovex-%d" % os.getuid())
        self.assertIn(self.tracker_name(), os.listdir(private), "the tracker did not stay")
        self.assert_no_name_holds_the_code(private)
        self.assert_logs_hide_the_code()

        # The same transfer again: nothing is sent again, the server only hears the completion.
        self.faults([])
        result = self.run_pellum(self.transfer_file(), [self.single, "y"])
        self.assertEqual(0, result.returncode, result.text()[-3000:])
        self.assertEqual("complete", self.server_transfer()["status"])
        self.assertEqual(sent, self.puts(), "a block was sent again")
        self.assertEqual([], os.listdir(private))
        # The blocks the server had count as done from the start: nothing is left to send.
        lines = [line for line in re.split(r"[\r\n]", result.text()) if "% complete" in line or "FINISHED!" in line]
        self.assertFalse([line for line in lines if re.search(r"\b0\.0% complete", line)], "\n".join(lines))
        finished = [line for line in lines if "FINISHED!" in line]
        self.assertTrue(finished, result.text()[-3000:])
        self.assertIn("[100%]", finished[-1])

    def run_stopped_while_held(self, rules, held, number):
        """Runs the upload of a new transfer with `rules` in force, sends signal `number` once
        `held()` is true and checks that the run ended within 2 seconds, stopped by that signal,
        with its tracker kept."""
        self.code = "E2E-" + uuid.uuid4().hex[:12].upper()
        self.faults(rules)
        self.addCleanup(self.faults, [])
        pids = []
        box = {}
        run = threading.Thread(target=lambda: box.update(result=pellum_terminal.run(
            [CONFIG["pellum"], "-file", self.transfer_file()], [self.single, "y"],
            env=self.environment(), console_log=os.path.join(self.work, "console.log"), timeout=240,
            started=pids.append)), daemon=True)
        run.start()
        deadline = time.monotonic() + 240  # a guard only
        while not held():
            self.assertLess(time.monotonic(), deadline, "the server never held the request")
            self.assertTrue(run.is_alive(), "Pellum ended before the request was held")
            time.sleep(0.05)
        os.kill(pids[0], number)
        stopped = time.monotonic()
        run.join(240)
        self.assertFalse(run.is_alive(), "Pellum did not end")
        result = box["result"]
        self.assertEqual(128 + number, result.returncode, result.text()[-3000:])
        self.assertLess(result.ended_at - stopped, 2.0, "the stop took longer than 2 seconds")
        private = os.path.join(self.work, "tmp", "perovex-%d" % os.getuid())
        self.assertIn(self.tracker_name(), os.listdir(private), "the tracker did not stay")
        self.assert_no_name_holds_the_code(private)
        self.assert_logs_hide_the_code()
        self.assertNotEqual("cancelled", self.server_transfer()["status"])
        said = "Ctrl-C (SIGINT)" if number == signal.SIGINT else signal.Signals(number).name
        # Started from a transfer file, which was deleted once read: a new one resumes it.
        self.assertIn("The upload was stopped by %s before it ended; it resumes when started again: download a "
                      "new transfer file from the server's web page and open it (a transfer file is deleted once "
                      "read)." % said, result.text().split("Stopping...")[-1])
        return private

    def test_a_stop_signal_keeps_the_upload_resumable(self):
        # A shutdown, a closed terminal.
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                uploads = self.received("upload")
                private = self.run_stopped_while_held(
                    [{"kind": "upload", "action": "stall", "seconds": 3600, "phase": "before", "times": 0}],
                    lambda: self.received("upload") > uploads, number)
                self.faults([])
                result = self.run_pellum(self.transfer_file(), [self.single, "y"])
                self.assertEqual(0, result.returncode, result.text()[-3000:])
                self.assertEqual("complete", self.server_transfer()["status"])
                self.assertEqual([], os.listdir(private))

    def test_a_finished_upload_stopped_while_its_window_waits_ends_0(self):
        # Once "FINISHED!" is shown the transfer has succeeded: a stop signal while the window waits
        # to be closed (Ctrl-C, a shutdown, a closed terminal) ends the run with that success.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                self.code = "E2E-" + uuid.uuid4().hex[:12].upper()
                result = pellum_terminal.run([CONFIG["pellum"], "-file", self.transfer_file()], [self.single, "y"],
                                             env=self.environment(),
                                             console_log=os.path.join(self.work, "console.log"), timeout=240,
                                             stop_signal=number)
                self.assertFalse(result.timed_out, "Pellum did not end:\n" + result.text()[-3000:])
                self.assertTrue(result.closed_by_ctrl_c, "the upload never showed FINISHED!:\n" +
                                result.text()[-3000:])
                self.assertEqual(0, result.returncode, result.text()[-3000:])
                self.assertEqual("complete", self.server_transfer()["status"])

    def test_a_stop_during_the_completion_ends_at_once_and_the_next_run_only_completes(self):
        # The server holds the completion before taking it, or takes it and holds its answer; each
        # stop signal comes while it is held. The run ends at once, stopped, with its tracker; the
        # next run sends no block again and completes when the server takes its completion. A
        # server that refuses it after taking the first is no success: which it took cannot be
        # learned from its answers, and the tracker stays for a run the server answers.
        for phase in ("before", "after"):
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                with self.subTest(phase=phase, signal=number):
                    completions = self.received("CompleteTransfer")
                    if phase == "before":
                        def held():
                            return self.received("CompleteTransfer") > completions
                    else:
                        def held():
                            transfer = self.server_transfer()
                            return bool(transfer) and transfer["status"] == "complete"
                    private = self.run_stopped_while_held(
                        [{"kind": "CompleteTransfer", "action": "stall", "seconds": 3600, "phase": phase}],
                        held, number)
                    self.assertEqual("open" if phase == "before" else "complete",
                                     self.server_transfer()["status"])
                    sent = self.puts()
                    self.assertTrue(sent)
                    if phase == "after" and number == signal.SIGINT:
                        self.faults([{"kind": "CompleteTransfer", "times": 0, "action": "refuse-repeat"}])
                        refused = pellum_terminal.run(
                            [CONFIG["pellum"], "-file", self.transfer_file()], [self.single, "y"],
                            env=self.environment(), console_log=os.path.join(self.work, "console.log"),
                            timeout=240, interrupt_on=b"Press Ctrl-C to close this window")
                        self.assertFalse(refused.timed_out, "Pellum did not end:\n" + refused.text()[-3000:])
                        self.assertEqual(6, refused.returncode, refused.text()[-3000:])
                        # A repeat refused in a run of its own: the server's words, and its next step.
                        refusal = " ".join(refused.text().split())
                        self.assertIn('the server refused the completion of the transfer (the server answered 409 '
                                      '(Conflict): "Transfer already complete")', refusal)
                        self.assertIn("see the transfer on the server's web page, or ask the site's administrator",
                                      refusal)
                        self.assertEqual(sent, self.puts(), "a block was sent again")
                    self.faults([])
                    result = self.run_pellum(self.transfer_file(), [self.single, "y"])
                    self.assertEqual(0, result.returncode, result.text()[-3000:])
                    self.assertIn("FINISHED!", result.text())
                    self.assertEqual("complete", self.server_transfer()["status"])
                    self.assertEqual(sent, self.puts(), "a block was sent again")
                    self.assertEqual([], os.listdir(private))

    def test_a_refused_repeat_of_a_lost_completion_says_where_to_look_not_to_run_it_again(self):
        # The server takes the completion and its answer is lost; the repeat is refused. Whether
        # the transfer is complete cannot be learned from the server's answers, and a run again
        # would end the same way: the box says every file is at the server and where to look.
        self.faults([{"kind": "CompleteTransfer", "action": "drop", "phase": "after"},
                     {"kind": "CompleteTransfer", "nth": 2, "times": 0, "action": "refuse-repeat"}])
        self.addCleanup(self.faults, [])
        result = pellum_terminal.run([CONFIG["pellum"], "-file", self.transfer_file()], [self.single, "y"],
                                     env=self.environment(), console_log=os.path.join(self.work, "console.log"),
                                     timeout=240, columns=400, interrupt_on=b"Press Ctrl-C to close this window")
        text = " ".join(result.text().split())
        self.assertFalse(result.timed_out, "Pellum did not end:\n" + text[-3000:])
        self.assertEqual(6, result.returncode, text[-3000:])
        self.assertEqual("complete", self.server_transfer()["status"])
        self.assertIn("Every file reached the server, but the server refused the completion", text)
        self.assertIn("after an earlier completion got no answer", text)
        self.assertIn("What to do next: every file is in place; the server may have the transfer complete: see "
                      "the transfer on the server's web page. Running the same transfer again cannot learn more",
                      text, text[-3000:])
        self.assertNotIn("only completes it", text)
        self.assertNotIn("it resumes", text)

    def test_a_block_refused_again_and_again_shows_its_retries_not_a_finished_block(self):
        self.faults([{"kind": "upload", "times": 0, "action": "status", "status": 500, "body": "busy"}])
        self.addCleanup(self.faults, [])
        result = pellum_terminal.run([CONFIG["pellum"], "-file", self.transfer_file()], [self.single, "y"],
                                     env=self.environment(), console_log=os.path.join(self.work, "console.log"),
                                     timeout=240, interrupt_on=b"retrying... #2")
        text = result.text()
        self.assertFalse(result.timed_out, "the retries were never shown:\n" + text[-3000:])
        # Retries have no limit: Ctrl-C ends them, and the run is stopped, not failed.
        self.assertEqual(130, result.returncode, text[-3000:])
        retrying = [line for line in re.split(r"[\r\n]", text) if "Server error 500, retrying... #" in line]
        self.assertTrue(retrying, text[-3000:])
        for line in retrying:
            self.assertNotIn("0 bytes remaining", line)
            self.assertNotIn("Verifying", line)

    def test_the_upload_window_names_the_patient_as_the_finder_does_and_nothing_drives_the_terminal(self):
        if not os.path.isdir(CHARSET_SAMPLES) or not shutil.which("dcmodify"):
            self.skipTest("pydicom's character set samples or DCMTK's dcmodify are not installed")
        # A name and a description that would clear the screen, set the window's title, ring and
        # colour the terminal if they were written as they are.
        evil = os.path.join(self.work, "evil.dcm")
        shutil.copy(os.path.join(CHARSET_SAMPLES, "chrFren.dcm"), evil)
        subprocess.run(["dcmodify", "-nb", "-m", "(0010,0010)=Evil \x1b[2J \x1b]0;PWNED\x07 ^Name",
                        "-i", "(0008,1030)=\x1b[31mRed Head", "-m", "(0020,000D)=1.2.826.0.1.3680043.2.1143.77",
                        evil], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cases = [
            (os.path.join(CHARSET_SAMPLES, "chrH31.dcm"), "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046"),
            (os.path.join(CHARSET_SAMPLES, "chrGerm.dcm"), "\u00c4neas^R\u00fcdiger"),
            (os.path.join(CHARSET_SAMPLES, "chrX2.dcm"), "Wang^XiaoDong=\u738b^\u5c0f\u4e1c="),  # as the file has it: an empty third group
            (evil, "Evil \u241b[2J \u241b]0;PWNED\u2407 ^Name"),
        ]
        console = os.path.join(self.work, "console.log")
        for sample, name in cases:
            with self.subTest(sample=os.path.basename(sample)):
                folder = os.path.join(self.work, "pick-" + os.path.basename(sample))
                os.makedirs(folder)
                shutil.copy(sample, folder)
                self.code = "E2E-" + uuid.uuid4().hex[:12].upper()
                result = self.run_pellum(self.transfer_file(), [folder, "y"])
                log = result.text()
                self.assertEqual(0, result.returncode, log[-3000:])
                self.assertEqual(FINDER_CAPTION, result.questions[1].caption)
                self.assertIn(name, result.questions[1].text, "the finder's box")
                # The progress line and the window's title on it name the same patient.
                lines = [line for line in re.split(r"[\r\n]", log) if re.search(r"\[\s*\d+%\]\s*$", line)]
                self.assertTrue(lines, log[-3000:])
                self.assertTrue(any(name in line for line in lines), "\n".join(lines[-5:]))
                self.assertTrue(any(re.search(r"\[[^\]]*complete - %s - " % re.escape(name), line) for line in lines),
                                "no title names the patient:\n" + "\n".join(lines[-5:]))
                # A dumb terminal takes no escape sequence at all: none comes from the file either.
                for control in ("\x1b", "\x07", "\x9b"):
                    self.assertNotIn(control, log)
                with open(console, encoding="utf-8", errors="replace") as handle:
                    logged = handle.read()
                if sample == evil:
                    self.assertIn("\u241b[31mRed Head", logged)
                self.assertIn(name, logged, "the log names the patient as the window does")
                self.assertNotIn("\x1b", logged)
                self.assertNotIn("\x07", logged)

    def test_a_folder_without_studies_asks_again_and_a_no_ends_the_run(self):
        empty = os.path.join(self.work, "empty")
        os.makedirs(empty)
        transfer_file = self.transfer_file()
        result = self.run_pellum(transfer_file, [empty, "n"])

        # Nothing was sent: the run ends as cancelled, not as a success.
        self.assertEqual(CANCELLED, result.returncode, result.text()[-3000:])
        self.assertEqual(["folder", "box"], [q.kind for q in result.questions])
        self.assertIn("No DICOM studies were found", result.questions[1].text)
        self.assertEqual([], self.upload_requests())


def main():
    pellum_terminal.run_test_program(CONFIG, "pellum", "refserver", "state")


if __name__ == "__main__":
    main()
