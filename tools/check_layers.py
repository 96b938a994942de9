#!/usr/bin/env python3
"""Check that the source folders include each other one way only.

The top-level source folders form layers, lowest first (LAYERS below). A file
may include the headers of its own folder and of every folder in a lower
layer. Two folders of the same layer may include each other only where
SIDEWAYS allows it. The test support headers may be included by the
benchmarks only.

Every *.h and *.cpp file below a layered folder is read. Includes written
with "./" or "../" are resolved against the including file; other quoted
includes are taken from the source root. System includes (<...>) and
includes that name no folder of the source tree are not checked.

A top-level folder with C++ sources that the table does not know is reported
too, so that a new folder is given its place in the table. Build folders
(those holding a CMakeCache.txt), hidden folders and the folders in
UNLAYERED are not looked at.

Usage: check_layers.py [SOURCE_ROOT]     (default: the current directory)

Prints one line per finding,
    <file>:<line>: <folder> may not include <header>
    <folder>/: folder with C++ sources is not in the layer table
and exits 1 if there was any, 0 if there was none, 2 if SOURCE_ROOT is no
folder or a file cannot be read.
"""
import os
import re
import sys

# Lowest first. A folder may include every folder of an earlier entry.
LAYERS = [
    ["framework"],
    ["services"],
    ["parameters"],
    ["meteo"],
    ["snow", "evaporation"],
    ["soil", "topmodel"],
    ["lateral"],
    ["routing"],
    ["irrigation"],
    ["control"],
    ["bench"],
    ["programs"],
]

# Allowed includes between two folders of one layer, as (from, to): the
# canopy's snow uses the snow model's physics.
SIDEWAYS = {("evaporation", "snow")}

# The test code. Its support headers are found as "support/..." through the
# test folder's include path, or as "tests/...".
TEST_FOLDERS = {"tests", "support"}
TEST_USERS = {"bench"}

# Top-level folders that hold no layered sources.
UNLAYERED = {"tests", "examples", "docs", "cmake", "tools"}

SOURCE_SUFFIXES = (".h", ".cpp")
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}


def is_build_folder(path):
    return os.path.isfile(os.path.join(path, "CMakeCache.txt"))


def has_sources(path):
    return any(name.endswith(SOURCE_SUFFIXES) for _, _, names in os.walk(path) for name in names)


def source_files(root, folder):
    for directory, subdirs, names in os.walk(os.path.join(root, folder)):
        subdirs.sort()
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def shown_path(root, path):
    return os.path.relpath(path, root).replace(os.sep, "/")


def resolve(root, source, header):
    """The included header as a path below the root ("folder/name.h"), or
    None when it lies outside the tree."""
    if header.startswith(("./", "../")):
        header = shown_path(root, os.path.normpath(os.path.join(os.path.dirname(source), header)))
        if header == ".." or header.startswith("../"):
            return None
    return header


def may_include(folder, target):
    if target == folder:
        return True
    if target in TEST_FOLDERS:
        return folder in TEST_USERS
    if target not in RANK:
        return False  # a top-level folder the table does not know
    if RANK[target] < RANK[folder]:
        return True
    return RANK[target] == RANK[folder] and (folder, target) in SIDEWAYS


def unknown_folders(root):
    findings = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if (name.startswith(".") or name in RANK or name in UNLAYERED or not os.path.isdir(path)
                or is_build_folder(path)):
            continue
        if has_sources(path):
            findings.append("%s/: folder with C++ sources is not in the layer table" % name)
    return findings


def wrong_includes(root, folder):
    findings = []
    for source in source_files(root, folder):
        with open(source, encoding="utf-8", errors="replace") as lines:
            for number, line in enumerate(lines, 1):
                match = QUOTED_INCLUDE.match(line)
                if not match:
                    continue
                header = resolve(root, source, match.group(1))
                if header is None or "/" not in header:
                    continue  # beside the including file, or outside the tree
                target = header.split("/", 1)[0]
                if target not in RANK and target not in TEST_FOLDERS and not os.path.isdir(
                        os.path.join(root, target)):
                    continue  # a library's header, e.g. "netcdf/..."
                if not may_include(folder, target):
                    findings.append("%s:%d: %s may not include %s"
                                    % (shown_path(root, source), number, folder, header))
    return findings


def check(root):
    """All findings for the source tree at root, in a fixed order."""
    findings = unknown_folders(root)
    for folders in LAYERS:
        for folder in folders:
            if os.path.isdir(os.path.join(root, folder)):
                findings += wrong_includes(root, folder)
    return findings


def main(argv):
    root = argv[1] if len(argv) > 1 else "."
    if not os.path.isdir(root):
        print("check_layers.py: %s is no folder" % root, file=sys.stderr)
        return 2
    try:
        findings = check(root)
    except OSError as error:
        print("check_layers.py: %s" % error, file=sys.stderr)
        return 2
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
