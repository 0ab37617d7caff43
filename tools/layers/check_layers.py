#!/usr/bin/env python3
"""The layer check: the libraries of the tree form layers, lowest first, and nothing reaches up.

It reads the library table the build writes (<build>/layers/libraries.txt:
"name|folder|dependencies|sources"), its program table (<build>/layers/programs.txt:
"name|folder|libraries") and the sources (C and C++ files of every extension, their includes
in both forms, "..." and <...>), and fails when
  - the libraries' links form a cycle,
  - a library links one of a higher layer,
  - a program (a test program, a peer of the tests, the agent) links a library above the layer
    of its folder,
  - a file (a library's own or its tests') includes a header of a higher layer,
  - a library's own file includes a header of a library it does not declare itself (one that a
    declared library links in turn does not count),
  - an include path climbs with ".." (also in the benchmarks), or names no path at all (an
    include through a macro, whose header the check cannot see),
  - a file declares ahead a class that only a library of a higher layer defines, makes it a
    friend ("friend class CZantroConnectMgr;") or names it in a declaration
    ("void Peek(class CZantroConnectMgr* manager);"),
  - a library lives in a folder the layer table does not place,
  - two files (a library's headers and sources, its tests', the benchmarks') define classes of one
    name outside an unnamed namespace,
  - a library's archive defines a function of a class that another library's header defines,
  - a library's archive uses a function or variable that only a library it does not declare
    defines (the last two given --archives, "name|archive" lines the build writes).

The link probes (a program per library, linked with the whole library and what it declares, with
all that those link in turn) are built with the tree; a library whose code needs something it
does not link at all fails there.

Usage: check_layers.py --source <repository> --libraries <build>/layers/libraries.txt
                       [--programs <build>/layers/programs.txt]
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

# Folders of C++ code outside the libraries, checked for includes through ".." and for classes.
OTHER_FOLDERS = ["bench"]

# The extensions of the files the checks read; a header of a library's folder is one of its own.
HEADERS = (".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".inl", ".ipp", ".tpp", ".inc")
SOURCES = (".cpp", ".cc", ".cxx", ".c++", ".cp", ".C", ".c")

ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+["<]([^">]+)[">]', re.MULTILINE)
MACRO_INCLUDE = re.compile(r'^\s*#\s*include(?:_next)?\s*(?!["<\s])(\S[^\n]*)$', re.MULTILINE)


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


def source_files(source, folder):
    """The C++ files of a folder and of the folders below it, with the folder each lies in."""
    for directory, subfolders, files in os.walk(os.path.join(source, folder)):
        subfolders.sort()
        for name in sorted(files):
            if name.endswith(HEADERS + SOURCES):
                path = os.path.join(directory, name)
                yield os.path.relpath(path, source), os.path.relpath(directory, source)


def climbing_includes(path, text):
    """Includes through ".." and includes whose header a macro names."""
    return [f"{path} includes {included} through \"..\"" for included in ANY_INCLUDE.findall(text)
            if ".." in included.split("/")] + \
        [f"{path} includes through a macro ({named.strip()}): name the header" for named in MACRO_INCLUDE.findall(text)]


def read_programs(table, source):
    programs = {}
    with open(table) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                name, folder, deps = line.split("|")
                programs[name] = (os.path.relpath(folder, source), [d for d in deps.split(";") if d])
    return programs


def check(source, libraries, layers=Layers(LAYERS), programs=None):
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

    for name, (folder, deps) in sorted((programs or {}).items()):
        user = layers.rank(folder)
        if user is None:
            continue  # the benchmarks, the tools' own programs
        for dep in deps:
            if dep in rank and not layers.may_use(user, rank[dep]):
                problems.append(f"program {name} in {folder} ({layers.name(user)}) links {dep}, "
                                f"which is above it ({layers.name(rank[dep])})")

    # Header include path -> owning library.
    owner = {}
    folder_library = {}
    for name, (folder, _, _) in libraries.items():
        folder_library.setdefault(folder, name)
        for header in os.listdir(os.path.join(source, folder)):
            if header.endswith(HEADERS):
                owner[include_path(folder) + "/" + header] = name

    # Class name -> the library whose own files define it.
    class_owner = {}
    for name, (folder, _, _) in libraries.items():
        for header in sorted(os.listdir(os.path.join(source, folder))):
            if header.endswith(HEADERS + SOURCES):
                with open(os.path.join(source, folder, header), errors="replace") as f:
                    for cls in defined_classes(f.read()):
                        class_owner.setdefault(cls, name)

    # Every file below a library's folder (its own, its tests'), except the folders of other
    # libraries, which are checked as their own.
    checked = set()
    for name, (folder, deps, sources) in sorted(libraries.items()):
        declared = set(deps) | {name}
        for path, directory in source_files(source, folder):
            if path in checked:
                continue
            home = folder_library.get(directory)
            if home is not None and home != name and directory != folder:
                continue
            checked.add(path)
            own_file = path in sources or (directory == folder and path.endswith(HEADERS))
            user_rank = layers.rank(directory)
            with open(os.path.join(source, path), errors="replace") as f:
                text = f.read()
            problems += climbing_includes(path, text)
            for cls in declared_classes(text):
                used = class_owner.get(cls)
                if used is not None and not layers.may_use(user_rank, rank[used]):
                    problems.append(f"{path} declares class {cls} of {used} ({layers.name(rank[used])}), "
                                    f"above its own layer ({layers.name(user_rank)})")
            for how, namespaces, written in named_classes(text):
                cls = resolve_class(namespaces, written, class_owner)
                used = class_owner.get(cls)
                if used is not None and not layers.may_use(user_rank, rank[used]):
                    problems.append(f"{path} {how} class {cls} of {used} ({layers.name(rank[used])}), "
                                    f"above its own layer ({layers.name(user_rank)})")
            for included in ANY_INCLUDE.findall(text):
                used = owner.get(included)
                if used is None:
                    continue
                if not layers.may_use(user_rank, rank[used]):
                    problems.append(f"{path} includes {included} of {used} ({layers.name(rank[used])}), "
                                    f"above its own layer ({layers.name(user_rank)})")
                elif own_file and used not in declared:
                    problems.append(f"{path} includes {included} of {used}, which {name} does not declare")
    for folder in OTHER_FOLDERS:
        if os.path.isdir(os.path.join(source, folder)):
            for path, _ in source_files(source, folder):
                with open(os.path.join(source, path), errors="replace") as f:
                    problems += climbing_includes(path, f.read())
    return problems


# The C++ text as tokens, comments, literals and preprocessor lines left out: enough to follow
# the braces of namespaces, classes and functions.
TOKEN = re.compile(r'''
    (?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<space>[ \t\r\f\v]+|\n)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s]{0,16})\(.*?\)(?P=delimiter)")
  | (?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  | (?P<character>(?:u8|[uUL])?'(?:\\.|[^'\\\n])*')
  | (?P<number>\.?\d(?:[eEpP][+-]|[\w.']|)*)
  | (?P<word>[A-Za-z_]\w*)
  | (?P<scope>::)
  | (?P<punctuation>.)
''', re.VERBOSE | re.DOTALL | re.MULTILINE)
SKIPPED = {"directive", "space", "comment", "raw", "string", "character", "number"}
CLASS_KEYS = {"class", "struct", "union"}
ACCESS = {"public", "private", "protected"}


def tokens(text):
    for found in TOKEN.finditer(text):
        if found.lastgroup not in SKIPPED:
            yield found.group()


def skip_balanced(words, start, opening, closing):
    """The index after the group that opens at words[start]."""
    depth = 0
    for index in range(start, len(words)):
        if words[index] == opening:
            depth += 1
        elif words[index] == closing:
            depth -= 1
            if depth == 0:
                return index + 1
    return len(words)


def class_head(words):
    """The name a statement's words before "{" define as a class ("Outer::Inner"); "" for a
    specialization or a class without a name, None when they define no class."""
    index = 0
    while index < len(words):
        if words[index] == "template" and index + 1 < len(words) and words[index + 1] == "<":
            index = skip_balanced(words, index + 1, "<", ">")
        elif words[index] in ("typedef", "export"):
            index += 1
        else:
            break
    if index >= len(words) or words[index] not in CLASS_KEYS:
        return None
    index += 1
    name = []
    while index < len(words) and words[index] != ":":
        word = words[index]
        if word == "[":
            index = skip_balanced(words, index, "[", "]")
            continue
        if word in ("alignas", "__attribute__", "__declspec"):
            index = skip_balanced(words, index + 1, "(", ")")
            continue
        if word == "<":
            return ""  # a specialization: its name is the template's
        if word == "final":
            pass
        elif word == "::" or re.fullmatch(r"\w+", word):
            if name and name[-1] != "::" and word != "::":
                name = []  # an export macro before the name
            name.append(word)
        else:
            return None  # a function returning a class, a variable of one, ...
        index += 1
    return "".join(name).strip(":")


def statements(text, scopes):
    """The words of each statement of a file, with what ends it: "{" (the caller then pushes the
    scope it opens onto `scopes`), ";", or the ":" after an access word. A "}" ends the words so far
    unread and pops `scopes`."""
    words = []
    for token in tokens(text):
        if token == "}":
            if scopes:
                scopes.pop()
            words = []
        elif token in ("{", ";") or (token == ":" and len(words) == 1 and words[0] in ACCESS):
            yield token, words
            words = []
        else:
            words.append(token)


def defined_classes(text):
    """The classes a file defines, qualified by the named namespaces and classes around them
    ("downloadtest::RefServer", "Tarvo::RuftManager::Job::Status"). Classes of an unnamed
    namespace (each file's own) and of function bodies are left out."""
    names = []
    scopes = []  # (kind, name): "namespace", "class", "local" (an unnamed namespace), "other"
    for end, words in statements(text, scopes):
        if end == "{":
            kind, name = "other", ""
            if words[:1] == ["namespace"] or words[:2] == ["inline", "namespace"]:
                name = "".join(w for w in words if w not in ("inline", "namespace"))
                kind = "namespace" if name else "local"
            elif words == ["extern"]:
                kind = "namespace"
            else:
                head = class_head(words)
                if head is not None:
                    kind, name = "class", head
                    around = [n for k, n in scopes if k != "namespace" or n]
                    if head and all(k in ("namespace", "class") for k, _ in scopes) and all(around):
                        names.append("::".join(around + [head]))
            scopes.append((kind, name))
    return names


def declared_classes(text):
    """The classes a file declares ahead without defining them ("class CZantroConnectMgr;"),
    qualified by the named namespaces around them; those inside classes (friends) and function
    bodies are left out."""
    names = []
    scopes = []
    words = []
    for token in tokens(text):
        if token == "{":
            named = words[:1] == ["namespace"] or words[:2] == ["inline", "namespace"]
            name = "".join(w for w in words if w not in ("inline", "namespace")) if named else ""
            scopes.append(("namespace" if named or words == ["extern"] else "other", name))
            words = []
        elif token == "}":
            if scopes:
                scopes.pop()
            words = []
        elif token == ";":
            head = class_head(words) if all(kind == "namespace" for kind, _ in scopes) else None
            if head:
                names.append("::".join([n for _, n in scopes if n] + [head]))
            words = []
        else:
            words.append(token)
    return names


def elaborated_names(words):
    """The classes a statement's words name with a class key without defining or declaring them
    ahead: ("befriends", name) for "friend class Name", ("names", name) for a use such as
    "class Name* manager" (as a parameter, a return type, a variable, a template argument). The
    class a statement defines or declares ahead at its head, template parameters ("template
    <class T>") and scoped enums are left out."""
    found = []
    index = 0
    while index < len(words):
        word = words[index]
        if word == "template" and index + 1 < len(words) and words[index + 1] == "<":
            index = skip_balanced(words, index + 1, "<", ">")
            continue
        if word not in CLASS_KEYS or (index > 0 and words[index - 1] == "enum"):
            index += 1
            continue
        start = index
        index += 1
        name = []
        while index < len(words) and (words[index] == "::" or (re.fullmatch(r"[A-Za-z_]\w*", words[index])
                                                               and (not name or name[-1] == "::"))):
            name.append(words[index])
            index += 1
        written = "".join(name).strip(":")
        if not written:
            continue
        after = words[index] if index < len(words) else None
        at_head = all(w in ("typedef", "export") for w in words[:start])
        if at_head and after in (None, ":", "final", "<"):
            continue  # the statement's own class, defined or declared ahead
        befriended = start > 0 and words[start - 1] == "friend"
        found.append(("befriends" if befriended else "names", written))
    return found


def named_classes(text):
    """The classes a file names with a class key beyond those it defines or declares ahead: made
    friends ("friend class CZantroConnectMgr;") or named in a declaration ("void Peek(class
    CZantroConnectMgr* manager);"), in every scope; each as (how, the named namespaces around it,
    the name as written)."""
    names = []
    scopes = []
    for end, words in statements(text, scopes):
        names += [(how, [n for _, n in scopes if n], name) for how, name in elaborated_names(words)]
        if end == "{":
            named = words[:1] == ["namespace"] or words[:2] == ["inline", "namespace"]
            name = "".join(w for w in words if w not in ("inline", "namespace")) if named else ""
            scopes.append(("namespace" if named else "other", name))
    return names


def resolve_class(namespaces, written, known):
    """The class a name written inside `namespaces` means: the innermost of them that holds a known
    class of that name ("a::b::Name", then "a::Name", then "Name"), else the name as written."""
    parts = [part for namespace in namespaces for part in namespace.split("::")]
    for depth in range(len(parts), -1, -1):
        candidate = "::".join(parts[:depth] + [written])
        if candidate in known:
            return candidate
    return written


def tree_files(source, libraries):
    """Every C++ file the checks read: those below each library's folder (its own, its tests',
    its test support's) and the benchmarks'."""
    paths = set()
    for folder in sorted({folder for folder, _, _ in libraries.values()} | set(OTHER_FOLDERS)):
        if os.path.isdir(os.path.join(source, folder)):
            paths.update(path for path, _ in source_files(source, folder))
    return sorted(paths)


def tree_classes(source, libraries):
    """Class name -> the files that define it: the headers and sources of the libraries, of their
    tests and of the benchmarks."""
    classes = {}
    for path in tree_files(source, libraries):
        with open(os.path.join(source, path), errors="replace") as f:
            for cls in defined_classes(f.read()):
                classes.setdefault(cls, set()).add(path)
    return classes


def check_classes(source, libraries):
    """Problems: a class name that two files define (outside an unnamed namespace)."""
    problems = []
    for cls, paths in sorted(tree_classes(source, libraries).items()):
        if len(paths) > 1:
            problems.append(f"class {cls} is defined in " + " and ".join(sorted(paths)))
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


def nm(archive, *options):
    """What `nm` lists of a library's archive. An archive not built (a partly built tree) ends the
    check with the target to build first, as does one `nm` cannot read."""
    if not os.path.isfile(archive):
        name = os.path.basename(archive)
        target = name[3:-2] if name.startswith("lib") and name.endswith(".a") else name
        sys.exit(f"layer check: the library {target} is not built ({archive} is missing); the check "
                 f"reads every library's archive, so build them first: cmake --build BUILD --target "
                 f"{target} (or all targets: cmake --build BUILD)")
    result = subprocess.run(["nm", *options, archive], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"layer check: nm could not read {archive} (status {result.returncode}): "
                 f"{result.stderr.strip()}; build it again: cmake --build BUILD")
    return result.stdout


def defined_symbols(archive):
    """The strong (non-weak, global) symbols an archive defines, demangled."""
    out = nm(archive, "-C", "--defined-only")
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
            if header.endswith(HEADERS):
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


def archive_symbols(archive):
    """The symbols an archive defines (strong or weak) and those its objects use but no object of
    it defines, mangled: (strong, all defined, undefined)."""
    out = nm(archive, "--format=posix")
    strong, defined, undefined = set(), set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or line.endswith(":"):
            continue  # an object's name
        symbol, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(symbol)
        elif kind in "TDBRGSCWVui":
            defined.add(symbol)
            if kind not in "WV":
                strong.add(symbol)
    return strong, defined, undefined - defined


def demangle(symbols):
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True,
                         check=True).stdout
    return out.splitlines()


def check_undeclared_symbols(libraries, archives):
    """Problems: a library's archive uses a function or variable that only a library it does not
    declare defines (one that its declared libraries bring along does not count)."""
    symbols = {name: archive_symbols(archive) for name, archive in sorted(archives.items())
               if name in libraries}
    definers = {}
    for name, (strong, _, _) in symbols.items():
        for symbol in strong:
            definers.setdefault(symbol, set()).add(name)
    problems = []
    for name, (_, _, undefined) in sorted(symbols.items()):
        declared = set(libraries[name][1]) | {name}
        wrong = {}
        for symbol in sorted(undefined):
            homes = definers.get(symbol)
            if homes and not homes & declared:
                wrong.setdefault(min(homes), []).append(symbol)
        for home, used in sorted(wrong.items()):
            shown = demangle(used[:3])
            more = f" and {len(used) - 3} more" if len(used) > 3 else ""
            problems.append(f"library {name} uses {'; '.join(shown)}{more} of library {home}, "
                            f"which it does not declare")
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
    parser.add_argument("--programs")
    parser.add_argument("--archives")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    libraries = read_libraries(args.libraries, source)
    programs = read_programs(args.programs, source) if args.programs else None
    problems = check(source, libraries, programs=programs)
    if not problems:
        problems += check_classes(source, libraries)
        if args.archives:
            archives = read_archives(args.archives)
            problems += check_definitions(source, libraries, archives)
            problems += check_undeclared_symbols(libraries, archives)
    for problem in problems:
        print(problem)
    if problems:
        print(f"layer check: {len(problems)} problem(s)")
        return 1
    print(f"layer check: {len(libraries)} libraries, no cycle, nothing upward, each class in one library")
    return 0


if __name__ == "__main__":
    sys.exit(main())
