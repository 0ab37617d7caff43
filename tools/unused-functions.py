#!/usr/bin/env python3
"""Lists the project's functions that no program links: those the linker dropped as unused
(--gc-sections) from every program that took their object file.

It reads the <program>.gc-sections files that a build with -DPEROVEX_LIST_UNUSED=ON leaves beside
its programs (cmake/KeepGcSections.sh) and prints "object: function" for each function of the
project's own objects (not DCMTK's or the system's) that every such program dropped. Functions
of the sources are listed, not the inline functions and templates that headers bring (the
linker keeps one copy of those wherever they are used). An object that a program took whole
without dropping anything is not seen in that program's list, so a function it uses there may
still be listed: the list shows candidates to look at, not a verdict.

Usage: unused-functions.py <build-folder>
"""

import os
import re
import subprocess
import sys

REMOVED = re.compile(r"removing unused section '\.text\.(?:unlikely\.|hot\.|startup\.)?([^']+)' in file '([^']+)'")


def listings(build):
    for directory, _, files in os.walk(build):
        for name in files:
            if name.endswith(".gc-sections"):
                yield os.path.join(directory, name)


def read_listing(path, build):
    """(object, symbol) pairs the link dropped, the objects being "archive(member)" or a path,
    relative to the build folder; only objects of the build folder."""
    dropped = set()
    cwd = os.path.dirname(path)
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("# linked in "):
                cwd = line[len("# linked in "):].strip()
                continue
            found = REMOVED.search(line)
            if not found:
                continue
            symbol, obj = found.groups()
            member = ""
            if obj.endswith(")") and "(" in obj:
                obj, member = obj[:-1].split("(", 1)
            obj = os.path.normpath(os.path.join(cwd, obj))
            if not obj.startswith(build + os.sep):
                continue
            dropped.add((os.path.relpath(obj, build) + (f"({member})" if member else ""), symbol))
    return dropped


def own_functions(build, objects):
    """(object, symbol) of the functions the objects define themselves (strong or local, not the
    weak copies of inline functions and templates)."""
    files = sorted({obj.split("(")[0] for obj in objects})
    own = set()
    for file in files:
        out = subprocess.run(["nm", "-A", "--defined-only", os.path.join(build, file)],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            # "archive:member:address T symbol" or "object:address T symbol"
            head, _, rest = line.rpartition(" ")
            parts = head.split()
            if len(parts) < 2 or parts[-1] not in ("T", "t"):
                continue
            where = parts[0].rsplit(":", 1)[0]
            if file.endswith(".a"):
                archive, _, member = where.rpartition(":")
                obj = f"{os.path.relpath(archive, build)}({member})"
            else:
                obj = os.path.relpath(where, build)
            own.add((obj, rest))
    return own


def demangle(symbols):
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True,
                         check=True).stdout
    return out.splitlines()


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    dropped_by = []
    for path in sorted(listings(build)):
        dropped_by.append(read_listing(path, build))
    if not dropped_by:
        print(f"no link listings in {build}: configure it with -DPEROVEX_LIST_UNUSED=ON", file=sys.stderr)
        return 2
    seen_in = {}  # object -> the number of programs whose listing names it
    count = {}    # (object, symbol) -> the number of programs that dropped it
    for dropped in dropped_by:
        for obj in {obj for obj, _ in dropped}:
            seen_in[obj] = seen_in.get(obj, 0) + 1
        for pair in dropped:
            count[pair] = count.get(pair, 0) + 1
    unused = sorted(pair for pair, n in count.items() if n == seen_in[pair[0]])
    own = own_functions(build, {obj for obj, _ in unused})
    unused = [pair for pair in unused if pair in own]
    # Left out: the standard library's templates as instantiated here, and deleting destructors
    # (the linker drops one whenever nothing deletes through the class itself).
    unused = [(obj, symbol) for obj, symbol in unused if not re.search(r"D0Ev(\.|$)", symbol)]
    names = demangle([symbol for _, symbol in unused])
    listed = sorted({(obj, re.sub(r" \[clone [^]]*\]$", "", name)) for (obj, _), name in zip(unused, names)
                     if not name.startswith(("std::", "__gnu_cxx::"))})
    for obj, name in listed:
        print(f"{obj}: {name}")
    print(f"unused functions: {len(listed)} in {len({obj for obj, _ in listed})} object files "
          f"({len(dropped_by)} programs linked)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
