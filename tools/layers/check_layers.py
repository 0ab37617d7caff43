#!/usr/bin/env python3
"""The layer check: the libraries of the tree form layers, lowest first, and nothing reaches up.

It reads the library table the build writes (<build>/layers/libraries.txt:
"name|folder|dependencies|sources") and the sources, and fails when
  - the libraries' links form a cycle,
  - a library links one of a higher layer,
  - a file (a library's own or its tests') includes a header of a higher layer,
  - a library's own file includes a header of a library it does not link,
  - an include path climbs with "..",
  - a library lives in a folder the layer table does not place,
  - two headers (a library's or a test's) define classes of one name,
  - a library's archive defines a function of a class that another library's header defines
    (given --archives, "name|archive" lines the build writes).

The link probes (a program per library, linked with the whole library and only what it declares)
are built with the tree; a library whose code needs something it does not link fails there.

Usage: check_layers.py --source <repository> --libraries <build>/layers/libraries.txt
                       [--archives <build>/layers/archives.txt]
"""

import argparse
import fnmatch
import os
import re
import subprocess
import sys

# The layers, lowest first: (name, folders, highest layer it may use). A library may use the
# libraries of its own layer and of the layers below it, up to the one named (by default the
# layer just below its own). A folder below one of a library's "tests" folders belongs to that
# library's layer.
LAYERS = [
    ("platform stand-ins", ["platform/*", "platform/gdi/cairo", "tools/testsupport"], None),
    ("base library", ["win32-common/DovrelBase/cpp"], None),
    ("study model", ["win32-common/model"], None),
    ("RUFT records", ["win32-common/ruft"], None),
    ("shared transfer helpers", ["win32-common/transfer/policy", "win32-common/transfer/blocks"], None),
    ("RUFT layer", ["win32-common/ruft/*"], None),
    ("HTTPS client", ["win32-common/transfer/http"], None),
    ("transfer engine",
     ["win32-common/transfer/jobs", "win32-common/transfer/manager", "win32-common/transfer/download",
      "win32-common/transfer/logbundle"], None),
    ("storage and disc output", ["agent/output"], None),
    ("agent program", ["agent/app"], None),
    # Beside the agent: built from the layers up to the engine, never from the output or the agent.
    ("browser control", ["control", "control/*"], "transfer engine"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+["<]([^">]+)[">]', re.MULTILINE)
# A class or struct defined (not only declared) at the start of a line.
CLASS = re.compile(r'^(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?(?::[^;{()]*)?\{',
                   re.MULTILINE)


class Layers:
    def __init__(self, layers):
        self.layers = layers
        names = [name for name, _, _ in layers]
        self.highest_use = []
        for rank, (name, _, above) in enumerate(layers):
            self.highest_use.append(names.index(above) if above else rank - 1)

    def rank(self, folder, exact=False):
        """The layer of a folder (relative to the repository): the one of the folder, or unless
        `exact` of the nearest folder above it that the table places; None when there is none."""
        parts = folder.split("/")
        if "tests" in parts:
            parts = parts[: parts.index("tests")]
        while parts:
            folder = "/".join(parts)
            for rank, (_, patterns, _) in enumerate(self.layers):
                if any(fnmatch.fnmatchcase(folder, pattern) and folder.count("/") == pattern.count("/")
                       for pattern in patterns):
                    return rank
            if exact:
                return None
            parts.pop()
        return None

    def may_use(self, user, used):
        return used == user or used <= self.highest_use[user]

    def name(self, rank):
        return self.layers[rank][0]


def include_path(folder):
    """The path a folder's headers are included by (as the build gives them)."""
    return re.sub(r"^(win32-common|agent)/", "", folder)


def read_libraries(table, source):
    libraries = {}
    with open(table) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, deps, sources = line.split("|")
            folder = os.path.relpath(folder, source)
            own = {os.path.relpath(s, source) for s in sources.split(";") if s}
            libraries[name] = (folder, [d for d in deps.split(";") if d], own)
    return libraries


def find_cycle(graph):
    """One cycle of the graph as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def closure(graph, start):
    seen, todo = set(), [start]
    while todo:
        node = todo.pop()
        for nxt in graph.get(node, []):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def source_files(source, folder):
    """The C++ files of a folder and of the folders below it, with the folder each lies in."""
    for directory, subfolders, files in os.walk(os.path.join(source, folder)):
        subfolders.sort()
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(directory, name)
                yield os.path.relpath(path, source), os.path.relpath(directory, source)


def check(source, libraries, layers=Layers(LAYERS)):
    problems = []
    rank = {}
    for name, (folder, _, _) in sorted(libraries.items()):
        rank[name] = layers.rank(folder, exact=True)
        if rank[name] is None:
            problems.append(f"library {name} in {folder}: no layer in the table of tools/layers/check_layers.py")
    if problems:
        return problems

    graph = {name: deps for name, (_, deps, _) in libraries.items()}
    cycle = find_cycle(graph)
    if cycle:
        problems.append("libraries link in a cycle: " + " -> ".join(cycle))
    for name, deps in sorted(graph.items()):
        for dep in deps:
            if not layers.may_use(rank[name], rank[dep]):
                problems.append(f"library {name} ({layers.name(rank[name])}) links {dep}, "
                                f"which is above it ({layers.name(rank[dep])})")

    # Header include path -> owning library.
    owner = {}
    folder_library = {}
    for name, (folder, _, _) in libraries.items():
        folder_library.setdefault(folder, name)
        for header in os.listdir(os.path.join(source, folder)):
            if header.endswith(".h"):
                owner[include_path(folder) + "/" + header] = name

    # Every file below a library's folder (its own, its tests'), except the folders of other
    # libraries, which are checked as their own.
    checked = set()
    for name, (folder, _, sources) in sorted(libraries.items()):
        linked = closure(graph, name) | {name}
        for path, directory in source_files(source, folder):
            if path in checked:
                continue
            home = folder_library.get(directory)
            if home is not None and home != name and directory != folder:
                continue
            checked.add(path)
            own_file = path in sources or (directory == folder and path.endswith(".h"))
            user_rank = layers.rank(directory)
            with open(os.path.join(source, path), errors="replace") as f:
                text = f.read()
            for included in ANY_INCLUDE.findall(text):
                if ".." in included.split("/"):
                    problems.append(f"{path} includes {included} through \"..\"")
            for included in INCLUDE.findall(text):
                used = owner.get(included)
                if used is None:
                    continue
                if not layers.may_use(user_rank, rank[used]):
                    problems.append(f"{path} includes {included} of {used} ({layers.name(rank[used])}), "
                                    f"above its own layer ({layers.name(user_rank)})")
                elif own_file and used not in linked:
                    problems.append(f"{path} includes {included} of {used}, which {name} does not link")
    return problems


NAMESPACE_OPEN = re.compile(r'^namespace\s+([\w:]+)\s*\{')
NAMESPACE_CLOSE = re.compile(r'^\}\s*//\s*namespace')


def defined_classes(text):
    """The classes a header defines at the start of a line, qualified by the named namespaces
    around them ("downloadtest::RefServer")."""
    names = []
    position = 0
    stack = []
    for line in text.splitlines(keepends=True):
        opened = NAMESPACE_OPEN.match(line)
        if opened:
            stack.append(opened.group(1))
        elif NAMESPACE_CLOSE.match(line) and stack:
            stack.pop()
        else:
            found = CLASS.match(text, position)
            if found:
                names.append("::".join(stack + [found.group(1)]))
        position += len(line)
    return names


def header_classes(source, libraries):
    """Class name -> the folders whose headers define it: each library's own headers, and the
    headers of the test folders below a library's folder."""
    classes = {}
    for name, (folder, _, _) in sorted(libraries.items()):
        for path, directory in source_files(source, folder):
            if not path.endswith(".h"):
                continue
            if directory != folder and "tests" not in os.path.relpath(directory, folder).split(os.sep):
                continue
            with open(os.path.join(source, path), errors="replace") as f:
                for cls in defined_classes(f.read()):
                    classes.setdefault(cls, set()).add(directory)
    return classes


def check_classes(source, libraries):
    """Problems: a class name that two headers define."""
    problems = []
    for cls, folders in sorted(header_classes(source, libraries).items()):
        if len(folders) > 1:
            problems.append(f"class {cls} is defined in the headers of " + " and ".join(sorted(folders)))
    return problems


def qualifiers(symbol):
    """The names a demangled function or data symbol is qualified with, outermost first
    ("a::B::f(int)" -> ["a", "a::B"])."""
    for prefix in ("non-virtual thunk to ", "virtual thunk to "):
        if symbol.startswith(prefix):
            symbol = symbol[len(prefix):]
    if " " in symbol.split("(")[0].split("<")[0]:
        return []  # vtable for, typeinfo for, guard variable for, ...
    names = []
    depth = 0
    for index, char in enumerate(symbol):
        if char in "<(":
            if char == "(" and depth == 0:
                break
            depth += 1
        elif char in ">)":
            depth -= 1
        elif depth == 0 and symbol.startswith("::", index):
            names.append(symbol[:index])
        elif depth == 0 and char == " ":
            break
    return names


def defined_symbols(archive):
    """The strong (non-weak, global) symbols an archive defines, demangled."""
    out = subprocess.run(["nm", "-C", "--defined-only", archive], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("T", "D", "B", "R"):
            yield parts[2]


def check_definitions(source, libraries, archives):
    """Problems: a library's archive defines a function or static member of a class that another
    library's own headers define."""
    owner = {}
    for name, (folder, _, _) in libraries.items():
        for header in os.listdir(os.path.join(source, folder)):
            if header.endswith(".h"):
                with open(os.path.join(source, folder, header), errors="replace") as f:
                    for cls in defined_classes(f.read()):
                        owner[cls] = name
    problems = []
    for name, archive in sorted(archives.items()):
        if name not in libraries:
            continue
        wrong = {}
        for symbol in defined_symbols(archive):
            for cls in qualifiers(symbol):
                if cls in owner and owner[cls] != name:
                    wrong.setdefault((cls, owner[cls]), symbol)
        for (cls, home), symbol in sorted(wrong.items()):
            problems.append(f"library {name} defines {symbol}, of class {cls}, which library {home} defines")
    return problems


def read_archives(table):
    archives = {}
    with open(table) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                name, archive = line.split("|")
                archives[name] = archive
    return archives


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--libraries", required=True)
    parser.add_argument("--archives")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    libraries = read_libraries(args.libraries, source)
    problems = check(source, libraries)
    if not problems:
        problems += check_classes(source, libraries)
        if args.archives:
            problems += check_definitions(source, libraries, read_archives(args.archives))
    for problem in problems:
        print(problem)
    if problems:
        print(f"layer check: {len(problems)} problem(s)")
        return 1
    print(f"layer check: {len(libraries)} libraries, no cycle, nothing upward, each class in one library")
    return 0


if __name__ == "__main__":
    sys.exit(main())
