#!/usr/bin/env python3
"""A question left open on the terminal during an upload, against the same upload with it answered.

The upload window checks for a newer agent on its first run and shows the answer in a box
("Upgrade Status") while the upload goes on. The upload's preparation reports every file to the
window's thread by a sent message, which that thread serves while the box waits. This benchmark
times, for an upload of many small files to the reference server picked in the finder, the span
from the "y" that starts it to the server's CompleteTransfer request: once with the box answered
at once, once with it left open until the upload has ended. The two should take about as long.

    bench/box/run.py --pellum build/agent/app/Pellum [--files 200] [--size 3000] [--runs 3]

The server listens on port 443 of a loopback address of its own (as root).
"""

import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlparse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
REFSERVER = os.path.join(ROOT, "tools", "refserver", "run")
SAMPLE = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm"
FOLDER_PROMPT = re.compile(rb"Folder \(empty line to cancel\): ")
BOX = re.compile(rb"== ([^\r\n]*) ==\r?\n.*?\r?\n\[[A-Za-z/]+\] \(default \w+\): ", re.DOTALL)


def make_studies(folder, count, size):
    """`count` DICOM files of one study, each about `size` bytes (pydicom, from a sample)."""
    script = r"""
import sys, pydicom
from pydicom.uid import generate_uid
source, folder, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ds = pydicom.dcmread(source)
ds.StudyInstanceUID = generate_uid()
ds.SeriesInstanceUID = generate_uid()
ds.Rows = ds.Columns = 8
ds.PixelData = bytes(128)
for i in range(count):
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.InstanceNumber = i + 1
    path = "%s/image%04d.dcm" % (folder, i)
    ds.save_as(path)
    have = len(open(path, "rb").read())
    if have < size:
        ds.ImageComments = "x" * max(0, size - have - 8)
        ds.save_as(path)
"""
    subprocess.run(["/usr/bin/python3", "-c", script, SAMPLE, folder, str(count), str(size)], check=True)


def refserver(*arguments):
    return subprocess.run([sys.executable, REFSERVER, *arguments], check=True, capture_output=True,
                          text=True).stdout.strip()


def completed(state):
    """The number of CompleteTransfer requests the server has answered."""
    try:
        with open(os.path.join(state, "requests.log")) as handle:
            return sum(1 for line in handle if line.split()[6:7] == ["CompleteTransfer"])
    except OSError:
        return 0


def one_run(args, work, state, host, port, leave_open):
    """Seconds from the "y" that starts the upload to the server's CompleteTransfer."""
    code = "BOX-%d-%d" % (os.getpid(), time.monotonic_ns() % 10**9)
    registry = os.path.join(work, "registry-%s" % code)
    tmp = os.path.join(work, "tmp-%s" % code)
    os.makedirs(registry)
    os.makedirs(tmp)
    with open(os.path.join(registry, "HKLM.reg"), "w") as handle:  # the check asks this server
        handle.write('[Software\\Perovex\\Zantro]\n"RemoteHost"="%s"\n' % host)
    transfer_file = os.path.join(work, code + ".vrk")
    refserver("transfer-file", "--action", "finder", "--server", host, "--port", str(port), "--user",
              "bench@perovex.test", "--code", code, "--send-to", "Reference server", "--state", state,
              "--out", transfer_file)
    before = completed(state)
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(state, "certs", "ca.pem"), PEROVEX_REGISTRY_DIR=registry,
               TMPDIR=tmp, TERM="dumb")
    console = os.open(os.path.join(work, code + ".console.log"), os.O_WRONLY | os.O_CREAT, 0o600)
    pid, master = pty.fork()
    if pid == 0:
        os.dup2(console, 1)
        os.execvpe(args.pellum, [args.pellum, "-file", transfer_file], env)
    os.close(console)
    transcript, pending = b"", b""
    started = ended = None
    box_waiting = False
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if started is not None and ended is None and completed(state) > before:
            ended = time.monotonic()
            if box_waiting:
                os.write(master, b"\n")  # the box left open is answered now
                box_waiting = False
        ready, _, _ = select.select([master], [], [], 0.01)
        if not ready:
            continue
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        transcript += data
        pending += data
        if FOLDER_PROMPT.search(pending):
            pending = pending[FOLDER_PROMPT.search(pending).end():]
            os.write(master, args.folder.encode() + b"\n")
        box = BOX.search(pending)
        if box:
            pending = pending[box.end():]
            if box.group(1) == b"Upgrade Status" and leave_open and ended is None:
                box_waiting = True
            elif box.group(1) == b"Upgrade Status":
                os.write(master, b"\n")  # its one button
            else:
                started = time.monotonic()
                os.write(master, b"y\n")
        if ended is not None and b"FINISHED!" in transcript and not box_waiting:
            os.write(master, b"\x03")
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(master)
    if started is None or ended is None:
        raise RuntimeError("the upload did not complete:\n" + transcript.decode("utf-8", "replace")[-2000:])
    if b"Upgrade Status" not in transcript:
        raise RuntimeError("no upgrade box was shown: the benchmark measures nothing")
    return ended - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pellum", required=True)
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--size", type=int, default=3000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    args.pellum = os.path.abspath(args.pellum)
    work = tempfile.mkdtemp(prefix="perovex-bench-box-")
    state = os.path.join(work, "server")
    try:
        args.folder = os.path.join(work, "studies")
        os.makedirs(args.folder)
        make_studies(args.folder, args.files, args.size)
        refserver("start", "--fresh", "--state", state, "--host", "auto", "--port", "443", "--tls",
                  "--udp-port", "-1")
        try:
            with open(os.path.join(state, "server.json")) as handle:
                host = urlparse(json.load(handle)["url"]).hostname
            figures = {"answered": [], "left open": []}
            for _ in range(args.runs):
                figures["answered"].append(one_run(args, work, state, host, 443, False))
                figures["left open"].append(one_run(args, work, state, host, 443, True))
        finally:
            refserver("stop", "--state", state)
        total = sum(os.path.getsize(os.path.join(args.folder, n)) for n in os.listdir(args.folder))
        print("upload of %d files, %d bytes, from Yes to CompleteTransfer (median of %d runs)"
              % (args.files, total, args.runs))
        for name, seconds in figures.items():
            print("  box %-10s %6.2f s   (%s)" % (name, statistics.median(seconds),
                                                  ", ".join("%.2f" % s for s in seconds)))
        ratio = statistics.median(figures["left open"]) / statistics.median(figures["answered"])
        print("  left open / answered: %.2f" % ratio)
        print(json.dumps({k: statistics.median(v) for k, v in figures.items()}))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
