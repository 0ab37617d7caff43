#!/usr/bin/env python3
"""One agent per transfer: a second agent started on a transfer that another one runs (a double
click, a page opened twice) ends at once and names the agent that runs it, and the first one's
transfer arrives whole; an upload that completes removes the tracking files its killed runs left.

Real peers: the reference server over TLS on its own loopback address. A stall rule holds the first
agent's request at the server until the test replaces the rules, so the first agent is surely
still running when the second starts, however busy the machine is.

    OneAgentPerTransferTest.py --pellum PATH --refserver tools/refserver/run --state STATE
"""

import hashlib
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import uuid
from urllib.parse import urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pellum_terminal  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "tools", "testsupport"))
from tree_contents import contents_below  # noqa: E402

SAMPLES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
CONFIG = {}
# Guards against a hang only: each wait ends as soon as its condition holds.
GUARD_S = 240
STALL_S = 3600
BAD_ARGUMENTS = 2
LOCK_PREFIX = "@perovex-transfer-"


def listed_lock_names():
    """The abstract local sockets of the transfer locks, as every user can list them (other tests'
    agents, running beside this one, may hold some of them)."""
    with open("/proc/net/unix") as handle:
        return [line.split()[-1] for line in handle if LOCK_PREFIX in line]


def lock_name_of_code(code):
    """The lock of the transfer of a code: named after a digest of the code, never the code."""
    return LOCK_PREFIX + hashlib.sha256(("Perovex transfer code\n" + code).encode()).hexdigest()


class OneAgentPerTransferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(SAMPLES):
            raise unittest.SkipTest("pydicom's sample files are not installed")
        cls.state = CONFIG["state"]
        with open(os.path.join(cls.state, "server.json")) as handle:
            server = json.load(handle)
        cls.url = server["url"]
        cls.host = urlparse(server["url"]).hostname
        cls.port = server["port"]
        cls.ca = server["ca"]

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pellum-one-agent-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.addCleanup(self.faults, [])
        for sub in ("registry", "tmp", "out"):
            os.makedirs(os.path.join(self.work, sub))
        with open(os.path.join(self.work, "registry", "HKLM.reg"), "w") as handle:
            handle.write('[Software\\Perovex\\Zantro]\n"RemoteHost"="%s"\n' % self.host)
        # Two studies in folders of their own.
        self.first = os.path.join(self.work, "first study")
        self.second = os.path.join(self.work, "second study")
        for folder, names in ((self.first, ("CT_small.dcm",)), (self.second, ("MR_small.dcm",))):
            os.makedirs(os.path.join(folder, "series1"))
            for name in names:
                shutil.copy(os.path.join(SAMPLES, name), os.path.join(folder, "series1"))
        self.faults([])

    # ---- the server ----

    def refserver(self, *arguments):
        return subprocess.run([sys.executable, CONFIG["refserver"], *arguments, "--state", self.state],
                              check=True, capture_output=True, text=True).stdout.strip()

    def faults(self, rules):
        """Replaces the server's fault rules; a stall under way ends with the rules it began under."""
        context = ssl.create_default_context(cafile=self.ca)
        request = urllib.request.Request(self.url + "/_ref/faults", data=json.dumps(rules).encode(),
                                         method="POST")
        with urllib.request.urlopen(request, context=context, timeout=GUARD_S) as reply:
            self.assertEqual(200, reply.status)

    def received(self, kind):
        try:
            with open(os.path.join(self.state, "activity.json")) as handle:
                return json.load(handle)["received"].get(kind, 0)
        except (OSError, ValueError):
            return 0

    def wait_for(self, condition, what):
        deadline = time.monotonic() + GUARD_S
        while not condition():
            self.assertLess(time.monotonic(), deadline, "never happened: " + what)
            time.sleep(0.05)

    def finder_file(self, code, name):
        path = os.path.join(self.work, name)
        self.refserver("transfer-file", "--action", "finder", "--server", self.host, "--port", str(self.port),
                       "--user", "one@perovex.test", "--code", code, "--send-to", "Reference server",
                       "--out", path)
        return path

    def upload_requests(self, code):
        with open(os.path.join(self.state, "requests.log")) as handle:
            return [line.split() for line in handle if "/upl/%s/" % code in line]

    def assert_upload_arrived(self, code, folder, each_block_once=True):
        transfer = json.loads(self.refserver("summary", "--json"))["transfers"].get(code)
        self.assertEqual("complete", transfer and transfer["status"], json.dumps(transfer, indent=1)[:3000])
        self.assertEqual([], transfer["errors"])
        self.assertEqual(contents_below(folder),
                         contents_below(os.path.join(self.state, "transfers", code, "files")))
        if not each_block_once:
            return
        # Each block went once, and the server took every body.
        puts = [fields for fields in self.upload_requests(code) if fields[1] == "PUT"]
        self.assertEqual(len(puts), len({fields[2] for fields in puts}), puts)
        self.assertEqual([], [fields for fields in puts if fields[3] != "200"])

    # ---- the agent ----

    def environment(self):
        env = dict(os.environ)
        env.update(SSL_CERT_FILE=self.ca, PEROVEX_REGISTRY_DIR=os.path.join(self.work, "registry"),
                   TMPDIR=os.path.join(self.work, "tmp"), TERM="dumb")
        return env

    def start_plain(self, arguments, name):
        """Pellum as a double click starts it: no terminal, nobody to answer."""
        out = open(os.path.join(self.work, name + ".out"), "w")
        err = open(os.path.join(self.work, name + ".err"), "w+")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        agent = subprocess.Popen([CONFIG["pellum"], *arguments], stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, env=self.environment())
        self.addCleanup(lambda: agent.poll() is None and agent.kill())
        return agent, err

    def end_of(self, agent, err):
        try:
            status = agent.wait(timeout=GUARD_S)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
            self.fail("Pellum did not end by itself")
        err.seek(0)
        return status, err.read()

    def on_terminal(self, transfer_file, answers, name, started=None):
        return pellum_terminal.run([CONFIG["pellum"], "-file", transfer_file], answers, env=self.environment(),
                                   console_log=os.path.join(self.work, name + ".console"), timeout=GUARD_S,
                                   started=started)

    def in_background(self, function):
        """Runs function on a thread; the returned callable waits for its result."""
        box = {}
        thread = threading.Thread(target=lambda: box.update(result=function()), daemon=True)
        thread.start()

        def result():
            thread.join(GUARD_S)
            self.assertFalse(thread.is_alive(), "the agent on the terminal did not end")
            return box["result"]
        return result

    def assert_refused(self, status, text, holder_pid, code):
        self.assertEqual(BAD_ARGUMENTS, status, text[-3000:])
        self.assertIn("Transfer Already Running", text)
        self.assertIn("is already run by another agent (process %d)" % holder_pid, text)
        self.assertIn("****", text)
        self.assertNotIn(code, text)

    def tracking_files(self):
        tmp = os.path.join(self.work, "tmp")
        return {name for name in os.listdir(tmp) if re.fullmatch(r"-?[0-9]+\.dat", name)}

    # ---- the cases ----

    def test_a_second_agent_on_a_download_ends_at_once_and_the_first_arrives_whole(self):
        source = os.path.join(self.work, "source")
        shutil.copytree(self.first, source)
        shutil.copytree(self.second, os.path.join(source, "series2"))
        output = os.path.join(self.work, "out", "folder")
        code = self.refserver("add-download", "--folder", source, "--localstorage", output,
                              "--dlloc", "{localstorage}")
        arguments = ["-download", self.host, "443", code, "jane"]
        self.faults([{"kind": "dl", "action": "stall", "seconds": STALL_S}])
        blocks = self.received("dl")
        first, first_err = self.start_plain(arguments, "first")
        self.wait_for(lambda: self.received("dl") > blocks, "the first agent's block request")
        set_ups = [self.received(kind) for kind in ("CheckTransfer", "DLSeriesAction")]

        second, second_err = self.start_plain(arguments, "second")
        status, text = self.end_of(second, second_err)
        self.assert_refused(status, text, first.pid, code)
        self.assertIn("The download **** from %s" % self.host, text)
        # Held by the first agent: a lock every user can list, and no secret in its name.
        names = listed_lock_names()
        self.assertIn(lock_name_of_code(code), names)
        self.assertFalse([name for name in names if code in name], names)
        self.assertEqual(set_ups, [self.received(kind) for kind in ("CheckTransfer", "DLSeriesAction")],
                         "the second agent asked the server")

        self.faults([])
        status, text = self.end_of(first, first_err)
        self.assertEqual(0, status, text[-3000:])
        self.assertEqual(contents_below(source), contents_below(output))
        # The lock went with its agent; the scratch folder holds nothing of the transfer.
        self.assertNotIn(lock_name_of_code(code), listed_lock_names())
        scratch = os.path.join(self.work, "tmp", "perovex-%d" % os.getuid())
        self.assertEqual([], [name for name in os.listdir(scratch) if name.startswith("dl-")])

    def test_a_second_agent_on_an_upload_ends_before_it_asks_and_another_upload_goes_on(self):
        code = "ONE-" + uuid.uuid4().hex[:12].upper()
        other = "TWO-" + uuid.uuid4().hex[:12].upper()
        first_file = self.finder_file(code, "first.vrk")
        again_file = self.finder_file(code, "again.vrk")  # the same page, opened twice
        other_file = self.finder_file(other, "other.vrk")
        self.faults([{"kind": "upload", "action": "stall", "seconds": STALL_S}])
        pids = []
        # Counted from here: the server has taken uploads of the other cases already.
        blocks = self.received("upload")
        first = self.in_background(
            lambda: self.on_terminal(first_file, [self.first, "y"], "first", started=pids.append))
        self.wait_for(lambda: self.received("upload") > blocks, "the first agent's first block")

        # On a terminal too, as a finder file needs one (without, it is refused before anything).
        second = self.on_terminal(again_file, [], "second")
        status, text = second.returncode, second.text()
        self.assert_refused(status, text, pids[0], code)
        self.assertIn("The upload **** to %s" % self.host, text)
        self.assertNotIn("Folder", text, "the refused agent asked for a folder")

        # Another study's upload beside it is not held up.
        result = self.on_terminal(other_file, [self.second, "y"], "other")
        self.assertEqual(0, result.returncode, result.text()[-3000:])
        self.assert_upload_arrived(other, self.second)

        self.faults([])
        result = first()
        self.assertEqual(0, result.returncode, result.text()[-3000:])
        self.assertTrue(result.closed_by_ctrl_c, result.text()[-3000:])
        self.assert_upload_arrived(code, self.first)

    def test_a_completed_upload_removes_the_tracking_files_its_killed_runs_left(self):
        code = "ONE-" + uuid.uuid4().hex[:12].upper()
        other = "TWO-" + uuid.uuid4().hex[:12].upper()
        self.faults([{"kind": "upload", "action": "stall", "seconds": STALL_S, "times": 0}])

        def killed_run(transfer_code, folder, name):
            """A finder run killed while its first block is at the server: its tracking file."""
            before = self.tracking_files()
            uploads = self.received("upload")
            pids = []
            run = self.in_background(lambda: self.on_terminal(
                self.finder_file(transfer_code, name + ".vrk"), [folder, "y"], name, started=pids.append))
            self.wait_for(lambda: self.received("upload") > uploads, name + "'s first block")
            os.kill(pids[0], signal.SIGKILL)
            self.assertEqual(-signal.SIGKILL, run().returncode)
            left = self.tracking_files() - before
            self.assertEqual(1, len(left), left)
            return left.pop()

        killed = killed_run(code, self.first, "killed")
        other_file = killed_run(other, self.second, "other")
        self.faults([])

        result = self.on_terminal(self.finder_file(code, "again.vrk"), [self.first, "y"], "again")
        self.assertEqual(0, result.returncode, result.text()[-3000:])
        # (The killed runs' blocks at the server were cut short: the run sent them again.)
        self.assert_upload_arrived(code, self.first, each_block_once=False)
        left = self.tracking_files()
        self.assertNotIn(killed, left, "the killed run's tracking file is still there")
        # Only the other transfer's tracking file stays.
        self.assertEqual({other_file}, left)


def main():
    pellum_terminal.run_test_program(CONFIG, "pellum", "refserver", "state")


if __name__ == "__main__":
    main()
