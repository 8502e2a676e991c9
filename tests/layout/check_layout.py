#!/usr/bin/env python3
"""Checks the shape of the source tree: includes follow the layers, and the
build lists its sources by name.

  check_layout.py includes ROOT   every folder with a layers.txt (the root and
                                  linedrv/): a file includes only its own
                                  folder and folders of lower layers
  check_layout.py globs ROOT      no CMakeLists.txt or *.cmake takes its
                                  sources by pattern (file(GLOB ...))
  check_layout.py calls LAYERS OBJECTS
                                  the compiled objects of one library (a
                                  ;-separated list, each in a folder named
                                  after its source folder) call and use only
                                  what their own folder and lower layers
                                  define: what an include check cannot see
  check_layout.py self-test [CC]  every check catches what it is for, on a
                                  small tree made for the purpose (CC
                                  compiles the objects of the calls check)

A layers.txt names the folder's subfolders, lowest layer first, one layer a
line; folders on one line are side by side and include none of each other.
At the root, folders not named (tests, bench, include, ...) are no layer:
layer folders may not include them, they may include anything. Below the
root every subfolder that holds sources must be named.
"""
import os
import re
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
GLOB = re.compile(r"\b(file\s*\(\s*GLOB(_RECURSE)?\b|aux_source_directory\s*\()", re.I)


def is_build_tree(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def walk(root):
    """Files of the source tree: hidden folders and build trees left out."""
    for here, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not is_build_tree(os.path.join(here, d)))
        for name in sorted(files):
            yield os.path.join(here, name)


def read_layers(path):
    """The layers of a layers.txt: a list of sets of folder names."""
    layers = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                layers.append(set(line))
    return layers


def check_folder(root, folder, layers, is_root):
    """Faults of the includes among the subfolders of `folder` (relative to
    root, "" for the root itself)."""
    faults = []
    rank = {}
    for level, names in enumerate(layers):
        for name in names:
            if name in rank:
                faults.append(f"{folder or '.'}/layers.txt: {name} is named twice")
            rank[name] = level
    base = os.path.join(root, folder)
    prefix = folder + "/" if folder else ""
    subfolders = sorted(d for d in os.listdir(base)
                        if os.path.isdir(os.path.join(base, d)) and not d.startswith(".")
                        and not is_build_tree(os.path.join(base, d)))
    for sub in subfolders:
        sources = [p for p in walk(os.path.join(base, sub)) if p.endswith(SOURCE_SUFFIXES)]
        if sub not in rank:
            if not is_root and sources:
                faults.append(f"{prefix}{sub}/ holds sources but is in no layer of {prefix}layers.txt")
            continue
        for path in sources:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if not target.startswith(prefix):
                    continue
                parts = target[len(prefix):].split("/")
                if len(parts) < 2 or parts[0] == sub:
                    continue
                other = parts[0]
                if not os.path.isdir(os.path.join(base, other)):
                    continue
                line = text.count("\n", 0, match.start()) + 1
                where = f"{os.path.relpath(path, root)}:{line}"
                if other not in rank:
                    faults.append(f"{where}: includes {target}, but {prefix}{other}/ is no layer of the product")
                elif rank[other] == rank[sub]:
                    faults.append(f"{where}: includes {target}, but {prefix}{other}/ is beside {prefix}{sub}/, not below it")
                elif rank[other] > rank[sub]:
                    faults.append(f"{where}: includes {target}, but {prefix}{other}/ is above {prefix}{sub}/")
    return faults


def check_includes(root):
    faults = []
    found = False
    for path in walk(root):
        if os.path.basename(path) != "layers.txt":
            continue
        folder = os.path.relpath(os.path.dirname(path), root)
        folder = "" if folder == "." else folder
        found = True
        faults += check_folder(root, folder, read_layers(path), folder == "")
    if not found:
        faults.append(f"{root}: no layers.txt found")
    return faults


def symbols(path):
    """The strong definitions and the undefined names of an object file."""
    out = subprocess.run(["nm", "--format=posix", path], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBRG":  # weak, common and inline definitions belong to no one folder
            defined.add(name)
    return defined, undefined


def check_calls(layers_path, objects):
    faults = []
    rank = {name: level for level, names in enumerate(read_layers(layers_path)) for name in names}
    owner = {}
    uses = []
    for path in objects:
        folder = os.path.basename(os.path.dirname(path))
        if folder not in rank:
            faults.append(f"{path}: compiled from a folder in no layer of {layers_path}")
            continue
        defined, undefined = symbols(path)
        for name in defined:
            owner[name] = folder
        uses.append((path, folder, undefined))
    for path, folder, undefined in uses:
        for name in sorted(undefined):
            other = owner.get(name)
            if other is None or other == folder:
                continue
            what = f"{os.path.basename(path)} in {folder}/ uses {name}, defined in {other}/"
            if rank[other] == rank[folder]:
                faults.append(f"{what}, beside it")
            elif rank[other] > rank[folder]:
                faults.append(f"{what}, above it")
    return faults


def check_globs(root):
    faults = []
    for path in walk(root):
        name = os.path.basename(path)
        if name != "CMakeLists.txt" and not name.endswith(".cmake"):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                code = line.split("#", 1)[0]
                if GLOB.search(code):
                    faults.append(f"{os.path.relpath(path, root)}:{number}: sources taken by pattern: {line.strip()}")
    return faults


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test(cc):
    """Each check passes a sound tree and reports each kind of fault."""
    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, "layers.txt", "base\nlib\n")
        write(root, "base/base.h", "#pragma once\n")
        write(root, "lib/layers.txt", "# lowest first\nground\nleft right\ntop\n")
        write(root, "lib/ground/a.h", '#include "base/base.h"\n')
        write(root, "lib/left/b.cpp", '#include "lib/ground/a.h"\n#include "lib/left/b.h"\n')
        write(root, "lib/right/c.cpp", '#include "lib/ground/a.h"\n')
        write(root, "lib/top/d.cpp", '#include "lib/left/b.h"\n#include "lib/right/c.h"\n#include <vector>\n')
        write(root, "tests/t.cpp", '#include "lib/top/d.h"\n')
        write(root, "CMakeLists.txt", "add_library(x a.cpp)  # not file(GLOB ...)\n")
        if check_includes(root):
            failures.append(f"a sound tree was refused: {check_includes(root)}")
        if check_globs(root):
            failures.append(f"explicit lists were refused: {check_globs(root)}")

        cases = [
            ("an include of a higher layer", "lib/ground/up.cpp", '#include "lib/top/d.h"\n', "is above"),
            ("an include of a folder beside", "lib/right/side.cpp", '  #  include "lib/left/b.h"\n', "is beside"),
            ("a folder in no layer", "lib/stray/e.cpp", "int e;\n", "in no layer"),
            ("a layer including tests", "base/t.cpp", '#include "tests/t.h"\n', "no layer of the product"),
            ("a root layer including a higher one", "base/up.cpp", '#include "lib/top/d.h"\n', "is above"),
        ]
        for what, relative, text, words in cases:
            write(root, relative, text)
            faults = check_includes(root)
            os.remove(os.path.join(root, relative))
            if len(faults) != 1 or words not in faults[0]:
                failures.append(f"{what} was not reported as such: {faults}")

        for text in ("file(GLOB S *.cpp)\n", "  FILE ( GLOB_RECURSE S CONFIGURE_DEPENDS *.cpp)\n",
                     "aux_source_directory(. S)\n"):
            write(root, "lib/CMakeLists.txt", text)
            if len(check_globs(root)) != 1:
                failures.append(f"{text.strip()!r} was not reported")
        write(root, "lib/CMakeLists.txt", "# file(GLOB) is never used here\n")
        if check_globs(root):
            failures.append("a comment naming file(GLOB) was reported")

        def compiled(relative, text):
            source = os.path.join(root, "objects", relative + ".c")
            write(root, "objects/" + relative + ".c", text)
            subprocess.run([cc, "-c", "-o", source[:-2] + ".o", source], check=True)
            return source[:-2] + ".o"

        layers = os.path.join(root, "lib", "layers.txt")
        ground = compiled("ground/a", "int ground_value(void) { return 1; }\n")
        left = compiled("left/b", "int ground_value(void);\nint left_value(void) { return ground_value(); }\n")
        right = compiled("right/c", "int right_value(void) { return 2; }\n")
        sound = [ground, left, right]
        if check_calls(layers, sound):
            failures.append(f"sound calls were refused: {check_calls(layers, sound)}")
        up = compiled("ground/d", "int left_value(void);\nint ground_up(void) { return left_value(); }\n")
        side = compiled("right/e", "int left_value(void);\nint right_side(void) { return left_value(); }\n")
        for what, extra, words in (("a call of a higher layer", up, "above it"),
                                   ("a call of a folder beside", side, "beside it")):
            faults = check_calls(layers, sound + [extra])
            if len(faults) != 1 or words not in faults[0]:
                failures.append(f"{what} was not reported as such: {faults}")
    return failures


def main(argv):
    if len(argv) in (2, 3) and argv[1] == "self-test":
        faults = self_test(argv[2] if len(argv) == 3 else "cc")
    elif len(argv) == 3 and argv[1] == "includes":
        faults = check_includes(argv[2])
    elif len(argv) == 3 and argv[1] == "globs":
        faults = check_globs(argv[2])
    elif len(argv) == 4 and argv[1] == "calls":
        faults = check_calls(argv[2], [p for p in argv[3].split(";") if p])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
