"""The listing of what no program links names a source file whose object no link loads from its
archive, and a function that every link dropped, from links made as a PEROVEX_LIST_UNUSED build
makes them (cmake/KeepGcSections.sh)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
LAUNCHER = os.path.join(TOOLS, "..", "cmake", "KeepGcSections.sh")
LISTING = os.path.join(TOOLS, "unused-functions.py")

# A library folder (lib/) of three sources, as CMake lays out its objects, and a program (app/)
# that uses one function of Used.cpp: Dead.cpp is loaded by no link, Unused() is dropped.
SOURCES = {
    "Used.cpp": "int Used() { return 1; }\nint Unused() { return 2; }\n",
    "Dead.cpp": "int Dead() { return 3; }\n",
    "sub/Deeper.cpp": "int Deeper() { return 4; }\n",
}
MAIN = "int Used();\nint main() { return Used() - 1; }\n"


class UnusedListing(unittest.TestCase):
    def test_a_file_no_program_loads_and_a_dropped_function_are_listed(self):
        if not shutil.which("g++") or not shutil.which("ar"):
            self.skipTest("needs g++ and ar")
        with tempfile.TemporaryDirectory() as build:
            objects = os.path.join(build, "lib", "CMakeFiles", "things.dir")
            members = []
            for name, text in SOURCES.items():
                source = os.path.join(build, "src", name)
                os.makedirs(os.path.dirname(source), exist_ok=True)
                with open(source, "w") as f:
                    f.write(text)
                obj = os.path.join(objects, name + ".o")
                os.makedirs(os.path.dirname(obj), exist_ok=True)
                subprocess.run(["g++", "-c", "-ffunction-sections", source, "-o", obj], check=True)
                members.append(obj)
            subprocess.run(["ar", "rcs", os.path.join(build, "lib", "libthings.a")] + members, check=True)
            app = os.path.join(build, "app")
            os.makedirs(app)
            with open(os.path.join(app, "main.cpp"), "w") as f:
                f.write(MAIN)
            subprocess.run(["sh", LAUNCHER, "g++", "main.cpp", "-o", "app", "../lib/libthings.a",
                            "-Wl,--gc-sections,--print-gc-sections,--trace,--trace"], cwd=app, check=True)
            result = subprocess.run([sys.executable, LISTING, build], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.splitlines()
            self.assertEqual([line for line in lines if line.startswith("never linked:")],
                             ["never linked: lib/Dead.cpp (lib/libthings.a(Dead.cpp.o))",
                              "never linked: lib/sub/Deeper.cpp (lib/libthings.a(Deeper.cpp.o))"])
            self.assertIn("lib/libthings.a(Used.cpp.o): Unused()", lines)
            self.assertFalse(any("Used()" in line and "Unused" not in line for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
