#!/usr/bin/env python3
"""End to end: the browser control, hosted by halvyn-host, hands uploads and downloads to the agent.

The reference server (started by the CTest fixture, over TLS on 127.0.0.N:443) is the site's
server. halvyn-host loads the registered control with a page's PARAMs and a script: in
"SelectAndSend" it finds a folder of Debian's pydicom samples, ticks every study, submits, and the
control starts the real agent with "-transfer FILE -xhwnd WINDOW"; the host prints the agent's
preparation messages as they reach the control's window and then ImageTransferComplete; the
server rebuilds every file, compared byte for byte with the samples. "Send" uploads a tracking
file that the page names (saved by the control in mode "Select"), and "Download" starts
"Pellum -download" and the server's files arrive in a folder.

The agent goes on after the host has ended (it is not waited for); this test adopts it (as the
subreaper of its processes) and stops it with Ctrl-C once the server has what it expects.

    ControlEndToEndTest.py --host PATH --regsvr PATH --library PATH --pellum PATH
                           --refserver tools/refserver/run --state STATE [unittest args]
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from urllib.parse import urlparse
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "tools", "testsupport"))
from tree_contents import contents_below, sha256_of  # noqa: E402

SAMPLES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
CONFIG = {}
PR_SET_CHILD_SUBREAPER = 36


def tree_below(folder):
    """Relative path -> SHA-256 of every regular file below folder."""
    tree = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            tree[os.path.relpath(path, folder)] = sha256_of(path)
    return tree


def host_lines(text):
    """What the host printed (the agent, which shares its output, prints much more)."""
    keep = ("MESSAGE", "EVENT", "CHILD", "  row", "  column", "halvyn-host", "PROPERTY", "RESULT", "CLOSED")
    return "\n".join(line for line in text.splitlines() if line.startswith(keep))


def own_agents():
    """Process ids of the agents that are children of this process (adopted or started)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as handle:
                stat = handle.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if parent == os.getpid() and name == "Pellum":
            found.append(int(entry))
    return found


def unused_loopback_address():
    """A loopback address on which nothing accepts connections to port 443."""
    import random
    import socket
    for _ in range(100):
        address = "127.0.%d.%d" % (random.randint(100, 250), random.randint(2, 250))
        with socket.socket() as probe:
            probe.settimeout(5)
            if probe.connect_ex((address, 443)) != 0:
                return address
    raise RuntimeError("no unused loopback address found")


class ControlEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(SAMPLES):
            raise unittest.SkipTest("pydicom's sample files are not installed")
        with open(os.path.join(CONFIG["state"], "server.json")) as handle:
            server = json.load(handle)
        cls.server_host = urlparse(server["url"]).hostname
        cls.ca = server["ca"]
        # Agents whose host has ended become children of this process, which stops them.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvyn-e2e-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.addCleanup(self.stop_agents)
        for sub in ("registry", "tmp", "lib", "run"):
            os.makedirs(os.path.join(self.work, sub))
        os.chmod(os.path.join(self.work, "run"), 0o700)
        self.user = "e2e-%s@perovex.test" % uuid.uuid4().hex[:8]
        # The site's server is the reference server: the agent's upgrade check asks it.
        with open(os.path.join(self.work, "registry", "HKLM.reg"), "w") as handle:
            handle.write('[Software\\Perovex\\Zantro]\n"RemoteHost"="%s"\n' % self.server_host)
        # The control installed with the agent beside it, and registered.
        library = os.path.join(self.work, "lib", "libPerovex.Halvyn.so")
        shutil.copy(CONFIG["library"], library)
        shutil.copy(CONFIG["pellum"], os.path.join(self.work, "lib", "Pellum"))
        subprocess.run([CONFIG["regsvr"], library], env=self.env(), check=True, stdout=subprocess.DEVNULL)

    def env(self):
        return {
            "PATH": "/usr/bin:/bin",
            "HOME": self.work,
            "PEROVEX_REGISTRY_DIR": os.path.join(self.work, "registry"),
            "TMPDIR": os.path.join(self.work, "tmp"),
            "XDG_RUNTIME_DIR": os.path.join(self.work, "run"),
            "SSL_CERT_FILE": self.ca,
        }

    def samples(self):
        """Loose files, a text file, a disc layout with its DICOMDIR and a link back up the tree."""
        folder = os.path.join(self.work, "images")
        loose = os.path.join(folder, "single files")
        os.makedirs(loose)
        for name in ("CT_small.dcm", "MR_small.dcm", "rtplan.dcm"):
            shutil.copy(os.path.join(SAMPLES, name), loose)
        with open(os.path.join(loose, "notes.txt"), "w") as handle:
            handle.write("not a DICOM file\n")
        disc = os.path.join(folder, "disc")
        os.makedirs(disc)
        source = os.path.join(SAMPLES, "dicomdirtests")
        shutil.copy(os.path.join(source, "DICOMDIR"), disc)
        for patient in ("77654033", "98892001", "98892003"):
            shutil.copytree(os.path.join(source, patient), os.path.join(disc, patient))
        os.symlink("..", os.path.join(disc, "98892001", "up"))
        return folder

    def host(self, params, script, name="host"):
        with open(os.path.join(self.work, name + ".params"), "w") as handle:
            handle.write("".join("%s=%s\n" % item for item in params.items()))
        with open(os.path.join(self.work, name + ".script"), "w") as handle:
            handle.write("".join(line + "\n" for line in script))
        output = os.path.join(self.work, name + ".out")
        with open(output, "w") as out:
            run = subprocess.run(
                [CONFIG["host"], "--params", os.path.join(self.work, name + ".params"), "--script",
                 os.path.join(self.work, name + ".script"), "--timeout", "120"],
                env=self.env(), stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=300)
        with open(output, errors="replace") as handle:
            text = handle.read()
        return run.returncode, text

    def session(self, mode, code=None):
        code = code or "C0DE-" + uuid.uuid4().hex[:6]
        return "%s|443|%s|%s|%s" % (self.server_host, self.user, code, mode)

    def stop_agents(self):
        for pid in own_agents():
            os.kill(pid, signal.SIGINT)
        deadline = time.monotonic() + 300  # a guard: an agent told to end goes within moments
        for pid in own_agents():
            while time.monotonic() < deadline:
                done, _ = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.1)

    def wait_for(self, condition, what, seconds=180):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.25)
        self.fail("timed out waiting for " + what)

    def transfer_of_user(self):
        summary = subprocess.run([sys.executable, CONFIG["refserver"], "summary", "--json", "--state", CONFIG["state"]],
                                 check=True, capture_output=True, text=True).stdout
        for code, transfer in json.loads(summary)["transfers"].items():
            if transfer.get("user") == self.user and transfer.get("status") in ("complete", "failed"):
                return code, transfer
        return None

    def received_files(self, code):
        return contents_below(os.path.join(CONFIG["state"], "transfers", code, "files"))

    def assert_preparation_reported(self, text):
        lines = [line for line in text.splitlines() if line.startswith(("MESSAGE ", "EVENT "))]
        messages = [line for line in lines if line.startswith("MESSAGE 1090 ")]
        self.assertGreaterEqual(len(messages), 2, host_lines(text))
        self.assertEqual("MESSAGE 1090 1 2", messages[0], "the upload window reports its opening first")
        self.assertIn("MESSAGE 1090 2 0", messages, host_lines(text))
        for line in messages[1:messages.index("MESSAGE 1090 2 0")]:
            self.assertRegex(line, r"^MESSAGE 1090 1 \d+$")
        complete = lines.index("EVENT ImageTransferComplete")
        self.assertLess(lines.index("MESSAGE 1090 2 0"), complete)
        self.assertEqual(1, lines.count("EVENT ImageTransferComplete"))

    def assert_uploaded(self, sent):
        code, transfer = self.wait_for(self.transfer_of_user, "the server to complete the upload")
        self.stop_agents()
        self.assertEqual("complete", transfer["status"], json.dumps(transfer, indent=1)[:3000])
        self.assertEqual([], transfer["errors"])
        self.assertEqual([], transfer["problems"])
        received = self.received_files(code)
        self.assertEqual(sent, received, "the server's rebuilt files differ from the samples")
        return received

    def test_select_and_send_uploads_every_found_image_byte_for_byte(self):
        images = self.samples()
        code, text = self.host(
            {"SessionDataX": self.session("SelectAndSend"), "ProcessID": "4711"},
            ["pick " + images, "click 1025", "list", "check 2047 -1 1", "click 1026",
             "wait-event ImageTransferComplete"])
        self.assertEqual(0, code, host_lines(text))
        # Nine studies found: three loose files and six on the disc.
        self.assertEqual(9, len(re.findall(r"^  row \d+:", text, re.MULTILINE)), host_lines(text))
        started = re.search(r"Command line = <-transfer (\S+) -xhwnd (\d+)>", text)
        self.assertIsNotNone(started, "the agent was not started:\n" + text[-3000:])
        self.assertTrue(re.fullmatch(re.escape(self.env()["TMPDIR"]) + r"/-?\d+\.dat", started.group(1)))
        self.assert_preparation_reported(text)
        tracking = started.group(1)
        # The agent removes the control's tracking file once the upload is complete.
        self.wait_for(lambda: not os.path.exists(tracking), "the tracking file to go after the upload")

        def is_image(path):
            name = os.path.basename(path)
            return name != "DICOMDIR" and name != "notes.txt"

        sent = contents_below(images, is_image)
        received = self.assert_uploaded(sent)
        print("\nSelectAndSend: %d files found, %d received, %d identical" %
              (sum(sent.values()), sum(received.values()), sum((sent & received).values())))

    def test_send_uploads_the_tracking_file_the_page_names(self):
        images = os.path.join(self.work, "images")
        os.makedirs(images)
        for name in ("CT_small.dcm", "MR_small.dcm"):
            shutil.copy(os.path.join(SAMPLES, name), images)
        # The page first lets the user pick in mode "Select" and gets the tracking file's path.
        code, text = self.host({"SessionDataX": self.session("Select")},
                               ["pick " + images, "click 1025", "check 2047 -1 1", "click 1026"], "select")
        self.assertEqual(0, code, host_lines(text))
        entry = re.search(r"<DirectoryList><Entry>(.*?)</Entry></DirectoryList>", text)
        self.assertIsNotNone(entry, host_lines(text))
        self.assertIn("<ImageCount>2</ImageCount>", text)
        # The selection's tracking file waits for the page to hand it to "Send".
        self.assertTrue(os.path.isfile(entry.group(1)))

        code, text = self.host(
            {"SessionDataX": self.session("Send"),
             "PreloadData": "<DirectoryList><Entry>%s</Entry></DirectoryList>" % entry.group(1)},
            ["wait-event ImageTransferComplete"], "send")
        self.assertEqual(0, code, host_lines(text))
        self.assert_preparation_reported(text)
        self.wait_for(lambda: not os.path.exists(entry.group(1)), "the tracking file to go after the upload")
        self.assert_uploaded(contents_below(images))

    def test_an_upload_whose_server_is_down_is_shown_as_failed_and_the_page_is_told_once(self):
        images = os.path.join(self.work, "images")
        os.makedirs(images)
        shutil.copy(os.path.join(SAMPLES, "CT_small.dcm"), images)
        session = "%s|443|%s|C0DE-DOWN|SelectAndSend" % (unused_loopback_address(), self.user)
        record = os.path.join(self.work, "failed.txt")
        started = time.monotonic()
        code, text = self.host(
            {"SessionDataX": session},
            ["pick " + images, "click 1025", "check 2047 -1 1", "click 1026",
             "wait-event ClientErrorEncountered", "paint", "record " + record], "down")
        elapsed = time.monotonic() - started
        self.assertEqual(0, code, host_lines(text))
        errors = [line for line in text.splitlines() if line.startswith("EVENT ClientErrorEncountered")]
        self.assertEqual(['EVENT ClientErrorEncountered ErrorCode="3" '
                          'ErrorLocation="Upload: the server cannot be reached (exit status 3)"'], errors,
                         host_lines(text))
        self.assertNotIn("EVENT ImageTransferComplete", text)
        with open(record) as handle:
            screen = handle.read()
        self.assertIn("'Upload Failed To Finish'", screen)
        self.assertIn("'Exit status 3: the server cannot be reached'", screen)
        # Under it the next step, as the agent's own boxes give it.
        self.assertIn("What to do next: check the server's name", screen)
        print("\nServer down: the page was told after %.1f s" % elapsed)

    def test_send_refuses_a_file_outside_the_control_folder(self):
        elsewhere = os.path.join(self.work, "1234.dat")
        with open(elsewhere, "wb") as handle:
            handle.write(b"a user's own file")
        code, text = self.host(
            {"SessionDataX": self.session("Send"),
             "PreloadData": "<DirectoryList><Entry>%s</Entry></DirectoryList>" % elsewhere},
            ["answer ok"], "refused")
        self.assertEqual(0, code, host_lines(text))
        self.assertIn("it does not lie in the control's temporary folder", text)
        with open(elsewhere, "rb") as handle:
            self.assertEqual(b"a user's own file", handle.read())
        self.assertEqual([], own_agents())

    def test_download_starts_the_agent_and_the_files_arrive(self):
        source = os.path.join(self.work, "offered")
        for folder, names in (("series1", ("CT_small.dcm", "MR_small.dcm")), ("series2", ("rtplan.dcm",))):
            os.makedirs(os.path.join(source, folder))
            for name in names:
                shutil.copy(os.path.join(SAMPLES, name), os.path.join(source, folder))
        out = os.path.join(self.work, "downloaded")
        os.makedirs(out)
        transfer_code = subprocess.run(
            [sys.executable, CONFIG["refserver"], "add-download", "--state", CONFIG["state"], "--folder", source,
             "--block-size", "200000", "--localstorage", out, "--dlloc", "{localstorage}"],
            check=True, capture_output=True, text=True).stdout.strip()
        code, text = self.host({"SessionDataX": self.session("Download", transfer_code)}, ["list"], "download")
        self.assertEqual(0, code, host_lines(text))

        def agent_output():
            with open(os.path.join(self.work, "download.out"), errors="replace") as handle:
                return handle.read()

        # The agent shares the host's output and goes on after the host has ended.
        started = "Command line = <-download %s 443 " % self.server_host
        self.wait_for(lambda: started in agent_output(), "the agent's start")
        expected = tree_below(source)
        self.wait_for(lambda: tree_below(out) == expected, "the downloaded files")
        self.stop_agents()
        self.assertEqual(expected, tree_below(out))


def main():
    parser = argparse.ArgumentParser(add_help=False)
    for option in ("--host", "--regsvr", "--library", "--pellum", "--refserver", "--state"):
        parser.add_argument(option, required=True)
    known, rest = parser.parse_known_args()
    CONFIG.update({name: os.path.abspath(value) for name, value in vars(known).items()})
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
