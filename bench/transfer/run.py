#!/usr/bin/env python3
"""Transfer benchmarks: the agent's uploads and downloads against one keep-alive curl of the same
blocks, side by side in one run, printed as ratios.

    python3 bench/transfer/run.py --build BUILD [--size-mb 1000] [--runs 3] [--cases ...]

nginx (Debian's, tools/install-bench-deps.sh) listens with TLS on 127.0.0.56:443 (the reference
server's test CA), stores every block PUT and serves the download blocks; the transfer API goes on
to the reference server behind it. Cases:

  upload-random-NONE|ZLIB|BZ2   incompressible images, the server asking for that compression
  upload-ct-NONE|ZLIB|BZ2       CT-like 16-bit images that compress as real ones do
  download-ct-NONE|ZLIB         a download of the CT-like images as plain blocks (NONE) or as
                                zlib-compressed study blocks (ZLIB; downloads have no bzip2 form)
  memory                        peak resident memory of a 2000 MB upload (--memory-mb)
  memory-images                 peak resident memory of an upload of many small images
                                (--memory-images, 16000; also a quarter of them, for the cost
                                per image), and of the 16000 with the server asking for BZ2
                                and for ZLIB
  console                       the incompressible upload with the console read slowly, against
                                the same upload with the console going to a file

An upload is timed from the agent's start to its "FINISHED!" line; curl then sends the very bodies
nginx stored (the blocks as they went over the wire) to the same paths over one connection. A
download is timed to "FINISHED!" (blocks fetched and unpacked into DICOM files); curl fetches the
same blocks over one connection. Agent and curl take turns, run by run; each pair gives a ratio
(agent throughput / curl throughput) and the median is printed.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
REFSERVER = os.path.join(TOP, "tools", "refserver", "run")
MAKE_CERTS = os.path.join(TOP, "tools", "refserver", "make-certs.sh")
USER = "bench@perovex.test"
CODE = "bench-access-code"
ALL_CASES = ["upload-random-NONE", "upload-random-ZLIB", "upload-random-BZ2",
             "upload-ct-NONE", "upload-ct-ZLIB", "upload-ct-BZ2",
             "download-ct-NONE", "download-ct-ZLIB", "memory", "memory-images", "console"]
END_WORDS = ("FINISHED!",)
FAIL_WORDS = ("Upload encountered an Error", "Upload Failed To Finish", "Download Failed To Finish",
              "Download encountered an Error", "CANCELLED!")


class BenchError(Exception):
    pass


def free_port(host):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def port_answers(host, port, wrap=()):
    """True when something accepts connections on host:port (seen from the namespace of `wrap`)."""
    if not wrap:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False
    probe = "import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=0.5)"
    return subprocess.run(list(wrap) + [sys.executable, "-c", probe, host, str(port)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class Peers:
    """The reference server (plain HTTP on a free port) and nginx in front of it on HOST:443.

    `server_wrap` and `client_wrap` are command prefixes that run the server side and the client side
    (agent and curl) elsewhere, for instance in network namespaces (bench/link); `inner_host` is the
    address of the reference server behind nginx."""

    def __init__(self, work, host, server_wrap=(), client_wrap=(), inner_host=None, inputs=None):
        self.work = work
        self.host = host
        self.inner_host = inner_host or host
        self.server_wrap = list(server_wrap)
        self.client_wrap = list(client_wrap)
        self.inputs = inputs or os.path.join(work, "inputs")
        self.url = "https://%s" % host
        self.certs = os.path.join(work, "certs")
        self.state = os.path.join(work, "server")
        self.state_in_memory = False
        self.nginx = None
        self.ref_started = False
        self.bodies = None

    def start(self):
        if port_answers(self.host, 443, self.server_wrap):
            raise BenchError("%s:443 is taken by another program: choose another --host" % self.host)
        subprocess.run(["bash", MAKE_CERTS, self.certs] + ([self.host] if self.host != self.inner_host else []),
                       check=True)
        # The server's storage is not what is measured: its state (the download blocks, the
        # records it rewrites on every report) and the stored upload bodies are kept in memory
        # where there is a memory disk.
        shm = "/dev/shm"
        in_memory = os.path.isdir(shm)
        if in_memory:
            self.state = tempfile.mkdtemp(prefix="perovex-bench-server-", dir=shm)
            self.state_in_memory = True
        subprocess.run(self.server_wrap + [sys.executable, REFSERVER, "start", "--fresh", "--state", self.state,
                                           "--host", self.inner_host, "--port", "0", "--udp-port", "-1",
                                           "--public-url", self.url, "--keep-alive"],
                       check=True, stdout=subprocess.DEVNULL)
        self.ref_started = True
        with open(os.path.join(self.state, "server.json")) as handle:
            ref_port = json.load(handle)["port"]
        os.makedirs(os.path.join(self.work, "nginx-tmp"), exist_ok=True)
        self.bodies = (tempfile.mkdtemp(prefix="perovex-bench-bodies-", dir=shm) if in_memory
                       else os.path.join(self.work, "bodies"))
        os.makedirs(self.bodies, exist_ok=True)
        self.write_file_counts({})
        with open(os.path.join(HERE, "nginx.conf.in")) as handle:
            conf = handle.read()
        for key, value in (("@WORK@", self.work), ("@BODIES@", self.bodies), ("@HOST@", self.host),
                           ("@INNER_HOST@", self.inner_host), ("@CERTS@", self.certs),
                           ("@SERVER_STATE@", self.state), ("@REF_PORT@", str(ref_port)),
                           ("@INPUTS@", self.inputs), ("@ACK_PORT@", str(free_port(self.inner_host)))):
            conf = conf.replace(key, value)
        self.conf = os.path.join(self.work, "nginx.conf")
        with open(self.conf, "w") as handle:
            handle.write(conf)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.nginx = subprocess.Popen(self.server_wrap + [nginx, "-c", self.conf, "-p", self.work],
                                      stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not port_answers(self.host, 443, self.server_wrap):
            if time.monotonic() > deadline or self.nginx.poll() is not None:
                raise BenchError("nothing listens on %s:443" % self.host)
            time.sleep(0.05)
        if self.nginx.poll() is not None:
            raise BenchError("nginx did not start: see %s/nginx-error.log" % self.work)

    def stop(self):
        if self.nginx and self.nginx.poll() is None:
            self.nginx.send_signal(signal.SIGQUIT)
            try:
                self.nginx.wait(10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait()
        if self.ref_started:
            subprocess.run(self.server_wrap + [sys.executable, REFSERVER, "stop", "--state", self.state],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.bodies:
            shutil.rmtree(self.bodies, ignore_errors=True)
        if self.state_in_memory:
            shutil.rmtree(self.state, ignore_errors=True)

    def write_file_counts(self, counts):
        with open(os.path.join(self.work, "nginx-file-counts.map"), "w") as handle:
            for path, count in sorted(counts.items()):
                handle.write("%s %d;\n" % (path, count))

    def reload(self):
        self.nginx.send_signal(signal.SIGHUP)
        time.sleep(0.5)  # the new workers take over within a few milliseconds

    def set_upload_compression(self, mode):
        with open(os.path.join(self.state, "config.json"), "w") as handle:
            json.dump({"setup": {"compression": mode}}, handle)

    def count_log_lines(self):
        log = os.path.join(self.work, "nginx-access.log")
        if not os.path.exists(log):
            return 0
        with open(log) as handle:
            return sum(1 for _ in handle)

    def new_bodies(self, keep_as="last"):
        """(method, uri, status, stored body path) of the requests since the last call; the log
        lines (with nginx's request times) stay in nginx-access.log.<keep_as>. The counts of full and
        resumed TLS handshakes of those requests are kept in self.handshakes."""
        log = os.path.join(self.work, "nginx-access.log")
        seen = []
        self.handshakes = {"full": 0, "resumed": 0}
        if os.path.exists(log):
            with open(log) as handle:
                for line in handle:
                    parts = line.split()
                    if len(parts) >= 5:
                        seen.append((parts[0], parts[1], int(parts[2]), parts[4]))
                    # $ssl_session_reused ("r" or "."), $connection_requests: one count per connection.
                    if len(parts) >= 9 and parts[8] == "1":
                        self.handshakes["resumed" if parts[7] == "r" else "full"] += 1
            shutil.copyfile(log, log + "." + keep_as)
            open(log, "w").close()
        return seen


class Agent:
    """One run of Pellum, until its dialog shows the end; then stopped as a user would (Ctrl-C)."""

    def __init__(self, build, peers, work, slow_console=False):
        self.pellum = os.path.join(build, "agent", "app", "Pellum")
        if not os.access(self.pellum, os.X_OK):
            raise BenchError("no Pellum in %s (build the Pellum target)" % build)
        self.peers = peers
        self.work = work
        self.slow_console = slow_console

    def run(self, arguments, timeout):
        home = os.path.join(self.work, "agent")
        shutil.rmtree(home, ignore_errors=True)
        for sub in ("registry", "tmp", "run"):
            os.makedirs(os.path.join(home, sub), mode=0o700)
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.peers.certs, "ca.pem"),
                   PEROVEX_REGISTRY_DIR=os.path.join(home, "registry"),
                   TMPDIR=os.path.join(home, "tmp"), XDG_RUNTIME_DIR=os.path.join(home, "run"))
        console = open(os.path.join(home, "console.log"), "wb")
        started = time.monotonic()
        process = subprocess.Popen(self.peers.client_wrap + [self.pellum] + arguments, env=env,
                                   stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE if self.slow_console else console,
                                   stderr=subprocess.PIPE)
        reader = None
        if self.slow_console:
            reader = threading.Thread(target=self._read_slowly, args=(process.stdout, console))
            reader.start()
        ended = {}
        lines = []

        def watch():
            for raw in process.stderr:
                line = raw.decode("utf-8", "replace")
                lines.append(line)
                if "at" not in ended and any(word in line for word in END_WORDS + FAIL_WORDS):
                    ended["at"] = time.monotonic()
                    ended["ok"] = any(word in line for word in END_WORDS)
                    ended["line"] = line.strip()

        watcher = threading.Thread(target=watch)
        watcher.start()
        deadline = started + timeout
        while "at" not in ended and still_running(process) and time.monotonic() < deadline:
            time.sleep(0.01)
        seconds = ended.get("at", time.monotonic()) - started
        if still_running(process):
            process.send_signal(signal.SIGINT)
        try:
            _, status, usage = os.wait4(process.pid, 0)
        except ChildProcessError:
            status, usage = 0, None
        process.returncode = os.waitstatus_to_exitcode(status)
        watcher.join()
        if reader:
            reader.join()
        console.close()
        if not ended.get("ok"):
            tail = "".join(lines[-15:])
            raise BenchError("the agent did not finish (%s, exit %s):\n%s" %
                             (ended.get("line", "timed out" if time.monotonic() >= deadline else "ended"),
                              process.returncode, tail))
        cpu = usage.ru_utime + usage.ru_stime if usage else 0.0
        # The voluntary context switches of all its threads: a thread that waited for another.
        self.switches = usage.ru_nvcsw if usage else 0
        return seconds, (usage.ru_maxrss / 1024.0 if usage else 0.0), cpu

    @staticmethod
    def _read_slowly(pipe, copy):
        # A reader that takes 4 KB every 40 ms (about 100 KB/s): a terminal on a slow remote link,
        # or a pipe into a slow program.
        while True:
            piece = pipe.read1(4096) if hasattr(pipe, "read1") else pipe.read(4096)
            if not piece:
                return
            copy.write(piece)
            time.sleep(0.04)


def still_running(process):
    """True while the process has not ended. Unlike Popen.poll() it leaves an ended process to be
    reaped by os.wait4, which alone gives its peak memory and processor time."""
    try:
        return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


def run_curl(arguments, peers):
    """Seconds and CPU seconds of one curl run."""
    command = peers.client_wrap + ["curl", "-sS", "--fail", "--cacert", os.path.join(peers.certs, "ca.pem")] + arguments
    errors = tempfile.TemporaryFile()
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        errors.seek(0)
        raise BenchError("curl failed (%d): %s" % (process.returncode, errors.read().decode()[-500:]))
    return seconds, usage.ru_utime + usage.ru_stime


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder)
               if name.endswith(".dcm"))


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(args.work)
        self.studies = os.path.join(self.build, "bench", "transfer", "bench_studies")
        if not os.access(self.studies, os.X_OK):
            raise BenchError("no bench_studies in %s (configure with -DPEROVEX_BENCH=ON and build "
                             "bench_studies)" % self.build)
        self.peers = Peers(self.work, args.host)
        self.rows = []

    def inputs(self, kind, megabytes):
        folder = os.path.join(self.work, "inputs", "%s-%d" % (kind, megabytes))
        subprocess.run([self.studies, "inputs", kind, str(megabytes), folder], check=True)
        return folder

    def tracking_file(self, folder):
        path = os.path.join(self.work, "agent-order", "1.dat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([self.studies, "tracking", folder, self.args.host, USER, CODE, path], check=True)
        return path

    # -- uploads ----------------------------------------------------------------------------------

    def upload_once(self, folder, slow_console=False):
        self.peers.new_bodies()
        agent = Agent(self.build, self.peers, self.work, slow_console)
        seconds, peak, cpu = agent.run(["-transfer", self.tracking_file(folder)], self.args.timeout)
        self.last_switches = agent.switches
        puts = [entry for entry in self.peers.new_bodies("agent") if entry[0] == "PUT"]
        if not puts or any(status != 200 for _, _, status, _ in puts):
            raise BenchError("the upload's block PUTs were not all stored: %s" % puts[:5])
        return seconds, peak, cpu, puts

    def curl_upload(self, puts):
        # The bodies the agent sent, moved aside, sent again to the same paths on one connection.
        sent = os.path.join(self.peers.bodies, "sent")
        shutil.rmtree(sent, ignore_errors=True)
        os.makedirs(sent)
        arguments = []
        for n, (_, uri, _, body) in enumerate(puts):
            target = os.path.join(sent, "%05d" % n)
            os.rename(body, target)
            arguments += ["-o", "/dev/null", "-T", target, self.peers.url + uri]
        self.peers.new_bodies()
        seconds, cpu = run_curl(arguments, self.peers)
        # nginx logs a request just after answering it: the last lines may come a moment later.
        deadline = time.monotonic() + 10
        while self.peers.count_log_lines() < len(puts) and time.monotonic() < deadline:
            time.sleep(0.01)
        stored = [entry for entry in self.peers.new_bodies("curl") if entry[0] == "PUT"]
        for _, _, _, body in stored:
            os.unlink(body)
        shutil.rmtree(sent)
        if len(stored) != len(puts):
            raise BenchError("curl stored %d bodies of %d" % (len(stored), len(puts)))
        return seconds, cpu

    def upload_case(self, name, kind, mode):
        folder = self.inputs(kind, self.args.size_mb)
        size = folder_bytes(folder)
        self.peers.set_upload_compression(mode)
        pairs = []
        for _ in range(self.args.runs):
            agent_s, peak, agent_cpu, puts = self.upload_once(folder)
            curl_s, curl_cpu = self.curl_upload(puts)
            pairs.append((agent_s, curl_s, peak, agent_cpu, curl_cpu))
        self.report(name, size, pairs)

    # -- downloads --------------------------------------------------------------------------------

    def offer_download(self, folder, layout, out):
        arguments = [sys.executable, REFSERVER, "add-download", "--state", self.peers.state,
                     "--folder", folder, "--layout", layout, "--localstorage", out,
                     "--dlloc", "{localstorage}"]
        code = subprocess.run(arguments, check=True, capture_output=True, text=True).stdout.strip()
        with open(os.path.join(self.peers.state, "downloads", code, "download.json")) as handle:
            record = json.load(handle)
        counts = {}
        for block in record["blocks"]:
            for prefix in ("dl", "dlres"):
                counts["/%s/%s/%d" % (prefix, code, block["number"])] = block["file_count"]
        self.peers.write_file_counts(counts)
        self.peers.reload()
        urls = [self.peers.url + "/dl/%s/%d" % (code, block["number"]) for block in record["blocks"]]
        return code, urls

    def download_once(self, folder, layout, out):
        """Offers `folder` as a download into `out` and times the agent fetching it: the code, the
        block URLs, the agent's seconds, peak memory and CPU seconds."""
        code, urls = self.offer_download(folder, layout, out)
        self.peers.new_bodies()
        agent = Agent(self.build, self.peers, self.work)
        agent_s, peak, agent_cpu = agent.run(["-download", self.args.host, "443", code, USER],
                                             self.args.timeout)
        self.peers.new_bodies("agent")  # the agent's requests stay in nginx-access.log.agent
        written = sum(len(files) for _, _, files in os.walk(out))
        if written < len([n for n in os.listdir(folder) if n.endswith(".dcm")]):
            raise BenchError("the download wrote %d files" % written)
        return code, urls, agent_s, peak, agent_cpu

    def curl_download(self, urls, fetched):
        """One keep-alive curl GETs the blocks into `fetched`: its seconds and CPU seconds."""
        arguments = []
        for n, url in enumerate(urls):
            arguments += ["-o", os.path.join(fetched, "%d.blk" % n), url]
        return run_curl(arguments, self.peers)

    def download_case(self, name, kind, mode):
        folder = self.inputs(kind, self.args.size_mb)
        size = folder_bytes(folder)
        out = os.path.join(self.work, "download-out")
        fetched = os.path.join(self.work, "download-curl")
        layout = "standard" if mode == "NONE" else "df"
        pairs = []
        for _ in range(self.args.runs):
            for path in (out, fetched):
                shutil.rmtree(path, ignore_errors=True)
                os.makedirs(path)
            code, urls, agent_s, peak, agent_cpu = self.download_once(folder, layout, out)
            curl_s, curl_cpu = self.curl_download(urls, fetched)
            pairs.append((agent_s, curl_s, peak, agent_cpu, curl_cpu))
            shutil.rmtree(os.path.join(self.peers.state, "downloads", code), ignore_errors=True)
        for path in (out, fetched):
            shutil.rmtree(path, ignore_errors=True)
        self.report(name, size, pairs)

    # -- memory and console -----------------------------------------------------------------------

    def memory_case(self):
        folder = self.inputs("random", self.args.memory_mb)
        size = folder_bytes(folder)
        self.peers.set_upload_compression("NONE")
        agent_s, peak, agent_cpu, puts = self.upload_once(folder)
        for _, _, _, body in puts:
            os.unlink(body)
        self.rows.append(("memory (%d MB upload)" % (size // 1000000), "%.1f" % agent_s,
                          "%.0f" % (size / 1e6 / agent_s), "%.1f" % agent_cpu, "", "", "", "", "%.1f" % peak))

    def memory_images_case(self):
        peaks = []
        for count in (self.args.memory_images // 4, self.args.memory_images):
            folder = os.path.join(self.work, "inputs", "small-%d" % count)
            subprocess.run([self.studies, "images", str(count), folder], check=True)
            size = folder_bytes(folder)
            self.peers.set_upload_compression("NONE")
            agent_s, peak, agent_cpu, puts = self.upload_once(folder)
            for _, _, _, body in puts:
                os.unlink(body)
            peaks.append((count, peak))
            print("%d small images: %.1f s, %.1f voluntary context switches per image" %
                  (count, agent_s, self.last_switches / count))
            self.rows.append(("memory (%d small images)" % count, "%.1f" % agent_s,
                              "%.0f" % (size / 1e6 / agent_s), "%.1f" % agent_cpu, "", "", "", "", "%.1f" % peak))
        (few, few_peak), (many, many_peak) = peaks
        print("memory per image: %.2f KB (peak %.1f MB at %d images, %.1f MB at %d)" %
              ((many_peak - few_peak) * 1024.0 / (many - few), few_peak, few, many_peak, many))
        # The same images with the server asking for bzip2, then zlib: the compressors' work areas
        # (zlib's: a block in and its compressed form out) on top, as many as the bound of blocks
        # ahead of the sender lets run at once.
        for mode in ("BZ2", "ZLIB"):
            self.peers.set_upload_compression(mode)
            agent_s, peak, agent_cpu, puts = self.upload_once(folder)
            for _, _, _, body in puts:
                os.unlink(body)
            self.rows.append(("memory (%d small images, %s)" % (many, mode), "%.1f" % agent_s,
                              "%.0f" % (size / 1e6 / agent_s), "%.1f" % agent_cpu, "", "", "", "",
                              "%.1f" % peak))

    def console_case(self):
        folder = self.inputs("random", self.args.size_mb)
        size = folder_bytes(folder)
        self.peers.set_upload_compression("NONE")
        pairs = []
        for _ in range(self.args.runs):
            slow_s, _, _, puts = self.upload_once(folder, slow_console=True)
            for _, _, _, body in puts:
                os.unlink(body)
            fast_s, _, _, puts = self.upload_once(folder)
            for _, _, _, body in puts:
                os.unlink(body)
            pairs.append((slow_s, fast_s))
        ratio = statistics.median(fast / slow for slow, fast in pairs)
        slow = statistics.median(p[0] for p in pairs)
        fast = statistics.median(p[1] for p in pairs)
        self.rows.append(("console read slowly / to a file", "%.1f" % slow, "%.0f" % (size / 1e6 / slow), "",
                          "%.1f" % fast, "%.0f" % (size / 1e6 / fast), "", "%.2f" % ratio, ""))

    # -- report -----------------------------------------------------------------------------------

    def report(self, name, size, pairs):
        agent = statistics.median(p[0] for p in pairs)
        curl = statistics.median(p[1] for p in pairs)
        ratio = statistics.median(p[1] / p[0] for p in pairs)
        peak = max(p[2] for p in pairs)
        low = min(p[1] / p[0] for p in pairs)
        high = max(p[1] / p[0] for p in pairs)
        agent_cpu = statistics.median(p[3] for p in pairs)
        curl_cpu = statistics.median(p[4] for p in pairs)
        row = (name, "%.1f" % agent, "%.0f" % (size / 1e6 / agent), "%.1f" % agent_cpu, "%.1f" % curl,
               "%.0f" % (size / 1e6 / curl), "%.1f" % curl_cpu,
               "%.2f" % ratio + (" (%.2f-%.2f)" % (low, high) if len(pairs) > 1 else ""),
               "%.1f" % peak)
        self.rows.append(row)
        print("  ".join(row), flush=True)

    def print_table(self):
        head = ("case", "agent s", "MB/s", "cpu s", "curl s", "MB/s", "cpu s", "agent/curl", "peak MB")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(len(head))]
        print()
        print("MB/s: megabytes of input images per second; cpu s: processor seconds (user and "
              "system); agent/curl: throughput ratio, median of %d pairs (min-max)" % self.args.runs)
        for row in [head] + self.rows:
            print("  ".join(text.ljust(widths[i]) for i, text in enumerate(row)))

    def run(self):
        cases = self.args.cases.split(",") if self.args.cases else ALL_CASES
        unknown = [case for case in cases if case not in ALL_CASES]
        if unknown:
            raise BenchError("unknown cases: %s" % ", ".join(unknown))
        os.makedirs(self.work, exist_ok=True)
        self.peers.start()
        try:
            for case in cases:
                print("%s ..." % case, flush=True)
                if case == "memory":
                    self.memory_case()
                elif case == "memory-images":
                    self.memory_images_case()
                elif case == "console":
                    self.console_case()
                else:
                    direction, kind, mode = case.split("-")
                    if direction == "upload":
                        self.upload_case(case, kind, mode)
                    else:
                        self.download_case(case, kind, mode)
        finally:
            self.peers.stop()
        self.print_table()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder (Release, -DPEROVEX_BENCH=ON)")
    parser.add_argument("--size-mb", type=int, default=1000, help="input size of each case (1000)")
    parser.add_argument("--memory-mb", type=int, default=2000, help="input size of the memory case (2000)")
    parser.add_argument("--memory-images", type=int, default=16000,
                        help="images of the memory-images case (16000)")
    parser.add_argument("--runs", type=int, default=3, help="agent/curl pairs per case (3)")
    parser.add_argument("--cases", help="comma-separated cases (all): " + ",".join(ALL_CASES))
    parser.add_argument("--work", default="/tmp/perovex-bench-transfer",
                        help="work folder; generated inputs are kept there for the next run")
    parser.add_argument("--host", default=os.environ.get("PEROVEX_DEMO_HOST", "127.0.0.56"),
                        help="loopback address for nginx (PEROVEX_DEMO_HOST, else 127.0.0.56)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds one agent run may take")
    args = parser.parse_args()
    for tool in ("nginx", "curl", "openssl"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print("run.py: %s is missing: run tools/install-bench-deps.sh" % tool, file=sys.stderr)
            return 2
    try:
        Bench(args).run()
    except BenchError as error:
        print("run.py: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
