#!/usr/bin/env python3
"""Runs a Python test program, or a module such as `-m unittest discover ...`, and makes its skips
seen: unittest ends a run with skipped tests with status 0, which CTest would show as passed.

A run whose tests pass but some of which were skipped (a peer or a sample that is not installed)
  - fails when the CI variable is set: there everything the tests need is installed, so a skip
    means a missing peer;
  - elsewhere ends with status 77, which CTest shows as "Skipped" (the test's SKIP_RETURN_CODE,
    set by perovex_python_test()), after printing each skipped test with its reason.
A run that fails keeps its own status.

Each `--needs TARGET=PATH` before the program names a program the test starts (perovex_python_test()
adds one per `$<TARGET_FILE:...>` of the test's command): when one is not built, the run ends with
status 1 before any test runs, naming the targets to build.

Usage: run_python_test.py [--needs TARGET=PATH]... <script> [arguments...]
       run_python_test.py [--needs TARGET=PATH]... -m <module> [arguments...]
"""

import os
import runpy
import sys
import unittest

SKIPPED = 77

skips = []
_add_skip = unittest.TestResult.addSkip


def _record_skip(self, test, reason):
    skips.append((str(test), reason))
    _add_skip(self, test, reason)


def in_ci():
    return os.environ.get("CI", "").lower() not in ("", "0", "false", "no")


def run(args):
    """Runs the program as __main__; its exit status."""
    unittest.TestResult.addSkip = _record_skip
    try:
        if args[0] == "-m":
            sys.argv = args[1:]
            runpy.run_module(args[1], run_name="__main__", alter_sys=True)
        else:
            sys.argv = list(args)
            sys.path.insert(0, os.path.dirname(os.path.abspath(args[0])))
            runpy.run_path(args[0], run_name="__main__")
    except SystemExit as end:
        if end.code is None or isinstance(end.code, int):
            return end.code or 0
        print(end.code, file=sys.stderr)
        return 1
    return 0


def split_needs(args):
    """The programs of the leading --needs options, as (target, path), and the arguments after them."""
    needs = []
    while len(args) >= 2 and args[0] == "--needs" and "=" in args[1]:
        target, path = args[1].split("=", 1)
        needs.append((target, path))
        args = args[2:]
    return needs, args


def missing_programs(needs):
    """The targets whose program is not built (or not executable), each once, in order."""
    missing = []
    for target, path in needs:
        if not (os.path.isfile(path) and os.access(path, os.X_OK)) and target not in missing:
            missing.append(target)
    return missing


def main():
    needs, args = split_needs(sys.argv[1:])
    if not args or args == ["-m"]:
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    missing = missing_programs(needs)
    if missing:
        print("the test needs programs that are not built: " + ", ".join(missing) +
              "; build them first: cmake --build BUILD --target " + " ".join(missing), file=sys.stderr)
        return 1
    status = run(args)
    sys.stdout.flush()
    if status != 0 or not skips:
        return status
    for test, reason in skips:
        print(f"skipped: {test}: {reason}", file=sys.stderr)
    if in_ci():
        print(f"{len(skips)} test(s) skipped while CI is set, where every peer the tests need is "
              "installed: the run fails", file=sys.stderr)
        return 1
    return SKIPPED


if __name__ == "__main__":
    sys.exit(main())
