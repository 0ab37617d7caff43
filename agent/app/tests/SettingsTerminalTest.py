#!/usr/bin/env python3
"""The agent's settings dialog used from a terminal, as a person at the keyboard does.

`Pellum -settings` runs on a pseudo-terminal and asks for each start option with its stored value,
then offers Send / Update / OK / Cancel. The answers typed must change exactly the options
answered; Cancel, and a run without a terminal, change nothing.

    SettingsTerminalTest.py --pellum PATH [unittest args]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pellum_terminal  # noqa: E402

CONFIG = {}
CAPTION = "Application Settings"


class SettingsTerminalTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="perovex-settings-terminal-")
        self.registry = os.path.join(self.folder, "registry")
        os.makedirs(self.registry)
        self.env = dict(os.environ, PEROVEX_REGISTRY_DIR=self.registry, TMPDIR=self.folder,
                        XDG_RUNTIME_DIR=self.folder, HOME=self.folder)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def store(self, start_immediately, startup):
        with open(os.path.join(self.registry, "HKCU.reg"), "w") as handle:
            handle.write("[Software\\Perovex\\Zantro]\n"
                         "\"StartImmediately\"=dword:%08x\n\"Startup\"=dword:%08x\n"
                         % (start_immediately, startup))

    def stored(self):
        with open(os.path.join(self.registry, "HKCU.reg")) as handle:
            text = handle.read()
        values = {}
        for name in ("StartImmediately", "Startup"):
            found = re.search(r'"%s"=dword:([0-9a-f]{8})' % name, text)
            values[name] = int(found.group(1), 16) if found else None
        return values

    def run_guided(self, answers):
        result = pellum_terminal.run([CONFIG["pellum"], "-settings"], answers, env=self.env,
                                     console_log=os.path.join(self.folder, "console.log"), timeout=60)
        self.assertFalse(result.timed_out, result.text())
        self.assertEqual(result.returncode, 0, result.text())
        return result

    def test_answers_change_exactly_the_options_answered(self):
        cases = [
            # (typed answers, stored after)
            (["", "y", "o"], {"StartImmediately": 1, "Startup": 1}),  # the first keeps its stored Yes
            (["n", "", ""], {"StartImmediately": 0, "Startup": 0}),   # the menu's default is OK
        ]
        for answers, expected in cases:
            with self.subTest(answers=answers):
                self.store(1, 0)
                result = self.run_guided(answers)
                questions = [(q.caption, q.text.splitlines()[0]) for q in result.questions]
                self.assertEqual(questions[:2], [(CAPTION, "Start Sending Immediately?"),
                                                 (CAPTION, "Run at startup/login?")])
                self.assertIn("(now: Yes)", result.questions[0].text)
                self.assertIn("(now: No)", result.questions[1].text)
                self.assertEqual(len(result.questions), 3, result.questions)
                self.assertEqual(self.stored(), expected)

    def test_ctrl_c_at_any_question_stores_nothing_and_ends_the_run_as_interrupted(self):
        # (answers typed before the Ctrl-C, index of the question Ctrl-C answers)
        cases = [([], 0), (["n"], 1), (["n", "y"], 2)]  # each question, then the menu
        for answers, at in cases:
            with self.subTest(at=at):
                self.store(1, 0)
                result = pellum_terminal.run([CONFIG["pellum"], "-settings"], answers, env=self.env,
                                             console_log=os.path.join(self.folder, "console.log"),
                                             timeout=60, interrupt_at=at)
                self.assertFalse(result.timed_out, result.text())
                self.assertTrue(result.closed_by_ctrl_c, result.text())
                self.assertEqual(len(result.questions), at + 1, result.questions)
                self.assertEqual(result.shell_status(), 130, result.text())
                self.assertEqual(self.stored(), {"StartImmediately": 1, "Startup": 0})

    def test_cancel_stores_nothing(self):
        self.store(1, 0)
        self.run_guided(["n", "y", "c"])
        self.assertEqual(self.stored(), {"StartImmediately": 1, "Startup": 0})

    def test_a_bundle_that_cannot_be_written_whole_is_reported_and_not_sent(self):
        # A file-size limit stands for a full disk: the bundle's writes fail once it is reached.
        with open(os.path.join(self.folder, "Timer.log.0.log"), "w") as handle:
            handle.write("a timing line of an earlier run\n" * 10000)
        limited = ["bash", "-c", 'trap "" XFSZ; ulimit -f 100; exec "$0" -settings', CONFIG["pellum"]]
        result = pellum_terminal.run(limited, ["", "", "s", "", "c"], env=self.env,
                                     console_log=os.devnull, timeout=60)
        self.assertFalse(result.timed_out, result.text())
        self.assertEqual(result.returncode, 0, result.text())
        captions = [q.caption for q in result.questions]
        self.assertEqual(captions, [CAPTION, CAPTION, CAPTION, "Error Creating Bundle", CAPTION], result.text())
        self.assertIn("Error creating log bundle, please contact support via", result.questions[3].text)
        self.assertEqual([name for name in os.listdir(self.folder) if name.startswith("logbundle")], [])
        with open(os.path.join(self.folder, "LogTransfer.log.0.log")) as handle:
            self.assertIn("could not be written completely; it is not sent", handle.read())

    def test_without_a_terminal_nothing_is_asked_or_stored(self):
        self.store(0, 1)
        done = subprocess.run([CONFIG["pellum"], "-settings"], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        output = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, output)
        self.assertIn("the settings stay as they are", output)
        self.assertNotIn("message box", output)
        self.assertEqual(self.stored(), {"StartImmediately": 0, "Startup": 1})


def main():
    pellum_terminal.run_test_program(CONFIG, "pellum")


if __name__ == "__main__":
    main()
