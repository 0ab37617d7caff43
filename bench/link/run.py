#!/usr/bin/env python3
"""Link benchmarks: the agent's uploads and downloads over a shaped link, against curl moving the same
study over one keep-alive connection on the same link.

    python3 bench/link/run.py --build BUILD [--rates 100,1000] [--size-mb 1000] [--runs 3] [--cases ...]

The server side (nginx with TLS in front of the reference server, as bench/transfer has it) runs in a
network namespace of its own, the agent and curl in another; the two are joined by a veth pair whose
rate is shaped with tc's token bucket (tbf) in both directions, at each of --rates Mbit/s. Where the
kernel has netem, each direction also gets --delay-ms of delay (20 ms: a 40 ms round trip); where it
has not, the link has the rate only and the table says so. Nothing leaves this machine: the link's
addresses (192.0.2.1 and 192.0.2.2, a documentation network) exist only inside the two namespaces,
which go when the run ends.

Cases (the server asking for the compression named last):

  upload-random-NONE|ZLIB|BZ2   incompressible 16-bit images
  upload-ct-NONE|ZLIB|BZ2       CT-like images that compress as real ones do (bench_studies)
  download-random-NONE|ZLIB     a download as plain blocks (NONE) or zlib study blocks (ZLIB)
  download-ct-NONE|ZLIB

Each run of a case times the agent (start to "FINISHED!"), then curl moving the raw files (PUT or GET
of every input file over one connection: what a user would otherwise do), then curl moving the bodies
the agent sent (the upload bodies nginx stored, or the download blocks). Ratios are agent throughput
over curl throughput, median of --runs. Handshakes are the agent's TLS connections that ran a full
handshake and those that resumed a session (from nginx's log), for the median run.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "transfer"))
import run as transfer  # noqa: E402  bench/transfer/run.py

SERVER_ADDRESS = "192.0.2.1"
CLIENT_ADDRESS = "192.0.2.2"
ALL_CASES = ["upload-random-NONE", "upload-random-ZLIB", "upload-random-BZ2",
             "upload-ct-NONE", "upload-ct-ZLIB", "upload-ct-BZ2",
             "download-random-NONE", "download-random-ZLIB", "download-ct-NONE", "download-ct-ZLIB"]


def ip(*arguments, check=True):
    return subprocess.run(["ip"] + list(arguments), check=check, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)


class Link:
    """Two network namespaces joined by a shaped veth pair."""

    def __init__(self, tag):
        self.server_ns = "perovex-link-srv-%s" % tag
        self.client_ns = "perovex-link-cli-%s" % tag
        self.server_dev = "pxl%ss" % tag
        self.client_dev = "pxl%sc" % tag
        self.delay = False
        self.made = False

    def wrap(self, ns):
        return ["ip", "netns", "exec", ns]

    def create(self):
        ip("netns", "add", self.server_ns)
        ip("netns", "add", self.client_ns)
        self.made = True
        ip("link", "add", self.server_dev, "type", "veth", "peer", "name", self.client_dev)
        for ns, dev, address in ((self.server_ns, self.server_dev, SERVER_ADDRESS),
                                 (self.client_ns, self.client_dev, CLIENT_ADDRESS)):
            ip("link", "set", dev, "netns", ns)
            ip("-n", ns, "addr", "add", address + "/30", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")

    def shape(self, mbit, delay_ms):
        """Rate (both directions) and, where netem exists, delay each way. True when delayed."""
        rate_bytes = mbit * 1000000 // 8
        burst = max(rate_bytes // 250, 32 * 1024)  # one kernel tick of data at the rate, at least 32 KB
        delayed = True
        for ns, dev in ((self.server_ns, self.server_dev), (self.client_ns, self.client_dev)):
            subprocess.run(self.wrap(ns) + ["tc", "qdisc", "del", "dev", dev, "root"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(self.wrap(ns) + ["tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "tbf",
                                            "rate", "%dmbit" % mbit, "burst", str(burst), "latency", "100ms"],
                           check=True)
            if delay_ms > 0:
                netem = subprocess.run(self.wrap(ns) + ["tc", "qdisc", "add", "dev", dev, "parent", "1:1",
                                                        "handle", "10:", "netem", "delay", "%dms" % delay_ms,
                                                        "limit", "100000"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                delayed = delayed and netem.returncode == 0
            else:
                delayed = False
        self.delay = delayed
        return delayed

    def remove(self):
        if not self.made:
            return
        ip("netns", "del", self.server_ns, check=False)  # takes the veth pair with it
        ip("netns", "del", self.client_ns, check=False)
        self.made = False


class LinkBench(transfer.Bench):
    def __init__(self, args, link):
        super().__init__(args)
        self.link = link
        self.rate = 0
        self.peers = transfer.Peers(self.work, SERVER_ADDRESS, server_wrap=link.wrap(link.server_ns),
                                    client_wrap=link.wrap(link.client_ns), inner_host="127.0.0.1",
                                    inputs=os.path.join(self.work, "inputs"))

    def raw_files(self, folder):
        return sorted(name for name in os.listdir(folder) if name.endswith(".dcm"))

    def handshakes(self):
        counts = getattr(self.peers, "handshakes", {"full": 0, "resumed": 0})
        return "%d/%d" % (counts["full"], counts["resumed"])

    # -- uploads ----------------------------------------------------------------------------------

    def curl_upload_raw(self, folder):
        arguments = []
        for n, name in enumerate(self.raw_files(folder)):
            arguments += ["-o", "/dev/null", "-T", os.path.join(folder, name),
                          self.peers.url + "/upl/raw/%d" % n]
        self.peers.new_bodies()
        seconds, cpu = transfer.run_curl(arguments, self.peers)
        for _, _, _, body in self.peers.new_bodies("curl-raw"):
            if body != "-" and os.path.exists(body):
                os.unlink(body)
        return seconds, cpu

    def upload_case(self, name, kind, mode):
        folder = self.inputs(kind, self.args.size_mb)
        size = transfer.folder_bytes(folder)
        self.peers.set_upload_compression(mode)
        runs = []
        for _ in range(self.args.runs):
            agent_s, peak, agent_cpu, puts = self.upload_once(folder)
            handshakes = self.handshakes()
            wire = sum(os.path.getsize(body) for _, _, _, body in puts)
            raw_s, raw_cpu = self.curl_upload_raw(folder)
            bodies_s, bodies_cpu = self.curl_upload(puts)
            runs.append((agent_s, peak, agent_cpu, raw_s, raw_cpu, bodies_s, bodies_cpu, handshakes, wire))
        self.report(name, size, runs)

    # -- downloads --------------------------------------------------------------------------------

    def download_case(self, name, kind, mode):
        folder = self.inputs(kind, self.args.size_mb)
        size = transfer.folder_bytes(folder)
        out = os.path.join(self.work, "download-out")
        fetched = os.path.join(self.work, "download-curl")
        layout = "standard" if mode == "NONE" else "df"
        raw_urls = [self.peers.url + "/raw/%s/%s" % (os.path.basename(folder), file)
                    for file in self.raw_files(folder)]
        runs = []
        for _ in range(self.args.runs):
            for path in (out, fetched):
                shutil.rmtree(path, ignore_errors=True)
                os.makedirs(path)
            code, urls, agent_s, peak, agent_cpu = self.download_once(folder, layout, out)
            handshakes = self.handshakes()
            shutil.rmtree(out, ignore_errors=True)
            arguments = []
            for url in raw_urls:
                arguments += ["-o", "/dev/null", url]
            raw_s, raw_cpu = transfer.run_curl(arguments, self.peers)
            bodies_s, bodies_cpu = self.curl_download(urls, fetched)
            wire = sum(os.path.getsize(os.path.join(fetched, f)) for f in os.listdir(fetched))
            shutil.rmtree(fetched, ignore_errors=True)
            runs.append((agent_s, peak, agent_cpu, raw_s, raw_cpu, bodies_s, bodies_cpu, handshakes, wire))
            shutil.rmtree(os.path.join(self.peers.state, "downloads", code), ignore_errors=True)
        self.report(name, size, runs)

    # -- report -----------------------------------------------------------------------------------

    def report(self, name, size, runs):
        med = lambda index: statistics.median(r[index] for r in runs)  # noqa: E731
        agent_s, raw_s, bodies_s = med(0), med(3), med(5)
        middle = sorted(runs, key=lambda r: r[0])[len(runs) // 2]
        row = ("%s @%d" % (name, self.rate),
               "%.1f" % agent_s, "%.1f" % (size / 1e6 / agent_s), "%.1f" % med(2),
               "%.0f" % max(r[1] for r in runs), middle[7], "%.0f" % (middle[8] / 1e6),
               "%.1f" % raw_s, "%.1f" % (size / 1e6 / raw_s), "%.1f" % med(4),
               "%.2f" % statistics.median(r[3] / r[0] for r in runs),
               "%.1f" % bodies_s, "%.1f" % med(6),
               "%.2f" % statistics.median(r[5] / r[0] for r in runs))
        self.rows.append(row)
        print("  ".join(row), flush=True)

    def print_table(self):
        head = ("case @Mbit/s", "agent s", "MB/s", "cpu s", "peak MB", "TLS full/res", "wire MB",
                "raw curl s", "MB/s", "cpu s", "agent/raw", "sent curl s", "cpu s", "agent/sent")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(len(head))]
        print()
        print("MB/s: megabytes of study data (input images) per second; cpu s: processor seconds (user and "
              "system); raw curl: curl moving the input files on one connection; sent curl: curl moving "
              "the bodies the agent sent; ratios: throughput, median of %d runs; delay: %s"
              % (self.args.runs, "%d ms each way" % self.args.delay_ms if self.link.delay else "none (no netem)"))
        for row in [head] + self.rows:
            print("  ".join(text.ljust(widths[i]) for i, text in enumerate(row)))

    def run(self):
        cases = self.args.cases.split(",") if self.args.cases else ALL_CASES
        unknown = [case for case in cases if case not in ALL_CASES]
        if unknown:
            raise transfer.BenchError("unknown cases: %s" % ", ".join(unknown))
        os.makedirs(self.work, exist_ok=True)
        shutil.rmtree(os.path.join(self.work, "certs"), ignore_errors=True)
        self.link.create()
        try:
            self.peers.start()
            for rate in [int(r) for r in self.args.rates.split(",")]:
                self.rate = rate
                delayed = self.link.shape(rate, self.args.delay_ms)
                print("link at %d Mbit/s, %s" % (rate, "%d ms each way" % self.args.delay_ms if delayed
                                                  else "no delay (netem missing or --delay-ms 0)"), flush=True)
                for case in cases:
                    print("%s ..." % case, flush=True)
                    direction, kind, mode = case.split("-")
                    if direction == "upload":
                        self.upload_case(case, kind, mode)
                    else:
                        self.download_case(case, kind, mode)
        finally:
            self.peers.stop()
            self.link.remove()
        self.print_table()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder (Release, -DPEROVEX_BENCH=ON)")
    parser.add_argument("--rates", default="100,1000", help="link rates in Mbit/s (100,1000)")
    parser.add_argument("--delay-ms", type=int, default=20, help="delay each way where netem exists (20)")
    parser.add_argument("--size-mb", type=int, default=1000, help="input size of each case (1000)")
    parser.add_argument("--runs", type=int, default=3, help="runs per case (3)")
    parser.add_argument("--cases", help="comma-separated cases (all): " + ",".join(ALL_CASES))
    parser.add_argument("--work", default="/tmp/perovex-bench-link",
                        help="work folder; generated inputs are kept there for the next run")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds one agent run may take")
    args = parser.parse_args()
    args.host = SERVER_ADDRESS
    if os.geteuid() != 0:
        print("run.py: network namespaces need root", file=sys.stderr)
        return 2
    for tool in ("nginx", "curl", "openssl", "ip", "tc"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print("run.py: %s is missing: run tools/install-bench-deps.sh" % tool, file=sys.stderr)
            return 2
    link = Link(str(os.getpid() % 100000))
    try:
        LinkBench(args, link).run()
    except transfer.BenchError as error:
        print("run.py: %s" % error, file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as error:
        print("run.py: %s failed (%s)" % (" ".join(error.cmd), (error.stderr or "").strip()), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        link.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
