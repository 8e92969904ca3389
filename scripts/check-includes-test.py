#!/usr/bin/env python3
"""Runs scripts/check-includes.py on temporary copies of the tree: the tree
as it is passes, and each planted fault fails with a line that names it.
Exits 1 on the first row that comes out otherwise.

    python3 scripts/check-includes-test.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = "check-includes.py"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def copy_tree(into):
    shutil.copytree(os.path.join(ROOT, "Sources"), os.path.join(into, "Sources"),
                    ignore=shutil.ignore_patterns("*.o", "*.a"))
    os.makedirs(os.path.join(into, "scripts"))
    shutil.copy(os.path.join(ROOT, "scripts", SCRIPT), os.path.join(into, "scripts", SCRIPT))


def run(tree):
    done = subprocess.run([sys.executable, os.path.join(tree, "scripts", SCRIPT)],
                          capture_output=True, text=True, check=False)
    return done.returncode, done.stdout


def reverse_of_an_include(tree, source_folder, target_folder):
    """A header beside a file of source_folder that includes a file of
    target_folder: an include of it from target_folder closes a circle of
    folders."""
    sources = os.path.join(tree, "Sources")
    for directory, _, files in sorted(os.walk(os.path.join(sources, source_folder))):
        headers = sorted(n for n in files if n.endswith(".hpp"))
        for name in sorted(files):
            with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
                reaches = any(t.startswith(target_folder + "/") and os.path.isfile(os.path.join(sources, t))
                              for t in INCLUDE.findall(f.read()))
            if reaches and headers:
                return os.path.relpath(os.path.join(directory, headers[0]), sources).replace(os.sep, "/")
    return None


def plant(tree, into, include):
    path = os.path.join(tree, "Sources", into)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(f'#include "{include}"\n' + text)


def main():
    failures = []

    def check(what, planting, expected):
        with tempfile.TemporaryDirectory(prefix="tesk-includes-") as tree:
            copy_tree(tree)
            if planting and not planting(tree):
                failures.append(f"{what}: nothing to plant the fault into")
                return
            status, out = run(tree)
            if expected is None:
                if status != 0 or out:
                    failures.append(f"{what}: expected a pass, got status {status}:\n{out}")
            elif status != 1 or expected not in out:
                failures.append(f"{what}: expected status 1 and a line with '{expected}', "
                                f"got status {status}:\n{out}")

    def folder_circle(program, lower, upper):
        # A new file of the lower folder includes a file of the upper one that
        # includes the lower folder: a circle of folders, though no circle of
        # files (nothing includes the new file).
        def planting(tree):
            upper_file = reverse_of_an_include(tree, program + "/" + upper, program + "/" + lower)
            if not upper_file:
                return False
            planted = os.path.join(tree, "Sources", program, lower, "PlantedCircle.cpp")
            with open(planted, "w", encoding="utf-8") as f:
                f.write(f'#include "{upper_file}"\n')
            return True
        return planting

    def upward_include(tree):
        plant(tree, "TeskEngineCore/Foundation/GlobalConfig.cpp", "TeskEngineServer/Core/Main.hpp")
        return True

    rows = [
        ("the tree as it is", None, None),
        ("a formatter that includes a command",
         folder_circle("TeskEngine", "Formatter", "Command"), "circle between the folders of a program"),
        ("an include that runs up from the foundation", upward_include,
         "TeskEngineCore/Foundation/ may not include TeskEngineServer/"),
    ]
    for what, planting, expected in rows:
        check(what, planting, expected)
    for line in failures:
        print("check-includes test: " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
