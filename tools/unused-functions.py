#!/usr/bin/env python3
"""Lists the project's source files and functions that no program links: the files whose object
no program's link loaded from its archive, and the functions the linker dropped as unused
(--gc-sections) from every program that took their object file.

It reads the <program>.gc-sections files that a build with -DPEROVEX_LIST_UNUSED=ON leaves beside
its programs (cmake/KeepGcSections.sh), with the archive members each link loaded, and prints
"never linked: source (archive(member))" for each member of the project's archives that no link
loaded (the linker never names such a file otherwise), then "object: function" for each function
of the project's own objects (not DCMTK's or the system's) that every such program dropped. Functions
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


LOADED = re.compile(r"^# loaded (.*)\(([^()]+)\)$")


def read_listing(path, build):
    """(object, symbol) pairs the link dropped, the objects being "archive(member)" or a path,
    relative to the build folder, and the archive members it loaded ("archive(member)"); only
    objects of the build folder."""
    dropped = set()
    loaded = set()
    cwd = os.path.dirname(path)
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("# linked in "):
                cwd = line[len("# linked in "):].strip()
                continue
            found = LOADED.match(line.rstrip("\n"))
            if found:
                archive = os.path.normpath(os.path.join(cwd, found.group(1)))
                if archive.startswith(build + os.sep):
                    loaded.add(f"{os.path.relpath(archive, build)}({found.group(2)})")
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
    return dropped, loaded


def archive_members(build):
    """"archive(member)" of every member of the archives in the build folder, with the source
    file each was compiled from (relative to the repository, as CMake mirrors it in the build
    folder: <folder>/CMakeFiles/<target>.dir/<path below folder>.o)."""
    members = {}
    for directory, subfolders, files in os.walk(build):
        subfolders[:] = sorted(d for d in subfolders if d != "CMakeFiles")
        for name in sorted(files):
            if not name.endswith(".a"):
                continue
            archive = os.path.join(directory, name)
            out = subprocess.run(["ar", "t", archive], capture_output=True, text=True).stdout
            target = re.sub(r"^lib|\.a$", "", name)
            objects = os.path.join(directory, "CMakeFiles", target + ".dir")
            sources = {}
            for root, _, found in os.walk(objects):
                for obj in found:
                    if obj.endswith(".o"):
                        source = os.path.relpath(os.path.join(root, obj[:-2]), objects)
                        source = "/".join(".." if part == "__" else part for part in source.split("/"))
                        sources.setdefault(obj, os.path.normpath(os.path.join(os.path.relpath(directory, build),
                                                                              source)))
            for member in out.split():
                members[f"{os.path.relpath(archive, build)}({member})"] = sources.get(member, member)
    return members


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
    loaded = set()
    for path in sorted(listings(build)):
        dropped, members = read_listing(path, build)
        dropped_by.append(dropped)
        loaded |= members
    if not dropped_by:
        print(f"no link listings in {build}: configure it with -DPEROVEX_LIST_UNUSED=ON", file=sys.stderr)
        return 2
    if not loaded:
        print(f"the link listings of {build} name no archive member loaded: build it again with "
              "this version of cmake/KeepGcSections.sh", file=sys.stderr)
        return 2
    # The tests' support libraries (built beside the tests) are linked by tests alone, whose links
    # keep no listing.
    never = sorted((source, member) for member, source in archive_members(build).items()
                   if member not in loaded and "test_support" not in member.split("(")[0])
    for source, member in never:
        print(f"never linked: {source} ({member})")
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
    print(f"source files no program links: {len(never)}; unused functions: {len(listed)} in "
          f"{len({obj for obj, _ in listed})} object files ({len(dropped_by)} programs linked)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
