#!/usr/bin/env python3
"""Runs Pellum on a pseudo-terminal and answers its questions the way a person at the keyboard would.

Pellum's guided finder asks on its terminal for a folder ("Folder (empty line to cancel): ") and
then in a message box whether to send the studies found ("[Yes/No/Cancel] (default Yes): "). This
runner types the given answers in order, one per question, and once the upload window shows
"FINISHED!" it closes the window with Ctrl-C, as a person would. The program's console log (its
standard output) goes to a file; what the terminal shows (prompts and the progress line) is kept
and may be relayed.

As a program:
    pellum_terminal.py [--answer TEXT ...] [--console-log FILE] [--timeout S] -- PELLUM ARGS...
relays the terminal to standard output and exits with Pellum's exit status.
"""

import argparse
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time
import unittest

FOLDER_PROMPT = re.compile(rb"Folder (\(empty line to cancel\)|\[[^\]\r\n]*\] \(\"-\" to cancel\)): ")
MESSAGE_BOX = re.compile(rb"== ([^\r\n]*) ==\r?\n(.*?)\r?\n\[([A-Za-z/]+)\] \(default (\w+)\): ", re.DOTALL)
FINISHED = b"FINISHED! "
REDRAW = b"\r\x1b[K"
# The terminal output kept for finding a question: far more than any question takes, so a long run
# of progress lines costs each read a bounded search, not one over all that came before.
SEARCHED_TAIL = 64 * 1024


class Question:
    def __init__(self, kind, caption, text, answer):
        self.kind = kind  # "folder" or "box"
        self.caption = caption
        self.text = text
        self.answer = answer

    def __repr__(self):
        return "Question(%s, %r, %r -> %r)" % (self.kind, self.caption, self.text[:60], self.answer)


class Result:
    def __init__(self):
        self.returncode = None
        self.interrupted_at = None  # time.monotonic() of the Ctrl-C typed
        self.ended_at = None  # time.monotonic() when the program's end was seen
        self.transcript = b""
        self.questions = []
        self.timed_out = False
        self.closed_by_ctrl_c = False

    def text(self):
        return self.transcript.decode("utf-8", "replace")

    def shell_status(self):
        """The status a shell shows: 128 + the signal's number for a program the signal ended."""
        return self.returncode if self.returncode >= 0 else 128 - self.returncode


def _relay(out, data, terminal):
    if out is None:
        return
    if not terminal:
        data = data.replace(REDRAW, b"\n")
    out.write(data)
    out.flush()


def _with_a_locale(env):
    """The terminal stood for here shows UTF-8, as a person's does: an environment that names no
    locale gets C.UTF-8 (the agent writes its terminal in the locale's encoding, ASCII in none)."""
    env = dict(env)
    if not any(env.get(name) for name in ("LC_ALL", "LC_CTYPE", "LANG")):
        env["LANG"] = "C.UTF-8"
    return env


def run(argv, answers=(), env=None, console_log=os.devnull, timeout=180.0, relay=None,
        interrupt_on=FINISHED, columns=None, interrupt_at=None, started=None, stop_signal=None,
        interrupt_key=b"\x03", error_log=None):
    """Runs argv on a fresh pseudo-terminal; returns a Result.

    Ctrl-C is typed once `interrupt_on` has been shown, or, when `interrupt_at` is given, instead
    of the answer to the question of that index (0 the first); `columns` sets the terminal's
    width; `started`, when given, is called with the program's process id once it runs;
    `stop_signal`, when given, is sent to the program instead of typing Ctrl-C;
    `console_log` None leaves standard output on the terminal too, as a shell does;
    `interrupt_key` is the key typed for the Ctrl-C (b"\\x04": Ctrl-D, the end of the input);
    `error_log`, when given, is a file standard error goes to instead of the terminal ("2>FILE")."""
    answers = list(answers)
    result = Result()
    relay_terminal = bool(relay) and hasattr(relay, "isatty") and relay.isatty()
    console = None
    if console_log is not None:
        console = os.open(console_log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    pid, master = pty.fork()
    if pid == 0:  # the child: the terminal is stdin and stderr, the console log is stdout
        try:
            if console is not None:
                os.dup2(console, 1)
            if error_log is not None:
                os.dup2(os.open(error_log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
            os.execvpe(argv[0], argv, _with_a_locale(env if env is not None else os.environ))
        finally:
            os._exit(127)
    if console is not None:
        os.close(console)
    if started:
        started(pid)
    if columns:
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    pending = b""  # the tail of the terminal output not yet taken by a question
    transcript = bytearray()
    interrupt_tail = b""  # the end of the output read, for finding `interrupt_on` across reads
    interrupt_seen = False
    deadline = time.monotonic() + timeout
    status = None
    while True:
        if time.monotonic() > deadline:
            result.timed_out = True
            os.kill(pid, signal.SIGKILL)
            break
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            # The status counts only once the child has ended (an early poll reads 0).
            done, ended_status = os.waitpid(pid, os.WNOHANG)
            if done:
                status = ended_status
                result.ended_at = time.monotonic()
                break
            continue
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""
        if not data:
            result.ended_at = time.monotonic()
            break
        transcript += data
        pending += data
        window = interrupt_tail + data
        interrupt_seen = interrupt_seen or interrupt_on in window
        interrupt_tail = window[-(len(interrupt_on) - 1):] if len(interrupt_on) > 1 else b""
        _relay(relay, data, relay_terminal)
        while True:
            folder = FOLDER_PROMPT.search(pending)
            box = MESSAGE_BOX.search(pending)
            if folder and (not box or folder.start() < box.start()):
                answer = answers.pop(0) if answers else ("" if b"empty line" in folder.group(1) else "-")
                result.questions.append(Question("folder", "", folder.group(0).decode(), answer))
                pending = pending[folder.end():]
            elif box:
                answer = answers.pop(0) if answers else ""
                result.questions.append(
                    Question("box", box.group(1).decode("utf-8", "replace"),
                             box.group(2).replace(b"\r\n", b"\n").decode("utf-8", "replace"), answer))
                pending = pending[box.end():]
            else:
                pending = pending[-SEARCHED_TAIL:]
                break
            if interrupt_at is not None and len(result.questions) == interrupt_at + 1:
                result.questions[-1].answer = None
                result.closed_by_ctrl_c = True
                result.interrupted_at = time.monotonic()
                os.write(master, interrupt_key)
                continue
            os.write(master, answer.encode() + b"\n")
        if interrupt_at is None and not result.closed_by_ctrl_c and interrupt_seen:
            result.closed_by_ctrl_c = True
            result.interrupted_at = time.monotonic()
            if stop_signal:
                os.kill(pid, stop_signal)
            else:
                os.write(master, b"\x03")
    if status is None:
        _, status = os.waitpid(pid, 0)
    os.close(master)
    result.transcript = bytes(transcript)
    result.returncode = os.waitstatus_to_exitcode(status)
    return result


def each_test(suite):
    """The tests of a suite, its nested suites opened."""
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from each_test(item)
        else:
            yield item


def run_test_program(config, *paths):
    """The main of a test program: the `--NAME PATH` options named in `paths` go into `config` as
    absolute paths; the other arguments go to unittest. `--part K/N` runs only the K-th of N shares
    of the program's tests (every N-th by name, from the K-th), so that a long program runs as N
    tests side by side; the N shares together hold every test once."""
    parser = argparse.ArgumentParser(add_help=False)
    for name in paths:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--part", default=None)
    known, rest = parser.parse_known_args()
    config.update({name: os.path.abspath(getattr(known, name)) for name in paths})
    if known.part is None:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
        return
    part, parts = (int(number) for number in known.part.split("/"))
    if not 1 <= part <= parts:
        parser.error("--part K/N needs 1 <= K <= N")
    everything = unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])
    tests = sorted(each_test(everything), key=lambda test: test.id())
    share = unittest.TestSuite(test for index, test in enumerate(tests) if index % parts == part - 1)
    result = unittest.TextTestRunner(verbosity=2).run(share)
    sys.exit(0 if result.wasSuccessful() else 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--answer", action="append", default=[], help="the next answer typed")
    parser.add_argument("--console-log", default=os.devnull, help="file for Pellum's console log")
    parser.add_argument("--timeout", type=float, default=600.0)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    result = run(command, args.answer, console_log=args.console_log, timeout=args.timeout,
                 relay=sys.stdout.buffer)
    sys.stdout.write("\n")
    if result.timed_out:
        print("pellum_terminal: no end after %.0f s; stopped" % args.timeout, file=sys.stderr)
        return 124
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
