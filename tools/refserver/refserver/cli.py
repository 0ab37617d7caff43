"""Command line of the reference server (see README.md)."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import server, transferfile
from .state import State, read_json, write_json


def _serve(args):
    # Every request has a thread of its own: a short switch interval lets a waiting request run
    # within a fraction of a millisecond instead of waiting out another one's 5 ms turn.
    sys.setswitchinterval(0.0005)
    app = server.App(args.state, host=args.host, port=args.port, tls=args.tls,
                     cert_dir=args.cert_dir, udp_port=args.udp_port, public_url=args.public_url,
                     tarvo_dir=args.tarvo_dir, keep_alive=args.keep_alive)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    app.start()
    print(app.listening_line(), flush=True)
    stop.wait()
    app.stop()
    print("refserver: stopped", flush=True)
    return 0


def _serve_arguments(args):
    command = ["--state", args.state, "--host", args.host, "--port", str(args.port),
               "--udp-port", str(args.udp_port)]
    for flag, value in (("--cert-dir", args.cert_dir), ("--public-url", args.public_url),
                        ("--tarvo-dir", args.tarvo_dir)):
        if value:
            command += [flag, value]
    if args.tls:
        command.append("--tls")
    if args.keep_alive:
        command.append("--keep-alive")
    return command


def _start(args):
    """Starts the server in the background, waits for its listening line and prints it."""
    _stop_leftover(args.state)
    if args.fresh and os.path.isdir(args.state):
        shutil.rmtree(args.state)
    os.makedirs(args.state, exist_ok=True)
    out_path = os.path.join(args.state, "server.out")
    run = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "run")
    with open(out_path, "w") as out:
        process = subprocess.Popen([sys.executable, run, "serve"] + _serve_arguments(args),
                                   stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
    deadline = time.monotonic() + args.wait
    while time.monotonic() < deadline:
        with open(out_path) as handle:
            for line in handle:
                if line.startswith("refserver: listening"):
                    print(line.strip(), flush=True)
                    return 0
        if process.poll() is not None:
            break
        time.sleep(0.05)
    with open(out_path) as handle:
        sys.stderr.write(handle.read())
    if process.poll() is None:
        process.terminate()
    print("refserver: did not start", file=sys.stderr)
    return 1


def _process_alive(pid):
    """True while the process runs; a zombie waiting for its reaper counts as ended."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _end_process(pid):
    """SIGTERM, then waits for the process to end; False when it is still running after 15 s."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return True
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if not _process_alive(pid):
            return True
        time.sleep(0.05)
    print("refserver: process %d did not stop" % pid, file=sys.stderr)
    return False


def _stop_leftover(state):
    """Stops a server that an earlier run started on this state folder and left running: it would
    hold the addresses and ports the new one needs."""
    info = read_json(os.path.join(state, "server.json"))
    if not info or "pid" not in info:
        return
    pid = int(info["pid"])
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            command = handle.read().split(b"\0")
    except OSError:
        return
    if b"serve" in command and os.fsencode(state) in command and _process_alive(pid):
        _end_process(pid)


def _stop(args):
    """Stops a server started with `start` (SIGTERM, then waits for it to end)."""
    info = read_json(os.path.join(args.state, "server.json"))
    if not info:
        print("refserver: no server.json in %s" % args.state, file=sys.stderr)
        return 1
    return 0 if _end_process(int(info["pid"])) else 1


def _transfer_file(args):
    expiration = args.expiration
    if expiration is None:
        expiration = transferfile.current_hour_number() + args.expires_in_hours
    if args.plain is not None:
        plain = args.plain
    else:
        plain = transferfile.plain_text(
            args.action, server=args.server, port=args.port, user=args.user, code=args.code,
            location=args.location, send_to=args.send_to, process_id=args.process_id,
            expiration=expiration, appurl=args.appurl, version=args.content_version)
    key = bytes.fromhex(args.key) if args.key else transferfile.TRANSFER_FILE_KEY
    transferfile.write_transfer_file(args.out, plain, key, args.format_version)
    if args.state and args.code and args.action in ("finder", "transfer"):
        # The web page opens the upload on the server before it hands out the file.
        State(args.state).new_transfer(args.user, "", code=args.code)
    return 0


def _add_download(args):
    spec = {"code": args.code, "folder": args.folder, "upload": args.upload, "layout": args.layout,
            "block_size": args.block_size, "localstorage": args.localstorage, "dlloc": args.dlloc,
            "names": not args.no_names, "keep": args.keep, "offer": args.offer, "reply": {},
            "modifications": []}
    for item in args.reply:
        name, _, value = item.partition("=")
        spec["reply"][name] = value
    for item in args.modify:
        tag, _, value = item.partition("=")
        spec["modifications"].append([tag, value])
    state = State(args.state)
    public_url = args.public_url or (json.load(open(os.path.join(state.root, "server.json")))["public_url"]
                                     if os.path.exists(os.path.join(state.root, "server.json")) else "")
    record = server.add_download(state, spec, public_url)
    print(record["code"])
    return 0


def _summary(args):
    summary = server.summary(os.path.abspath(args.state))
    if args.json:
        print(json.dumps(summary, indent=1, sort_keys=True))
    else:
        print(digest(summary))
    return 0


def _cut(text, width=100):
    text = str(text)
    return text if len(text) <= width else text[:width - 3] + "..."


def digest(summary):
    """The summary in a few lines a person reads: each transfer and download with its status and
    counts, their errors and problems, then the requests by kind and status."""
    lines = []
    for code, transfer in sorted(summary["transfers"].items()):
        files = transfer["files"]
        checked = [entry.get("md5_ok") for entry in files.values()]
        verdict = ", ".join(part for part in (
            "%d MISMATCHES" % checked.count(False) if False in checked else "",
            "%d not checked" % checked.count(None) if None in checked else "") if part) or "all good"
        lines.append("transfer %s: status %s, user %s, blocks %d, errors %d, problems %d" % (
            code, transfer["status"], transfer["user"], len(transfer["blocks"]), len(transfer["errors"]),
            len(transfer["problems"])))
        lines.append("  %d files rebuilt, %d bytes, MD5 checked by the server: %s" % (
            len(files), sum(entry.get("size") or 0 for entry in files.values()), verdict))
        lines.extend("  error: " + _cut(text) for text in transfer["errors"])
        lines.extend("  problem: " + _cut(text) for text in transfer["problems"])
    for code, download in sorted(summary["downloads"].items()):
        lines.append("download %s: status %s, blocks %d, completed %d, reports %d, errors %d" % (
            code, download["status"], download["blocks"], len(download["completed_blocks"]),
            len(download["reports"]), len(download["errors"])))
        lines.extend("  error: " + _cut(text) for text in download["errors"])
    for kind in ("logs", "selftest"):
        if summary[kind]:
            lines.append("%s: %d uploads (%s)" % (kind, len(summary[kind]), _cut(", ".join(summary[kind]))))
    if not summary["transfers"] and not summary["downloads"]:
        lines.append("no transfers and no downloads")
    lines.append("requests: " + (", ".join("%s %d" % item for item in sorted(summary["requests"].items()))
                                 or "none"))
    return "\n".join(lines)


def _faults(args):
    rules = json.loads(args.rules)
    path = os.path.join(args.state, "faults.json")
    with open(path + ".tmp", "w") as handle:
        json.dump(rules, handle)
    os.replace(path + ".tmp", path)
    return 0


def _ruft(args):
    """Turns the RUFT parameters of the set-up reply on (or off with --off) in config.json."""
    path = os.path.join(args.state, "config.json")
    config = read_json(path, {}) or {}
    if args.off:
        config.pop("ruft", None)
    else:
        ruft = {"modules": args.modules, "address": args.address, "user": args.user,
                "password": args.password}
        if args.udp_timeout is not None:
            ruft["udp_timeout"] = args.udp_timeout
        config["ruft"] = {key: value for key, value in ruft.items() if value is not None}
    write_json(path, config)
    return 0


def _make_certs(args):
    print(server.make_certs(args.out))
    return 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    commands = ("serve", "start", "stop", "transfer-file", "add-download", "summary", "faults", "ruft",
                "make-certs")
    if not argv or argv[0] not in commands + ("-h", "--help"):
        argv.insert(0, "serve")
    parser = argparse.ArgumentParser(prog="refserver")
    sub = parser.add_subparsers(dest="command", required=True)

    def server_options(p):
        p.add_argument("--state", required=True)
        p.add_argument("--host", default="127.0.0.1",
                       help="'auto' takes a loopback address of its own (see loopback.py)")
        p.add_argument("--port", type=int, default=0, help="0 picks a free port")
        p.add_argument("--tls", action="store_true")
        p.add_argument("--cert-dir", help="folder of make-certs.sh (default STATE/certs)")
        p.add_argument("--udp-port", type=int, default=31002, help="-1 disables PORTCHECK")
        p.add_argument("--public-url", help="base URL put into replies (default the listening URL)")
        p.add_argument("--tarvo-dir", help="server side of tvcp transfers (default STATE/tarvo)")
        p.add_argument("--keep-alive", action="store_true",
                       help="keep a connection open after a reply (behind a proxy that reuses them)")

    p = sub.add_parser("serve", help="run the server until SIGTERM")
    server_options(p)
    p.set_defaults(run=_serve)

    p = sub.add_parser("start", help="start the server in the background (for test fixtures)")
    server_options(p)
    p.add_argument("--fresh", action="store_true", help="empty the state folder first")
    p.add_argument("--wait", type=float, default=300,
                   help="seconds to wait for it to listen (a guard: it ends sooner when the server ends)")
    p.set_defaults(run=_start)

    p = sub.add_parser("stop", help="stop a server started with start")
    p.add_argument("--state", required=True)
    p.set_defaults(run=_stop)

    p = sub.add_parser("transfer-file", help="write an enciphered transfer file")
    p.add_argument("--action", choices=transferfile.ACTIONS, default="download")
    p.add_argument("--server", default="")
    p.add_argument("--port", default="")
    p.add_argument("--user", default="")
    p.add_argument("--code", default="")
    p.add_argument("--location", default="")
    p.add_argument("--send-to", default="")
    p.add_argument("--process-id", default="")
    p.add_argument("--expiration", type=int, help="hour number (hours since 1970 UTC)")
    p.add_argument("--expires-in-hours", type=int, default=24)
    p.add_argument("--appurl", default="https://localhost/upgrade")
    p.add_argument("--content-version", default=transferfile.CONTENT_VERSION)
    p.add_argument("--format-version", default=transferfile.FORMAT_VERSION)
    p.add_argument("--plain", help="encipher this plain text instead of building one")
    p.add_argument("--key", help="16-byte key as hex (default the shared key)")
    p.add_argument("--out", required=True)
    p.add_argument("--state", help="server state folder: open the upload of --code there too")
    p.set_defaults(run=_transfer_file)

    p = sub.add_parser("add-download", help="offer a download built from files")
    p.add_argument("--state", required=True)
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--folder")
    source.add_argument("--upload", help="transfer code of an upload received before")
    p.add_argument("--code", help="transfer code; 'blk-' first means DLTransferBlock")
    p.add_argument("--layout", choices=("standard", "df", "filedownload"), default="standard")
    p.add_argument("--block-size", type=int, default=10000000)
    p.add_argument("--localstorage", default="")
    p.add_argument("--dlloc", default="{localstorage}")
    p.add_argument("--reply", action="append", default=[], metavar="TAG=VALUE")
    p.add_argument("--modify", action="append", default=[], metavar="TAG=VALUE")
    p.add_argument("--no-names", action="store_true", help="items without fileName meta")
    p.add_argument("--offer", choices=("all", "incomplete"), default="all",
                   help="blocks the list offers on each request: all, or those not reported complete")
    p.add_argument("--keep", action="store_true",
                   help="standard blocks fetched by URL and kept (keepFile)")
    p.add_argument("--public-url")
    p.set_defaults(run=_add_download)

    p = sub.add_parser("summary", help="print a digest of what the server received (--json: all of it)")
    p.add_argument("--json", action="store_true", help="the whole summary as JSON, for scripts")
    p.add_argument("--state", required=True)
    p.set_defaults(run=_summary)

    p = sub.add_parser("faults", help="replace the fault rules (JSON list)")
    p.add_argument("--state", required=True)
    p.add_argument("rules")
    p.set_defaults(run=_faults)

    p = sub.add_parser("ruft", help="RUFT parameters in the set-up reply (tvcp's server is --address)")
    p.add_argument("--state", required=True)
    p.add_argument("--modules", default="*", help="tarvo.modules: '*', 'uploadthread', '-', ...")
    p.add_argument("--address", help="tarvo.server.address (default the server's host)")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--udp-timeout", type=int, help="UdpTest.Timeout in seconds")
    p.add_argument("--off", action="store_true", help="no RUFT parameters")
    p.set_defaults(run=_ruft)

    p = sub.add_parser("make-certs", help="make the test CA and server certificate")
    p.add_argument("--out", required=True)
    p.set_defaults(run=_make_certs)

    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (ValueError, OSError) as error:
        print("refserver: %s" % error, file=sys.stderr)
        return 2
