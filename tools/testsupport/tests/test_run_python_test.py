"""The runner of Python tests turns skips into a failure under CI and into CTest's skip elsewhere,
for a test program of its own and for `-m unittest discover`."""

import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(__file__), "..", "run_python_test.py")

PASSES = "import unittest\nclass T(unittest.TestCase):\n    def test_a(self):\n        pass\n"
SKIPS = PASSES + "    def test_b(self):\n        self.skipTest('tinyproxy is not installed')\n"
SKIPS_CLASS = ("import unittest\nclass T(unittest.TestCase):\n    @classmethod\n    def setUpClass(cls):\n"
               "        raise unittest.SkipTest('the samples are not installed')\n"
               "    def test_a(self):\n        pass\n")
FAILS = SKIPS + "    def test_c(self):\n        self.fail('planted')\n"
MAIN = "\nif __name__ == '__main__':\n    unittest.main()\n"


class Runner(unittest.TestCase):
    def run_case(self, text, ci, discover):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "test_planted.py"), "w") as f:
                f.write(text + ("" if discover else MAIN))
            command = [sys.executable, RUNNER]
            command += ["-m", "unittest", "discover", "-s", folder] if discover else [
                os.path.join(folder, "test_planted.py")]
            env = {k: v for k, v in os.environ.items() if k != "CI"}
            if ci:
                env["CI"] = "true"
            return subprocess.run(command, capture_output=True, text=True, env=env, cwd=folder)

    def test_statuses(self):
        cases = [
            # (program, CI set, status, a line expected on stderr)
            (PASSES, True, 0, None),
            (SKIPS, False, 77, "tinyproxy is not installed"),
            (SKIPS, True, 1, "1 test(s) skipped while CI is set"),
            (SKIPS_CLASS, False, 77, "the samples are not installed"),
            (SKIPS_CLASS, True, 1, "skipped while CI is set"),
            (FAILS, False, 1, "planted"),
        ]
        for text, ci, status, line in cases:
            for discover in (False, True):
                with self.subTest(text=text.splitlines()[-1], ci=ci, discover=discover):
                    result = self.run_case(text, ci, discover)
                    self.assertEqual(result.returncode, status, result.stderr)
                    if line:
                        self.assertIn(line, result.stderr)

    def test_programs_needed_are_checked_before_any_test(self):
        with tempfile.TemporaryDirectory() as folder:
            marker = os.path.join(folder, "ran")
            program = os.path.join(folder, "test_planted.py")
            with open(program, "w") as f:
                f.write(f"open({marker!r}, 'w').close()\n" + PASSES + MAIN)
            built = sys.executable
            absent = os.path.join(folder, "agent_app_control_peer")
            cases = [
                # (--needs options, status, a line expected on stderr, the tests ran)
                ([], 0, None, True),
                (["--needs", f"Pellum={built}"], 0, None, True),
                (["--needs", f"Pellum={built}", "--needs", f"agent_app_control_peer={absent}"], 1,
                 "not built: agent_app_control_peer; build them first: cmake --build BUILD --target "
                 "agent_app_control_peer", False),
                (["--needs", f"Pellum={folder}"], 1, "not built: Pellum;", False),  # a folder is no program
            ]
            for needs, status, line, ran in cases:
                with self.subTest(needs=needs):
                    if os.path.exists(marker):
                        os.remove(marker)
                    result = subprocess.run([sys.executable, RUNNER, *needs, program], capture_output=True,
                                            text=True, cwd=folder)
                    self.assertEqual(result.returncode, status, result.stderr)
                    if line:
                        self.assertIn(line, result.stderr)
                    self.assertEqual(os.path.exists(marker), ran)


if __name__ == "__main__":
    unittest.main()
