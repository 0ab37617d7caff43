#!/usr/bin/env python3
"""End to end through RUFT: the agent program against the reference server over TLS, whose set-up
reply turns RUFT on, with the tvcp stand-in found on PATH and mapped (tvcp.conf) to the server's
RUFT folder.

An upload picked in the finder ("Pellum -file") sends its blocks and header files through tvcp and
the server rebuilds the samples byte for byte; a download ("Pellum -download") fetches its blocks
through tvcp into files identical to the offer. The stand-in's fault knobs end in a retry or a
clear failure, never in a hang, and no tvcp is left running.

    RuftEndToEndTest.py --pellum PATH --refserver tools/refserver/run --tvcp tools/tvcp/tvcp
                        --state STATE [unittest args]
"""

import json
import os
import shutil
import signal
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
from UploadEndToEndTest import contents_below  # noqa: E402

SAMPLES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
RUFT_HOST = "ruft.e2e.test"
CONFIG = {}


def tvcp_processes(bin_folder):
    """Ids of the processes started from the stand-in in bin_folder."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as handle:
                arguments = handle.read().split(b"\0")
        except OSError:
            continue
        if any(argument.startswith(bin_folder.encode()) for argument in arguments):
            found.append(int(name))
    return found


class RuftEndToEndTest(unittest.TestCase):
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
        cls.tarvo = server["tarvo_dir"]
        cls.refserver("ruft", "--address", RUFT_HOST)
        cls.addClassCleanup(cls.refserver, "ruft", "--off")

    @classmethod
    def refserver(cls, *arguments):
        return subprocess.run([sys.executable, CONFIG["refserver"], arguments[0], "--state", cls.state]
                              + list(arguments[1:]), check=True, capture_output=True, text=True).stdout

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pellum-ruft-e2e-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        for sub in ("registry", "tmp", "bin"):
            os.makedirs(os.path.join(self.work, sub))
        self.bin = os.path.join(self.work, "bin")
        os.symlink(CONFIG["tvcp"], os.path.join(self.bin, "tvcp"))
        self.set_faults({})
        self.code = "RUFT-" + uuid.uuid4().hex[:12].upper()
        self.samples = os.path.join(self.work, "samples")
        os.makedirs(os.path.join(self.samples, "series2"))
        for name in ("CT_small.dcm", "MR_small.dcm"):
            shutil.copy(os.path.join(SAMPLES, name), self.samples)
        shutil.copy(os.path.join(SAMPLES, "rtplan.dcm"), os.path.join(self.samples, "series2"))

    def set_faults(self, faults):
        with open(os.path.join(self.bin, "tvcp.conf"), "w") as handle:
            json.dump({"hosts": {RUFT_HOST: self.tarvo}, "faults": faults}, handle)

    def environment(self):
        env = dict(os.environ)
        env.update(SSL_CERT_FILE=self.ca, PEROVEX_REGISTRY_DIR=os.path.join(self.work, "registry"),
                   TMPDIR=os.path.join(self.work, "tmp"), XDG_RUNTIME_DIR=self.work, TERM="dumb",
                   PATH=self.bin + os.pathsep + os.environ.get("PATH", ""))
        return env

    def requests(self, *parts):
        path = os.path.join(self.state, "requests.log")
        if not os.path.exists(path):
            return []
        with open(path) as handle:
            return [line for line in handle if all(part in line for part in parts)]

    def summary(self):
        return json.loads(self.refserver("summary", "--json"))

    def assert_no_tvcp_left(self):
        deadline = time.monotonic() + 300  # a guard: a tvcp told to end goes within moments
        while tvcp_processes(self.bin) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([], tvcp_processes(self.bin))

    # -- upload ------------------------------------------------------------------------------

    def upload(self, interrupt_on=pellum_terminal.FINISHED):
        """Pellum -file with a finder transfer file; the samples' folder picked and sent; the
        window closed with Ctrl-C once it shows `interrupt_on`."""
        transfer_file = os.path.join(self.work, "finder.vrk")
        subprocess.run(
            [sys.executable, CONFIG["refserver"], "transfer-file", "--action", "finder", "--server", self.host,
             "--port", str(self.port), "--user", "ruft@perovex.test", "--code", self.code, "--send-to",
             "Reference server", "--state", self.state, "--out", transfer_file],
            check=True, stdout=subprocess.DEVNULL)
        self.console = os.path.join(self.work, "console.log")
        result = pellum_terminal.run([CONFIG["pellum"], "-file", transfer_file], [self.samples, "y"],
                                     env=self.environment(), console_log=self.console, timeout=240,
                                     interrupt_on=interrupt_on)
        self.assertFalse(result.timed_out, "Pellum did not end:\n" + result.text()[-3000:])
        return result

    def assert_upload_arrived(self, result):
        log = result.text()
        self.assertEqual(0, result.returncode, log[-3000:])
        self.assertTrue(result.closed_by_ctrl_c, "the upload never showed FINISHED!:\n" + log[-3000:])
        transfer = self.summary()["transfers"][self.code]
        self.assertEqual("complete", transfer["status"], json.dumps(transfer, indent=1)[:3000])
        self.assertEqual([], transfer["problems"])
        received = contents_below(os.path.join(self.state, "transfers", self.code, "files"))
        self.assertEqual(contents_below(self.samples), received)
        # The blocks and their header files came through tvcp; no HTTP request carried one.
        self.assertTrue(self.requests("TARVO", "/trv/%s/" % self.code, " 200 "))
        self.assertEqual([], self.requests("PUT /upl/%s/" % self.code))
        self.assertEqual([], self.requests("PUT /trv/%s/" % self.code))
        self.assert_no_tvcp_left()

    def test_upload_blocks_and_header_files_travel_through_tvcp(self):
        result = self.upload()
        self.assert_upload_arrived(result)
        with open(self.console, errors="replace") as handle:
            console = handle.read()
        self.assertIn("UDPTest::IsAccessible - Connecting to Remote Host <%s>" % self.host, console)
        self.assertIn("via tarvo header file for direct execution on the server", console)
        self.assertNotIn("fallback to STREAMING", console)

    def test_upload_retries_a_retryable_file_error(self):
        self.set_faults({"fail_file": {"index": 1, "code": 36}})
        self.assert_upload_arrived(self.upload())
        self.assertTrue(self.requests("TARVO", "/trv/%s/" % self.code))

    def test_upload_goes_on_after_tvcp_left_without_done(self):
        self.set_faults({"close_without_done": 1})
        self.assert_upload_arrived(self.upload())

    def test_upload_reports_a_fatal_file_error(self):
        self.set_faults({"fail_file": {"index": 1, "code": 19}})
        # Closed once the status line shows the failure (the error box has been answered).
        result = self.upload(interrupt_on=b"Upload encountered an Error Authentication failure")
        self.assertNotIn("FINISHED! ", result.text())
        self.assertIn("== Upload encountered an Error ==", result.text())
        self.assertIn("Authentication failure", result.text())
        transfer = self.summary()["transfers"].get(self.code) or {}
        self.assertNotEqual("complete", transfer.get("status"))
        self.assert_no_tvcp_left()

    # -- download ----------------------------------------------------------------------------

    def download(self, out, block_size=200000, code=None):
        """Pellum -download of an offer built from the samples, into `out`, without a terminal
        (the finished window closes by itself): the code, the exit status and the output."""
        given = ["--code", code] if code else []
        code = self.refserver("add-download", "--folder", self.samples, "--block-size", str(block_size),
                              "--localstorage", out, "--dlloc", "{localstorage}",
                              *given).strip()
        output = os.path.join(self.work, "pellum.out")
        with open(output, "wb") as sink:
            pellum = subprocess.Popen([CONFIG["pellum"], "-download", self.host, str(self.port), code, "jane"],
                                      stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT,
                                      env=self.environment())
        try:
            pellum.wait(timeout=180)
        except subprocess.TimeoutExpired:
            pellum.send_signal(signal.SIGINT)
            pellum.wait(timeout=60)
            self.fail("Pellum did not end")
        with open(output, errors="replace") as handle:
            return code, pellum.returncode, handle.read()

    def assert_download_arrived(self, out, block_size=200000):
        code, returncode, text = self.download(out, block_size)
        self.assertEqual(0, returncode, text[-3000:])
        self.assertIn("FINISHED!", text, text[-3000:])
        self.assertEqual(contents_below(self.samples), contents_below(out))
        self.assertTrue(self.requests("GET /tarvoDownloadSetup/%s/" % code, " 200 "))
        self.assertEqual([], self.requests("GET /dl/%s/" % code))
        self.assertIn("CTarvoDownloadTransferJob::Execute - Download of", text)
        self.assert_no_tvcp_left()
        return text

    def kill_held_tvcps(self, holds, starts):
        """Kills, by PID, each tvcp that stops in the middle of the data files numbered `starts`
        (the stand-in's hold_file knob); returns the thread doing it and the list of PIDs killed."""
        killed = []

        def run():
            deadline = time.monotonic() + 300
            for start in starts:
                path = os.path.join(holds, "hold-%d.pid" % start)
                while not os.path.exists(path) and time.monotonic() < deadline:
                    time.sleep(0.02)
                if not os.path.exists(path):
                    return
                with open(path) as handle:
                    pid = int(handle.read())
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread, killed

    def test_upload_and_download_go_on_after_tvcp_is_killed_mid_file(self):
        # A tvcp killed in the middle of a data file (the upload's first; the download's first or
        # third) is replaced and the file sent or fetched again: everything arrives byte for byte,
        # and no tvcp is left.
        for start in (1, 3):
            with self.subTest(start=start):
                if start == 1:  # the samples' upload is one block: one data file
                    holds = os.path.join(self.work, "holds-%d" % start)
                    os.makedirs(holds)
                    self.set_faults({"hold_file": {"starts": [start], "folder": holds}})
                    thread, killed = self.kill_held_tvcps(holds, [start])
                    self.assert_upload_arrived(self.upload())
                    thread.join(timeout=60)
                    self.assertEqual(1, len(killed))

                downloads = os.path.join(self.work, "holds-download-%d" % start)
                os.makedirs(downloads)
                self.set_faults({"hold_file": {"starts": [start], "folder": downloads}})
                thread, killed = self.kill_held_tvcps(downloads, [start])
                # Blocks of 15 KB: the samples come in several data files.
                text = self.assert_download_arrived(os.path.join(self.work, "out-%d" % start), 15000)
                thread.join(timeout=60)
                self.assertEqual(1, len(killed))
                self.assertIn("tvcp was lost", text)

    def test_download_streams_the_rest_after_tvcp_is_lost_twice(self):
        # The first data file's tvcp and the one that takes it again are both killed: that block
        # and the rest come over HTTPS, byte for byte, and no tvcp is left.
        holds = os.path.join(self.work, "holds")
        os.makedirs(holds)
        self.set_faults({"hold_file": {"starts": [1, 2], "folder": holds}})
        thread, killed = self.kill_held_tvcps(holds, [1, 2])
        out = os.path.join(self.work, "out")
        code, returncode, text = self.download(out, 15000)
        thread.join(timeout=60)
        self.assertEqual(2, len(killed))
        self.assertEqual(0, returncode, text[-3000:])
        self.assertIn("FINISHED!", text, text[-3000:])
        self.assertEqual(contents_below(self.samples), contents_below(out))
        self.assertTrue(self.requests("GET /dl/%s/" % code, " 200 "))
        self.assertIn("tvcp was lost twice", text)
        self.assert_no_tvcp_left()

    def test_download_fetches_a_damaged_block_again_on_either_road(self):
        # The first block arrives damaged, through tvcp or over HTTPS after tvcp was lost twice,
        # holding whole files or parts of split ones: damaged once, it is fetched again and the
        # download is whole; damaged on every fetch, the run fails after three fetches naming the
        # block, and no file under a final name differs from the offer's.
        for road in ("tvcp", "https"):
            for block_size in (200000, 15000):
                for every_fetch in (False, True):
                    with self.subTest(road=road, block_size=block_size, every_fetch=every_fetch):
                        self.run_damaged_download(road, block_size, every_fetch)

    def run_damaged_download(self, road, block_size, every_fetch):
        label = "%s-%d-%s" % (road, block_size, "every" if every_fetch else "once")
        knobs = os.path.join(self.work, "knobs-" + label)
        os.makedirs(knobs)
        code = "RUFT-" + uuid.uuid4().hex[:12].upper()
        times = 3 if every_fetch else 1
        if road == "tvcp":
            # Block 0's received file: "<digest of the code>.0.dat", the code shown in no name.
            self.set_faults({"damage_file": {"ending": ".0.dat", "times": times, "folder": knobs}})
        else:
            self.set_faults({"hold_file": {"starts": [1, 2], "folder": knobs}})
            rules = [{"kind": "dl", "path": "/dl/%s/0" % code, "action": "damage", "times": 0 if every_fetch else 1}]
            self.refserver("faults", json.dumps(rules))
            self.addCleanup(self.refserver, "faults", "[]")
            thread, killed = self.kill_held_tvcps(knobs, [1, 2])
        out = os.path.join(self.work, "out-" + label)
        code, returncode, text = self.download(out, block_size, code=code)
        if road == "https":
            thread.join(timeout=60)
            self.refserver("faults", "[]")
            self.assertIn("tvcp was lost twice", text)
        self.assertIn("arrived damaged", text, text[-3000:])
        self.assert_no_tvcp_left()
        sent = contents_below(self.samples)
        arrived = contents_below(out)
        if not every_fetch:
            self.assertEqual(0, returncode, text[-3000:])
            self.assertIn("FINISHED!", text, text[-3000:])
            self.assertEqual(sent, arrived)
            return
        self.assertEqual(6, returncode, text[-3000:])
        self.assertNotIn("FINISHED!", text)
        self.assertIn("the block arrived damaged 3 times", text, text[-3000:])
        for name, content in arrived.items():
            self.assertEqual(sent.get(name), content, name)
        self.assertLess(len(arrived), len(sent))
        if road == "https":
            self.assertEqual(3, len(self.requests("GET /dl/%s/0 " % code)))
        record = self.summary()["downloads"][code]
        self.assertEqual("open", record["status"])
        self.assertEqual(record["blocks"] - 1, len(record["completed_blocks"]))

    def test_download_blocks_come_through_tvcp(self):
        self.assert_download_arrived(os.path.join(self.work, "out"))

    def test_download_retries_a_retryable_file_error(self):
        self.set_faults({"fail_file": {"index": 1, "code": 36}})
        text = self.assert_download_arrived(os.path.join(self.work, "out"))
        self.assertIn("failed with status <36>", text)


def main():
    pellum_terminal.run_test_program(CONFIG, "pellum", "refserver", "tvcp", "state")


if __name__ == "__main__":
    main()
