#!/usr/bin/env python3
"""Prints the checkout's folders, their layers and the arrows between them, and every
arrow that runs back up a layer.

An arrow is an `#include "..."` of one project file by another, or a CMake target that
links a library target of another folder. The layers, lowest first:

  0 utils           vesklib/utils, vesklib/errors (the library's shared error values)
  1 json/log        vesklib/json, vesklib/log
  2 message/address vesklib/message*, vesklib/address*
  3 transport/mqtt  vesklib/transport, vesklib/mqtt_*, vesklib/message_ch*, vesklib/sync_client*
  4 vesktype/edgeapp/discovery
  5 src             the service
  6 tools           simulators, the process helper, and tests/support (the broker and
                    client harness that tests, benchmarks and the soak driver share)
  7 bench, fuzz, tests

A folder may use its own layer and the ones below it. Anything else is printed under
"Upward arrows" and makes the exit status 1. So does a file or folder named in a page of
docs/ (a path in backticks, such as `vesklib/mqtt_dispatcher.cpp`) that does not exist,
so that the map of the receive road cannot drift from the tree.

  scripts/include_layers.py            the working tree
  scripts/include_layers.py --rev REV  the tree of a commit (read with git, nothing checked out)
  scripts/include_layers.py --quiet    only the upward arrows (nothing when there are none)
"""

import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict

LAYER_NAMES = [
    "utils",
    "json/log",
    "message/address",
    "transport/mqtt",
    "vesktype/edgeapp/discovery",
    "src",
    "tools, test support",
    "bench, fuzz, tests",
]

SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ADD_TARGET_RE = re.compile(r"add_(?:library|executable)\(\s*([\w.-]+)([^)]*)\)", re.S)
LINK_RE = re.compile(r"target_link_libraries\(\s*([\w.-]+)([^)]*)\)", re.S)


def folder_of(path):
    """The folder a project file belongs to, or None for files outside the layers."""
    parts = path.split("/")
    top = parts[0]
    if top == "vesklib":
        if len(parts) > 2:
            return "vesklib/" + parts[1]
        name = parts[1]
        for prefix, folder in (
            ("message_ch", "vesklib/mqtt"),
            ("message", "vesklib/message"),
            ("address", "vesklib/address"),
            ("mqtt_", "vesklib/mqtt"),
            ("sync_client", "vesklib/mqtt"),
            ("errors", "vesklib/errors"),
            ("tsan_suppressions", "vesklib/utils"),
        ):
            if name.startswith(prefix):
                return folder
        return "vesklib"
    if top in ("src", "tools", "bench", "tests") and len(parts) > 2:
        return top + "/" + parts[1]
    if top in ("src", "tools", "bench", "tests", "fuzz"):
        return top if top != "src" else "src/service"
    return None


def layer_of(folder):
    fixed = {
        "vesklib/utils": 0,
        "vesklib/errors": 0,
        "vesklib/json": 1,
        "vesklib/log": 1,
        "vesklib/message": 2,
        "vesklib/address": 2,
        "vesklib/transport": 3,
        "vesklib/mqtt": 3,
        "vesklib/vesktype": 4,
        "vesklib/edgeapp": 4,
        "vesklib/discovery": 4,
    }
    if folder in fixed:
        return fixed[folder]
    top = folder.split("/")[0]
    if folder == "tests/support":
        return 6
    return {"vesklib": 4, "src": 5, "tools": 6, "bench": 7, "fuzz": 7, "tests": 7}[top]


class Tree:
    """The tracked files of the working tree or of a commit."""

    def __init__(self, rev):
        self.rev = rev
        args = ["git", "ls-tree", "-r", "--name-only", rev] if rev else ["git", "ls-files"]
        self.paths = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()

    def read_all(self, paths):
        if not self.rev:
            out = {}
            for p in paths:
                with open(p, encoding="utf-8", errors="replace") as f:
                    out[p] = f.read()
            return out
        # One git process for every file.
        request = "".join(f"{self.rev}:{p}\n" for p in paths).encode()
        raw = subprocess.run(["git", "cat-file", "--batch"], input=request, check=True, capture_output=True).stdout
        out, pos = {}, 0
        for p in paths:
            header_end = raw.index(b"\n", pos)
            size = int(raw[pos:header_end].split()[2])
            body = raw[header_end + 1 : header_end + 1 + size]
            out[p] = body.decode("utf-8", errors="replace")
            pos = header_end + 1 + size + 1
        return out


def arrows(tree):
    """(from_folder, to_folder, kind, where) for every include and library link."""
    sources = [p for p in tree.paths if p.endswith(SOURCE_ENDINGS) and folder_of(p)]
    cmakes = [p for p in tree.paths if os.path.basename(p) == "CMakeLists.txt" and folder_of(p + "x")]
    texts = tree.read_all(sources + cmakes)
    known = set(tree.paths)
    found = []
    for p in sources:
        for target in INCLUDE_RE.findall(texts[p]):
            if target not in known or not folder_of(target):
                continue  # a system or generated header
            found.append((folder_of(p), folder_of(target), "includes", f"{p} -> {target}"))
    # A target belongs to the highest-layer folder among its sources (a library is as high
    # as its highest part); one without sources of its own, to the folder that defines it.
    target_folder = {}
    for p in cmakes:
        here = folder_of(p + "x")
        base = os.path.dirname(p)
        for name, rest in ADD_TARGET_RE.findall(texts[p]):
            parts = [folder_of(os.path.normpath(os.path.join(base, w))) for w in rest.split()
                     if w.endswith(SOURCE_ENDINGS) and "$" not in w]
            parts = [f for f in parts if f]
            target_folder[name] = max(parts, key=layer_of) if parts else here
    for p in cmakes:
        here = folder_of(p + "x")
        for name, libs in LINK_RE.findall(texts[p]):
            for lib in libs.split():
                there = target_folder.get(lib)
                if there and there != here:
                    found.append((target_folder.get(name, here), there, "links", f"{p}: {name} -> {lib}"))
    return found, sorted({folder_of(p) for p in sources})


DOC_PATH_RE = re.compile(r"`((?:vesklib|src|tests|tools|bench|fuzz|scripts|docs|packaging)/[A-Za-z0-9_./-]*)`")


def missing_doc_paths(tree):
    """(page, path) for every path a page of docs/ names in backticks that the tree lacks."""
    pages = [p for p in tree.paths if p.startswith("docs/") and p.endswith(".md")]
    texts = tree.read_all(pages)
    known = set(tree.paths)
    folders = {os.path.dirname(p) + "/" for p in tree.paths}
    for p in tree.paths:
        parts = p.split("/")
        for n in range(1, len(parts)):
            folders.add("/".join(parts[:n]) + "/")
    missing = []
    for page in pages:
        for path in DOC_PATH_RE.findall(texts[page]):
            if path not in known and (path if path.endswith("/") else path + "/") not in folders:
                missing.append((page, path))
    return sorted(set(missing))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rev", help="read the tree of this commit instead of the working tree")
    parser.add_argument("--quiet", action="store_true", help="print only the upward arrows")
    args = parser.parse_args()
    os.chdir(subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True, capture_output=True,
                            text=True).stdout.strip())

    tree = Tree(args.rev)
    found, folders = arrows(tree)
    upward = sorted({(a, b, kind, where) for a, b, kind, where in found if layer_of(b) > layer_of(a)})
    missing = missing_doc_paths(tree)
    if args.quiet:
        for a, b, kind, where in upward:
            print(f"upward arrow: {a} (layer {layer_of(a)}) {kind} {b} (layer {layer_of(b)}): {where}")
        for page, path in missing:
            print(f"{page} names a missing file: {path}")
        return 1 if upward or missing else 0

    print(f"Tree: {args.rev or 'working tree'}")
    print("Layers (a folder may use its own layer and those below):")
    by_layer = defaultdict(list)
    for f in folders:
        by_layer[layer_of(f)].append(f)
    for layer in sorted(by_layer):
        print(f"  {layer} {LAYER_NAMES[layer]}: {', '.join(by_layer[layer])}")

    graph = defaultdict(set)
    for a, b, _, _ in found:
        if a != b:
            graph[a].add(b)
    print("Folder graph (includes and links):")
    for a in folders:
        if graph[a]:
            print(f"  {a} -> {', '.join(sorted(graph[a]))}")

    print("Upward arrows:" if upward else "Upward arrows: none")
    for a, b, kind, where in upward:
        print(f"  {a} (layer {layer_of(a)}) {kind} {b} (layer {layer_of(b)}): {where}")
    print("Files named in docs/ that do not exist:" if missing else "Files named in docs/: all exist")
    for page, path in missing:
        print(f"  {page}: {path}")
    return 1 if upward or missing else 0


if __name__ == "__main__":
    sys.exit(main())
